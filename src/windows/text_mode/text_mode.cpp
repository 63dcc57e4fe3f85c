// The scalar text-mode kernel, the tests' twin of the SIMD ones, and the
// list of kernels: AVX2 where the CPU has it, tested once at the first use;
// SSE2 always.
#include "windows/text_mode/text_mode.h"

namespace {

ReadTranslation TranslateReadScalar(char* data, std::size_t length, bool final)
{
    std::size_t to = 0;
    for (std::size_t from = 0; from < length; ++from) {
        const char byte = data[from];
        if (byte == END_OF_TEXT)
            return {to, true, false};
        if (byte == CARRIAGE_RETURN) {
            if (from + 1 < length) {
                if (data[from + 1] == LINE_FEED)
                    continue;  // the LF is copied next
            } else if (!final) {
                return {to, false, true};
            }
        }
        data[to++] = byte;
    }
    return {to, false, false};
}

std::size_t TranslateWriteScalar(const char* bytes, std::size_t length, char* out)
{
    std::size_t to = 0;
    for (std::size_t from = 0; from < length; ++from) {
        if (bytes[from] == LINE_FEED)
            out[to++] = CARRIAGE_RETURN;
        out[to++] = bytes[from];
    }
    return to;
}

}  // namespace

extern const TextModeKernel AVX2_TEXT_MODE_KERNEL;
extern const TextModeKernel SSE2_TEXT_MODE_KERNEL;
const TextModeKernel SCALAR_TEXT_MODE_KERNEL = {"scalar", TranslateReadScalar, TranslateWriteScalar};

std::span<const TextModeKernel* const> TextModeKernels()
{
    static const TextModeKernel* const with_avx2[] = {&AVX2_TEXT_MODE_KERNEL, &SSE2_TEXT_MODE_KERNEL,
                                                      &SCALAR_TEXT_MODE_KERNEL};
    static const TextModeKernel* const without_avx2[] = {&SSE2_TEXT_MODE_KERNEL, &SCALAR_TEXT_MODE_KERNEL};
    static const bool has_avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    if (has_avx2)
        return with_avx2;
    return without_avx2;
}
