// The portable kernel: the C library's memchr and plain loops.
#include <cstring>

#include "scan/scan_kernel.h"

namespace {

const char* FindCandidateScalar(const NeedleFilter& filter, const char* begin, const char* end)
{
    const char* last = end - filter.length;  // the last place an occurrence can start
    const char* position = begin;
    while (position <= last) {
        const void* hit = std::memchr(position + filter.first_offset, filter.first_byte,
                                      static_cast<std::size_t>(last - position) + 1);
        if (hit == nullptr)
            return nullptr;
        const char* candidate = static_cast<const char*>(hit) - filter.first_offset;
        if (static_cast<unsigned char>(candidate[filter.second_offset]) == filter.second_byte)
            return candidate;
        position = candidate + 1;
    }
    return nullptr;
}

const char* FindBreakScalar(const char* begin, const char* end)
{
    for (const char* position = begin; position < end; ++position)
        if (*position == '\n' || *position == '\0')
            return position;
    return nullptr;
}

const char* FindLastBreakScalar(const char* begin, const char* end)
{
    for (const char* position = end; position > begin;) {
        --position;
        if (*position == '\n' || *position == '\0')
            return position;
    }
    return nullptr;
}

const char* FindLastLineFeedScalar(const char* begin, const char* end)
{
    for (const char* position = end; position > begin;) {
        --position;
        if (*position == '\n')
            return position;
    }
    return nullptr;
}

}  // namespace

const ScanKernel SCALAR_SCAN_KERNEL = {
    "scalar",
    FindCandidateScalar,
    FindBreakScalar,
    FindLastBreakScalar,
    FindLastLineFeedScalar,
};
