// The two-way search (Crochemore and Perrin, 1991): the needle is cut at a
// critical position; the right part is matched left to right, then the left
// part right to left, and a mismatch shifts by an amount that never passes
// an occurrence. Linear in the text, constant extra space.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "scan/scan_kernel.h"

namespace {

// Start of the maximal suffix of bytes[0 .. length) minus one, under the
// byte order (`reversed` false) or its reverse, and that suffix's period.
std::ptrdiff_t MaximalSuffix(const unsigned char* bytes, std::ptrdiff_t length, bool reversed,
                             std::size_t* period)
{
    std::ptrdiff_t suffix = -1;
    std::ptrdiff_t start = 0;
    std::ptrdiff_t offset = 1;
    std::ptrdiff_t current_period = 1;
    while (start + offset < length) {
        const unsigned char next = bytes[start + offset];
        const unsigned char kept = bytes[suffix + offset];
        if (reversed ? next > kept : next < kept) {
            start += offset;
            offset = 1;
            current_period = start - suffix;
        } else if (next == kept) {
            if (offset != current_period) {
                ++offset;
            } else {
                start += current_period;
                offset = 1;
            }
        } else {
            suffix = start;
            start = suffix + 1;
            offset = current_period = 1;
        }
    }
    *period = static_cast<std::size_t>(current_period);
    return suffix;
}

// First index in [from, length) where bytes and text differ, or length:
// eight bytes a step, which is where the search spends its time on a
// periodic text.
std::ptrdiff_t FirstMismatch(const unsigned char* bytes, const unsigned char* text, std::ptrdiff_t from,
                             std::ptrdiff_t length)
{
    std::ptrdiff_t index = from;
    for (; index + 8 <= length; index += 8) {
        std::uint64_t wanted;
        std::uint64_t seen;
        std::memcpy(&wanted, bytes + index, 8);
        std::memcpy(&seen, text + index, 8);
        const std::uint64_t differ = wanted ^ seen;
        if (differ != 0) {
            if constexpr (std::endian::native == std::endian::little)
                return index + std::countr_zero(differ) / 8;
            else
                return index + std::countl_zero(differ) / 8;
        }
    }
    while (index < length && bytes[index] == text[index])
        ++index;
    return index;
}

}  // namespace

TwoWayNeedle PrepareTwoWay(const char* bytes, std::size_t length)
{
    const auto* unsigned_bytes = reinterpret_cast<const unsigned char*>(bytes);
    const auto signed_length = static_cast<std::ptrdiff_t>(length);
    std::size_t forward_period = 0;
    std::size_t reverse_period = 0;
    const std::ptrdiff_t forward = MaximalSuffix(unsigned_bytes, signed_length, false, &forward_period);
    const std::ptrdiff_t reverse = MaximalSuffix(unsigned_bytes, signed_length, true, &reverse_period);

    TwoWayNeedle needle{unsigned_bytes, length, forward, forward_period, false};
    if (reverse > forward) {
        needle.critical = reverse;
        needle.period = reverse_period;
    }
    const auto left_length = static_cast<std::size_t>(needle.critical + 1);
    needle.periodic = needle.period + left_length <= length &&
                      std::memcmp(unsigned_bytes, unsigned_bytes + needle.period, left_length) == 0;
    if (!needle.periodic)
        needle.period = std::max(left_length, length - left_length) + 1;
    return needle;
}

const char* FindTwoWay(const TwoWayNeedle& needle, const char* begin, const char* end)
{
    const unsigned char* bytes = needle.bytes;
    const auto* text = reinterpret_cast<const unsigned char*>(begin);
    const auto length = static_cast<std::ptrdiff_t>(needle.length);
    const std::ptrdiff_t last_shift = (end - begin) - length;
    const std::ptrdiff_t critical = needle.critical;
    const auto period = static_cast<std::ptrdiff_t>(needle.period);
    std::ptrdiff_t shift = 0;
    if (needle.periodic) {
        // `memory`: how much of the left part the last shift kept matched.
        std::ptrdiff_t memory = -1;
        while (shift <= last_shift) {
            std::ptrdiff_t index = FirstMismatch(bytes, text + shift, std::max(critical, memory) + 1, length);
            if (index >= length) {
                index = critical;
                while (index > memory && bytes[index] == text[index + shift])
                    --index;
                if (index <= memory)
                    return begin + shift;
                shift += period;
                memory = length - period - 1;
            } else {
                shift += index - critical;
                memory = -1;
            }
        }
    } else {
        while (shift <= last_shift) {
            std::ptrdiff_t index = FirstMismatch(bytes, text + shift, critical + 1, length);
            if (index >= length) {
                index = critical;
                while (index >= 0 && bytes[index] == text[index + shift])
                    --index;
                if (index < 0)
                    return begin + shift;
                shift += period;
            } else {
                shift += index - critical;
            }
        }
    }
    return nullptr;
}
