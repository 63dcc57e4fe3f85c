// The SSE2 kernel: the x86-64 baseline, so every x86-64 CPU runs it. The
// searches are scan_simd.h's on 16-byte vectors; they never read outside
// [begin, end).
#include <cstdint>

#include <emmintrin.h>

#define SIMD_FUNCTION
#include "scan/scan_simd.h"

namespace {

struct Sse2Vectors {
    using Vector = __m128i;
    static constexpr std::ptrdiff_t BYTES = 16;
    static constexpr unsigned BITS_PER_BYTE = 1;

    static Vector Load(const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
    static Vector LoadAligned(const char* at) { return _mm_load_si128(reinterpret_cast<const __m128i*>(at)); }
    static Vector Splat(unsigned char byte) { return _mm_set1_epi8(static_cast<char>(byte)); }
    static Vector Equal(Vector left, Vector right) { return _mm_cmpeq_epi8(left, right); }
    static Vector Or(Vector left, Vector right) { return _mm_or_si128(left, right); }
    static Vector And(Vector left, Vector right) { return _mm_and_si128(left, right); }
    static std::uint64_t Mask(Vector bytes) { return static_cast<unsigned>(_mm_movemask_epi8(bytes)); }
};

}  // namespace

extern const ScanKernel SSE2_SCAN_KERNEL;
const ScanKernel SSE2_SCAN_KERNEL = MakeSimdKernel<Sse2Vectors>("sse2");
