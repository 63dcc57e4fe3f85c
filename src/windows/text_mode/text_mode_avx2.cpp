// The AVX2 text-mode kernel: text_mode_simd.h's translations on 32-byte
// vectors, compiled for AVX2 function by function, so that the rest of the
// program still runs on any x86-64 CPU. Chosen at run time (text_mode.cpp).
#include <cstdint>

#include <immintrin.h>

#define SIMD_FUNCTION __attribute__((target("avx2")))
#include "windows/text_mode/text_mode_simd.h"

namespace {

struct Avx2Vectors {
    using Vector = __m256i;
    static constexpr std::ptrdiff_t BYTES = 32;

    SIMD_FUNCTION static Vector Load(const char* at)
    {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    }
    SIMD_FUNCTION static void Store(char* at, Vector bytes)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), bytes);
    }
    SIMD_FUNCTION static Vector Splat(char byte) { return _mm256_set1_epi8(byte); }
    SIMD_FUNCTION static Vector Equal(Vector left, Vector right) { return _mm256_cmpeq_epi8(left, right); }
    SIMD_FUNCTION static Vector Or(Vector left, Vector right) { return _mm256_or_si256(left, right); }
    SIMD_FUNCTION static Vector And(Vector left, Vector right) { return _mm256_and_si256(left, right); }
    SIMD_FUNCTION static Vector AndNot(Vector left, Vector right) { return _mm256_andnot_si256(left, right); }
    SIMD_FUNCTION static std::uint32_t Mask(Vector bytes)
    {
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
    }
};

}  // namespace

extern const TextModeKernel AVX2_TEXT_MODE_KERNEL;
const TextModeKernel AVX2_TEXT_MODE_KERNEL = MakeTextModeKernel<Avx2Vectors>("avx2");
