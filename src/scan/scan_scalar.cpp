// The portable kernel: the C library's memchr and plain loops.
#include <cstdint>
#include <cstring>

#include "scan/scan_kernel.h"

namespace {

// Searches bytes one place at a time, without vector instructions. The occurrence search lets
// memchr jump to the first filter byte, tests the second, and only then compares the whole needle,
// charging failures to the caller's credit. The break searches return the nearest match from
// either end, or nullptr.
const char* FindOccurrenceScalar(const NeedleFilter& filter, const char* begin, const char* end,
                                 VerifyCredit& credit)
{
    const char* last = end - filter.length;  // the last place an occurrence can start
    const char* position = begin;
    std::uint64_t spent = 0;  // on failed candidates in this call
    const char* stop = end;
    const char* found = nullptr;
    while (position <= last) {
        // The count covers start places, not bytes left: the furthest byte read is last +
        // first_offset, which is below end because first_offset < length.
        const void* hit = std::memchr(position + filter.first_offset, filter.first_byte,
                                      static_cast<std::size_t>(last - position) + 1);
        if (hit == nullptr)
            break;
        const char* candidate = static_cast<const char*>(hit) - filter.first_offset;
        if (static_cast<unsigned char>(candidate[filter.second_offset]) == filter.second_byte) {
            if (CandidateHoldsNeedle(filter, candidate)) {
                found = stop = candidate;
                break;
            }
            spent += FailedCandidateCost(filter, candidate);
            // With 65536 bytes of credit and a candidate 1000 bytes in, the limit is 65536 + 8 *
            // 1000 = 73536. Giving up leaves credit.bytes unsettled.
            if (spent > credit.bytes + VERIFY_BYTES_PER_SEARCHED_BYTE * static_cast<std::uint64_t>(candidate - begin)) {
                credit.gave_up_at = candidate;
                return nullptr;
            }
        }
        position = candidate + 1;
    }
    // The difference may wrap below zero, but the unsigned addition wraps it back, since the check
    // above bounds spent.
    credit.bytes += VERIFY_BYTES_PER_SEARCHED_BYTE * static_cast<std::uint64_t>(stop - begin) - spent;
    return found;
}

const char* FindBreakScalar(const char* begin, const char* end)
{
    for (const char* position = begin; position < end; ++position)
        if (*position == '\n' || *position == '\0')
            return position;
    return nullptr;
}

const char* FindLineFeedScalar(const char* begin, const char* end)
{
    return static_cast<const char*>(std::memchr(begin, '\n', static_cast<std::size_t>(end - begin)));
}

const char* FindLastBreakScalar(const char* begin, const char* end)
{
    // Stepping back before reading keeps end itself unread.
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

// Order matters: the four break searches share one signature, so a swap would still compile.
const ScanKernel SCALAR_SCAN_KERNEL = {
    "scalar",
    FindOccurrenceScalar,
    FindBreakScalar,
    FindLineFeedScalar,
    FindLastBreakScalar,
    FindLastLineFeedScalar,
};
