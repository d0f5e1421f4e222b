// Vectorised kernels of the metric pass (see kernels.h), written with GCC vector types
// so that one source serves SSE2, AVX2 and AVX-512 (chosen at run time).
#include "metrics/kernels.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The helpers below pass vectors by value between always-inlined functions only.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace brel::metrics {

namespace {

#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__) && !defined(__clang__)
// GCC builds an avx512f, an avx2 and a default copy of each marked function and picks one when the
// program loads. Other builds get a single version.
#define BREL_DISPATCH __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define BREL_DISPATCH
#endif

// Eight doubles per value; GCC splits the operations into pieces as wide as the chosen target
// supports.
typedef double vd __attribute__((vector_size(64)));
typedef std::int64_t vi __attribute__((vector_size(64)));
typedef std::uint64_t vu __attribute__((vector_size(64)));
constexpr int kLanes = 8;

__attribute__((always_inline)) inline vd splat(double x) { return vd{x, x, x, x, x, x, x, x}; }
__attribute__((always_inline)) inline vi splat_i(std::int64_t x) { return vi{x, x, x, x, x, x, x, x}; }
__attribute__((always_inline)) inline vu splat_u(std::uint64_t x) { return vu{x, x, x, x, x, x, x, x}; }
// memcpy reinterprets the bits without breaking the aliasing rules.
__attribute__((always_inline)) inline vu as_bits(vd x) { vu r; std::memcpy(&r, &x, sizeof r); return r; }
__attribute__((always_inline)) inline vd from_bits(vu x) { vd r; std::memcpy(&r, &x, sizeof r); return r; }
__attribute__((always_inline)) inline vd load(const double* p) { vd v; std::memcpy(&v, p, sizeof v); return v; }
__attribute__((always_inline)) inline void store(double* p, vd v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

BREL_DISPATCH double pairwise_sum(const double* a, std::ptrdiff_t n) {
    if (n < 8) {
        double s = 0.0;
        for (std::ptrdiff_t i = 0; i < n; ++i) s += a[i];
        return s;
    }
    // Lane k adds up a[k], a[k+8] and so on. The eight lanes are then joined in a fixed pairwise
    // order, and the leftover tail values are added one by one.
    if (n <= 128) {
        vd r = load(a);
        std::ptrdiff_t i = 8;
        for (; i + 8 <= n; i += 8) r += load(a + i);
        double s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) s += a[i];
        return s;
    }
    // For n = 300, half is 150 and drops to 144. 144 splits into 72 and 72, and 156 into 72 and
    // 84, so each left block is a whole number of 8-lane steps.
    std::ptrdiff_t half = n / 2;
    half -= half % 8;
    return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

// A plain scan: the loop is bound by memory, and SSE2 (or the compiler's choice
// elsewhere) keeps up with it.
bool copy_if_clean(const double* src, double* dst, std::ptrdiff_t n, double low, double high) {
    std::ptrdiff_t i = 0;
    bool clean = true;
#if defined(__SSE2__)
    // Comparisons with NaN are false, so any NaN, or any value at or beyond a bound, clears the
    // mask.
    const __m128d lo = _mm_set1_pd(low), hi = _mm_set1_pd(high);
    // An all-ones starting mask; hi == hi holds for any high that is not NaN.
    __m128d ok0 = _mm_cmpeq_pd(hi, hi), ok1 = ok0;
    // Four values per step, in two pairs. Their masks build up separately and are joined only
    // after the loop.
    for (; i + 4 <= n; i += 4) {
        const __m128d x0 = _mm_loadu_pd(src + i), x1 = _mm_loadu_pd(src + i + 2);
        _mm_storeu_pd(dst + i, x0);
        _mm_storeu_pd(dst + i + 2, x1);
        ok0 = _mm_and_pd(ok0, _mm_and_pd(_mm_cmpgt_pd(x0, lo), _mm_cmplt_pd(x0, hi)));
        ok1 = _mm_and_pd(ok1, _mm_and_pd(_mm_cmpgt_pd(x1, lo), _mm_cmplt_pd(x1, hi)));
    }
    // Both lanes set gives 3. The scalar loop below handles the tail from i onward and keeps
    // ANDing into clean.
    clean = _mm_movemask_pd(_mm_and_pd(ok0, ok1)) == 3;
#endif
    for (; i < n; ++i) {
        const double x = src[i];
        dst[i] = x;
        clean &= x > low && x < high;
    }
    return clean;
}

namespace {

// |x|, clearing the sign bit (as NumPy's abs does, -0.0 included).
__attribute__((always_inline)) inline vd magnitude(vd x) {
    // Clearing only the sign bit gives |x| with -0.0 becoming 0.0, and it leaves NaN and infinity
    // as they are.
    return from_bits(as_bits(x) & splat_u(0x7fffffffffffffffULL));
}
__attribute__((always_inline)) inline double magnitude(double x) { return __builtin_fabs(x); }

// One row's contribution, for a vector of rows (V = vd) or a single row (V = double).
template <Contribution kind, class V>
__attribute__((always_inline)) inline V contribution(V t, V p, V c) {
    if constexpr (kind == Contribution::Absolute) {
        return magnitude(t - p);
    } else if constexpr (kind == Contribution::Squared) {
        const V d = t - p;
        return d * d;
    } else if constexpr (kind == Contribution::Percentage) {
        const V mag = magnitude(t);
        // The denominator is at least c. With t = 0.5, p = 1 and c = 1 the result is |-0.5 / 1| =
        // 0.5. If |t| is NaN the comparison is false and c is used.
        return magnitude((t - p) / (mag > c ? mag : c));
    } else if constexpr (kind == Contribution::Value) {
        return t;
    } else {
        // Deviation ignores p and measures t against the centre passed as c.
        const V d = t - c;
        return d * d;
    }
}

template <Contribution kind>
__attribute__((always_inline)) inline void contributions_of(const double* t, const double* p, const double* wt,
                                                           double* cb, std::ptrdiff_t n, double c) {
    std::ptrdiff_t i = 0;
    const vd cv = splat(c);
    for (; i + kLanes <= n; i += kLanes)
        store(cb + i, contribution<kind, vd>(load(t + i), load(p + i), cv) * load(wt + i));
    for (; i < n; ++i) cb[i] = contribution<kind, double>(t[i], p[i], c) * wt[i];
}

}  // namespace

// The switch runs once per call and picks a template instance, so the inner loops never branch on
// kind.
BREL_DISPATCH void contributions(Contribution kind, const double* t, const double* p, const double* wt, double* cb,
                                 std::ptrdiff_t n, double c) {
    switch (kind) {
        case Contribution::Absolute: contributions_of<Contribution::Absolute>(t, p, wt, cb, n, c); break;
        case Contribution::Squared: contributions_of<Contribution::Squared>(t, p, wt, cb, n, c); break;
        case Contribution::Percentage: contributions_of<Contribution::Percentage>(t, p, wt, cb, n, c); break;
        case Contribution::Value: contributions_of<Contribution::Value>(t, p, wt, cb, n, c); break;
        case Contribution::Deviation: contributions_of<Contribution::Deviation>(t, p, wt, cb, n, c); break;
    }
}

BREL_DISPATCH void scale_by(double* wt, const double* w, std::ptrdiff_t n) {
    std::ptrdiff_t i = 0;
    for (; i + kLanes <= n; i += kLanes) store(wt + i, load(wt + i) * load(w + i));
    for (; i < n; ++i) wt[i] *= w[i];
}

// Each lane counts its own hits and the lanes are added at the end. A row counts only when its
// weight is above 0 and its t differs from first. For t = [1, 1, 2], wt = [1, 0, 1] and first = 1
// the count is 1. A NaN weight never counts, while a NaN t does.
BREL_DISPATCH std::ptrdiff_t count_differing(const double* t, const double* wt, std::ptrdiff_t n, double first) {
    std::ptrdiff_t i = 0;
    vi hits = splat_i(0);
    const vd f = splat(first);
    const vi one = splat_i(1), none = splat_i(0);
    for (; i + kLanes <= n; i += kLanes) {
        const vi differs = load(t + i) != f ? one : none;
        hits += load(wt + i) > 0.0 ? differs : none;
    }
    std::ptrdiff_t count = 0;
    for (int k = 0; k < kLanes; ++k) count += hits[k];
    for (; i < n; ++i) count += (wt[i] > 0.0) & (t[i] != first);
    return count;
}

}  // namespace brel::metrics
