// The kernel list of an aarch64 build: NEON is the baseline, so every CPU
// has it.
#include "scan/scan_kernel.h"

extern const ScanKernel NEON_SCAN_KERNEL;

std::span<const ScanKernel* const> ScanKernels()
{
    static const ScanKernel* const kernels[] = {&NEON_SCAN_KERNEL, &SCALAR_SCAN_KERNEL};
    return kernels;
}
