// The kernel list of an x86-64 build: AVX2 where the CPU has it, tested once
// at the first scan; SSE2 always.
#include "scan/scan_kernel.h"

extern const ScanKernel AVX2_SCAN_KERNEL;
extern const ScanKernel SSE2_SCAN_KERNEL;

std::span<const ScanKernel* const> ScanKernels()
{
    static const ScanKernel* const with_avx2[] = {&AVX2_SCAN_KERNEL, &SSE2_SCAN_KERNEL, &SCALAR_SCAN_KERNEL};
    static const ScanKernel* const without_avx2[] = {&SSE2_SCAN_KERNEL, &SCALAR_SCAN_KERNEL};
    static const bool has_avx2 = [] {
        __builtin_cpu_init();  // safe to ask before the runtime's own initialisation
        return __builtin_cpu_supports("avx2") != 0;
    }();
    if (has_avx2)
        return with_avx2;
    return without_avx2;
}
