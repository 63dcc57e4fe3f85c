// The NEON kernel: the aarch64 baseline, so every aarch64 CPU runs it. The
// searches are scan_simd.h's on 16-byte vectors; they never read outside
// [begin, end).
#include <cstdint>

#include <arm_neon.h>

#define SIMD_FUNCTION
#include "scan/scan_simd.h"

namespace {

struct NeonVectors {
    using Vector = uint8x16_t;
    static constexpr std::ptrdiff_t BYTES = 16;
    // NEON has no movemask: shifting each 16-bit lane right by 4 and
    // narrowing keeps four bits of each byte, in a 64-bit mask.
    static constexpr unsigned BITS_PER_BYTE = 4;

    static Vector Load(const char* at) { return vld1q_u8(reinterpret_cast<const std::uint8_t*>(at)); }
    static Vector LoadAligned(const char* at) { return Load(at); }
    static Vector Splat(unsigned char byte) { return vdupq_n_u8(byte); }
    static Vector Equal(Vector left, Vector right) { return vceqq_u8(left, right); }
    static Vector Or(Vector left, Vector right) { return vorrq_u8(left, right); }
    static Vector And(Vector left, Vector right) { return vandq_u8(left, right); }
    static std::uint64_t Mask(Vector bytes)
    {
        const uint8x8_t nibbles = vshrn_n_u16(vreinterpretq_u16_u8(bytes), 4);
        return vget_lane_u64(vreinterpret_u64_u8(nibbles), 0) & 0x8888888888888888u;
    }
};

}  // namespace

extern const ScanKernel NEON_SCAN_KERNEL;
const ScanKernel NEON_SCAN_KERNEL = MakeSimdKernel<NeonVectors>("neon");
