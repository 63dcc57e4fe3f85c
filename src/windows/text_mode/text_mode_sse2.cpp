// The SSE2 text-mode kernel: the x86-64 baseline, so every x86-64 CPU runs
// it. The translations are text_mode_simd.h's on 16-byte vectors.
#include <cstdint>

#include <emmintrin.h>

#define SIMD_FUNCTION
#include "windows/text_mode/text_mode_simd.h"

namespace {

// Wraps SSE2 intrinsics as the static operations the shared translation templates call through
// their traits parameter, then instantiates those templates into one constant kernel.
struct Sse2Vectors {
    using Vector = __m128i;
    static constexpr std::ptrdiff_t BYTES = 16;

    static Vector Load(const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
    static void Store(char* at, Vector bytes) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), bytes); }
    static Vector Splat(char byte) { return _mm_set1_epi8(byte); }
    static Vector Equal(Vector left, Vector right) { return _mm_cmpeq_epi8(left, right); }
    static Vector Or(Vector left, Vector right) { return _mm_or_si128(left, right); }
    static Vector And(Vector left, Vector right) { return _mm_and_si128(left, right); }
    // The left operand is the one complemented, so AndNot(keep, vector) takes new bytes only where
    // keep is zero.
    static Vector AndNot(Vector left, Vector right) { return _mm_andnot_si128(left, right); }
    // Only the low 16 bits can be set: a match in byte 5 alone gives 32, whose trailing-zero count
    // is 5 again.
    static std::uint32_t Mask(Vector bytes) { return static_cast<std::uint32_t>(_mm_movemask_epi8(bytes)); }
};

}  // namespace

// A namespace-scope const has internal linkage unless first declared extern.
extern const TextModeKernel SSE2_TEXT_MODE_KERNEL;
const TextModeKernel SSE2_TEXT_MODE_KERNEL = MakeTextModeKernel<Sse2Vectors>("sse2");
