// The kernel list for a CPU without a SIMD kernel of our own.
#include "scan/scan_kernel.h"

std::span<const ScanKernel* const> ScanKernels()
{
    static const ScanKernel* const kernels[] = {&SCALAR_SCAN_KERNEL};
    return kernels;
}
