// The AVX2 kernel: scan_simd.h's searches on 32-byte vectors, compiled for
// AVX2 function by function, so that the rest of the program still runs on
// any x86-64 CPU. Chosen at run time (kernels_x86.cpp). Never reads outside
// [begin, end).
#include <cstdint>

#include <immintrin.h>

#define SIMD_FUNCTION __attribute__((target("avx2")))
#include "scan/scan_simd.h"

namespace {

struct Avx2Vectors {
    using Vector = __m256i;
    static constexpr std::ptrdiff_t BYTES = 32;
    static constexpr unsigned BITS_PER_BYTE = 1;

    SIMD_FUNCTION static Vector Load(const char* at)
    {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    }
    SIMD_FUNCTION static Vector LoadAligned(const char* at)
    {
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(at));
    }
    SIMD_FUNCTION static Vector Splat(unsigned char byte) { return _mm256_set1_epi8(static_cast<char>(byte)); }
    SIMD_FUNCTION static Vector Equal(Vector left, Vector right) { return _mm256_cmpeq_epi8(left, right); }
    SIMD_FUNCTION static Vector Or(Vector left, Vector right) { return _mm256_or_si256(left, right); }
    SIMD_FUNCTION static Vector And(Vector left, Vector right) { return _mm256_and_si256(left, right); }
    SIMD_FUNCTION static std::uint64_t Mask(Vector bytes)
    {
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
    }
};

}  // namespace

extern const ScanKernel AVX2_SCAN_KERNEL;
const ScanKernel AVX2_SCAN_KERNEL = MakeSimdKernel<Avx2Vectors>("avx2");
