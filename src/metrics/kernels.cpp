// Vectorised kernels of the metric pass (see kernels.h).  Logarithms:  The core is the classic
// argument reduction x = 2^k * m with m in [sqrt(2)/2, sqrt(2)), then
// log(m) = f - (f^2/2 - s (f^2/2 + R(s^2))) with f = m - 1 and s = f / (2 + f), R a
// minimax polynomial in s^2; log1p adds the rounding error of 1 + x back as a
// first-order correction (sharing one division with s), log10 scales k and log(m)
// with split constants so that log10 of a power of ten is exact.  Written with GCC
// vector types so one source serves SSE2, AVX2 and AVX-512 (chosen at run time).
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
#define BREL_DISPATCH __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define BREL_DISPATCH
#endif

typedef double vd __attribute__((vector_size(64)));
typedef std::int64_t vi __attribute__((vector_size(64)));
typedef std::uint64_t vu __attribute__((vector_size(64)));
constexpr int kLanes = 8;

constexpr double ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10;
constexpr double Lg1 = 6.666666666666735130e-01, Lg2 = 3.999999999940941908e-01,
                 Lg3 = 2.857142874366239149e-01, Lg4 = 2.222219843214978396e-01,
                 Lg5 = 1.818357216161805012e-01, Lg6 = 1.531383769920937332e-01,
                 Lg7 = 1.479819860511658591e-01;
constexpr double ivln10 = 4.34294481903251816668e-01, log10_2hi = 3.01029995663611771306e-01,
                 log10_2lo = 3.69423907715893078616e-13;

__attribute__((always_inline)) inline vd splat(double x) { return vd{x, x, x, x, x, x, x, x}; }
__attribute__((always_inline)) inline vi splat_i(std::int64_t x) { return vi{x, x, x, x, x, x, x, x}; }
__attribute__((always_inline)) inline vu splat_u(std::uint64_t x) { return vu{x, x, x, x, x, x, x, x}; }
__attribute__((always_inline)) inline vd as_double(vi x) { vd r; std::memcpy(&r, &x, sizeof r); return r; }
__attribute__((always_inline)) inline vi as_int(vd x) { vi r; std::memcpy(&r, &x, sizeof r); return r; }
__attribute__((always_inline)) inline vu as_bits(vd x) { vu r; std::memcpy(&r, &x, sizeof r); return r; }
__attribute__((always_inline)) inline vd from_bits(vu x) { vd r; std::memcpy(&r, &x, sizeof r); return r; }


// The argument reduction of positive normal x: x = 2^k * (1 + f), 1 + f in
// [sqrt(2)/2, sqrt(2)); k comes back as a double.
__attribute__((always_inline)) inline void reduce(vd x, vd& k, vd& f) {
    vu bits = as_bits(x);
    vu hx = bits >> 32;                                   // high word (sign is 0)
    vu e = (hx >> 20) - 1023;                             // wraps for negative exponents
    hx &= 0x000fffff;
    const vu i = (hx + 0x95f64) & 0x100000;               // mantissa above sqrt(2): halve it
    e += i >> 20;
    bits = ((hx | (i ^ 0x3ff00000)) << 32) | (bits & splat_u(0xffffffffULL));
    f = from_bits(bits) - 1.0;
    k = from_bits(e + splat_u(0x4338000000000000ULL)) - 6755399441055744.0;
}

// log(2^k (1 + f)) given s = f / (2 + f).
__attribute__((always_inline)) inline vd log_from(vd k, vd f, vd s) {
    const vd z = s * s;
    const vd w = z * z;
    const vd t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
    const vd t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
    const vd R = t2 + t1;
    const vd hfsq = 0.5 * f * f;
    return k * ln2_hi - ((hfsq - (s * (hfsq + R) + k * ln2_lo)) - f);
}

__attribute__((always_inline)) inline vd load(const double* p) { vd v; std::memcpy(&v, p, sizeof v); return v; }
__attribute__((always_inline)) inline void store(double* p, vd v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

BREL_DISPATCH void log1p_in_place(double* values, std::ptrdiff_t n) {
    std::ptrdiff_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const vd x = load(values + i);
        const vd u = 1.0 + x;
        vd k, f;
        reduce(u, k, f);
        // One division serves both s = f / (2 + f) and the correction for the bits of
        // x that 1 + x lost, (x - (u - 1)) / u with u = 2^k (1 + f).
        const vd one_f = 1.0 + f, two_f = 2.0 + f;
        const vd inv = 1.0 / (one_f * two_f);
        const vd s = f * one_f * inv;
        // 2^-k from the bits of k (for k above 1000, x is so large that 1 + x lost
        // nothing and the correction is zero).
        const vd kc = k > 1000.0 ? splat(0.0) : k;
        const vu k_bits = as_bits(kc + 6755399441055744.0) - splat_u(0x4338000000000000ULL);
        const vd scale = from_bits(splat_u(0x3ff0000000000000ULL) - (k_bits << 52));
        const vd correction = (x - (u - 1.0)) * scale * two_f * inv;
        store(values + i, log_from(k, f, s) + correction);
    }
    if (i < n) {
        double tail[kLanes] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        std::memcpy(tail, values + i, sizeof(double) * static_cast<size_t>(n - i));
        log1p_in_place(tail, kLanes);
        std::memcpy(values + i, tail, sizeof(double) * static_cast<size_t>(n - i));
    }
}

BREL_DISPATCH void log10_in_place(double* values, std::ptrdiff_t n) {
    std::ptrdiff_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        vd x = load(values + i);
        // Subnormals: scale into the normal range first.
        const vi tiny = x < 2.2250738585072014e-308;
        x = tiny ? x * 18014398509481984.0 : x;           // 2^54
        vu bits = as_bits(x);
        vu hx = bits >> 32;
        // (Masks only ever select, which every vector width does natively.)
        const vi k = (vi)((hx >> 20) - 1023) + (tiny ? splat_i(-54) : splat_i(0));
        // x = 2^k * y with y in [1, 2) for k >= 0 and in [1/2, 1) for k < 0.
        const vi adjust = k < 0 ? splat_i(1) : splat_i(0);
        hx = (hx & 0x000fffff) | ((vu)(0x3ff - adjust) << 20);
        bits = (hx << 32) | (bits & splat_u(0xffffffffULL));
        const vd y = from_bits((vu)(k + adjust) + splat_u(0x4338000000000000ULL)) - 6755399441055744.0;
        vd kk, f;
        reduce(from_bits(bits), kk, f);
        const vd lm = log_from(kk, f, f / (2.0 + f));
        const vd z = y * log10_2lo + ivln10 * lm;
        store(values + i, z + y * log10_2hi);
    }
    if (i < n) {
        double tail[kLanes] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
        std::memcpy(tail, values + i, sizeof(double) * static_cast<size_t>(n - i));
        log10_in_place(tail, kLanes);
        std::memcpy(values + i, tail, sizeof(double) * static_cast<size_t>(n - i));
    }
}

BREL_DISPATCH double pairwise_sum(const double* a, std::ptrdiff_t n) {
    if (n < 8) {
        double s = 0.0;
        for (std::ptrdiff_t i = 0; i < n; ++i) s += a[i];
        return s;
    }
    if (n <= 128) {
        vd r = load(a);
        std::ptrdiff_t i = 8;
        for (; i + 8 <= n; i += 8) r += load(a + i);
        double s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) s += a[i];
        return s;
    }
    std::ptrdiff_t half = n / 2;
    half -= half % 8;
    return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

// A plain scan: the loop is bound by memory, and SSE2 (or the compiler's choice
// elsewhere) keeps up with it.
bool copy_if_clean(const double* src, double* dst, std::ptrdiff_t n, double low, bool logs) {
    std::ptrdiff_t i = 0;
    bool clean = true;
#if defined(__SSE2__)
    const __m128d lo = _mm_set1_pd(logs ? low : -__builtin_huge_val()), inf = _mm_set1_pd(__builtin_huge_val());
    __m128d ok0 = _mm_cmpeq_pd(inf, inf), ok1 = ok0;
    for (; i + 4 <= n; i += 4) {
        const __m128d x0 = _mm_loadu_pd(src + i), x1 = _mm_loadu_pd(src + i + 2);
        _mm_storeu_pd(dst + i, x0);
        _mm_storeu_pd(dst + i + 2, x1);
        ok0 = _mm_and_pd(ok0, _mm_and_pd(_mm_cmpgt_pd(x0, lo), _mm_cmplt_pd(x0, inf)));
        ok1 = _mm_and_pd(ok1, _mm_and_pd(_mm_cmpgt_pd(x1, lo), _mm_cmplt_pd(x1, inf)));
    }
    clean = _mm_movemask_pd(_mm_and_pd(ok0, ok1)) == 3;
#endif
    const double bottom = logs ? low : -__builtin_huge_val();
    for (; i < n; ++i) {
        const double x = src[i];
        dst[i] = x;
        clean &= x > bottom && x < __builtin_huge_val();
    }
    return clean;
}

namespace {

// |x|, clearing the sign bit (as NumPy's abs does, -0.0 included).
__attribute__((always_inline)) inline vd magnitude(vd x) {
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
        return magnitude((t - p) / (mag > c ? mag : c));
    } else if constexpr (kind == Contribution::Value) {
        return t;
    } else {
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
