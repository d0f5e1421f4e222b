// Logarithms for the metric pass (see log_kernels.h).  The core is the classic
// argument reduction x = 2^k * m with m in [sqrt(2)/2, sqrt(2)), then
// log(m) = f - (f^2/2 - s (f^2/2 + R(s^2))) with f = m - 1 and s = f / (2 + f), R a
// minimax polynomial in s^2; log1p adds the rounding error of 1 + x back as a
// first-order correction (sharing one division with s), log10 scales k and log(m)
// with split constants so that log10 of a power of ten is exact.  Written with
// GCC vector types so one source serves SSE2, AVX2 and AVX-512 (chosen at run time).
#include "metrics/log_kernels.h"

#include <cstdint>
#include <cstring>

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
        const vi k = (vi)((hx >> 20) - 1023) + (tiny & splat_i(-54));
        // x = 2^k * y with y in [1, 2) for k >= 0 and in [1/2, 1) for k < 0.
        const vi adjust = (k < 0) & splat_i(1);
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

}  // namespace brel::metrics
