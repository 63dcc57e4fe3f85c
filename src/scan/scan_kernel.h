// The byte searches that the block scan is built on, in a portable scalar
// form and in CPU-specific forms. The build links one list of kernels
// (kernels_*.cpp); the scan takes the first, the tests
// run them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

// The search string with the two of its bytes that the candidate search
// looks for: the pair that occurs least often together, at their distance,
// in a sample of the data (scan.cpp). first_offset and second_offset are
// below `length`; they differ whenever `length` >= 2.
struct NeedleFilter {
    unsigned char first_byte;   // the one a round tests alone: the rarer of the two
    unsigned char second_byte;
    std::size_t first_offset;
    std::size_t second_offset;
    const unsigned char* bytes;  // the whole search string
    std::size_t length;          // >= 1
    // The first byte is expected less than once in FIRST_RARE_GAP_BYTES:
    // the search may then test it alone first.
    bool first_is_rare;
};

// Four AVX2 rounds of 128 bytes: then at most about one round in four looks
// at the second byte. Chosen, not tuned: FATAL and ERROR on the bench log
// are rare by it, every byte of two-word needles of common words is not.
inline constexpr std::size_t FIRST_RARE_GAP_BYTES = 512;

// A failed candidate may cost up to this many bytes of verification per byte
// searched, plus what is left of the allowance, before the filter is given up.
inline constexpr std::uint64_t VERIFY_BYTES_PER_SEARCHED_BYTE = 8;
inline constexpr std::uint64_t VERIFY_ALLOWANCE_BYTES = 64 * 1024;

// What the filtered search may still spend on failed candidates, carried
// from one call to the next over a stream.
struct VerifyCredit {
    std::uint64_t bytes = VERIFY_ALLOWANCE_BYTES;
    // Set when the credit ran out: the search stopped at this candidate,
    // which is not yet verified, and nothing before it occurs.
    const char* gave_up_at = nullptr;
};

struct ScanKernel {
    const char* name;
    // First occurrence of the search string lying wholly in [begin, end);
    // nullptr if none, or if the credit ran out first (then gave_up_at is
    // set). Candidates are the places p with p[first_offset] == first_byte
    // and p[second_offset] == second_byte, verified where they are found.
    // A failed candidate costs 1 byte of credit when its first or last byte
    // differs and `length` bytes otherwise; each byte searched earns
    // VERIFY_BYTES_PER_SEARCHED_BYTE. Requires end - begin >= length >= 1.
    // Reads only [begin, end). O(end - begin) filter work plus the verified
    // bytes, which the credit bounds.
    const char* (*find_occurrence)(const NeedleFilter& filter, const char* begin, const char* end,
                                   VerifyCredit& credit);
    // First byte in [begin, end) that is a line feed or a NUL; nullptr if none.
    const char* (*find_break)(const char* begin, const char* end);
    // First line feed in [begin, end); nullptr if none.
    const char* (*find_line_feed)(const char* begin, const char* end);
    // Last byte in [begin, end) that is a line feed or a NUL; nullptr if none.
    const char* (*find_last_break)(const char* begin, const char* end);
    // Last line feed in [begin, end); nullptr if none.
    const char* (*find_last_line_feed)(const char* begin, const char* end);
};

extern const ScanKernel SCALAR_SCAN_KERNEL;

// The kernels this build holds, fastest first. Defined by the file that the
// build picks for the target CPU.
std::span<const ScanKernel* const> ScanKernels();

namespace {  // internal to each kernel's file: no code compiled for one CPU is shared

// Whether the candidate at `at` (with at + length <= the end of the data)
// is the search string: the first and last bytes, then the rest a word at a
// time. Inline, so a candidate costs no call.
[[gnu::always_inline]] inline bool CandidateHoldsNeedle(const NeedleFilter& filter, const char* at)
{
    const auto* text = reinterpret_cast<const unsigned char*>(at);
    const unsigned char* bytes = filter.bytes;
    const std::size_t length = filter.length;
    if (text[0] != bytes[0] || text[length - 1] != bytes[length - 1])
        return false;
    if (length >= 8) {
        std::uint64_t wanted;
        std::uint64_t seen;
        for (std::size_t index = 0; index + 8 < length; index += 8) {
            std::memcpy(&wanted, bytes + index, 8);
            std::memcpy(&seen, text + index, 8);
            if (wanted != seen)
                return false;
        }
        std::memcpy(&wanted, bytes + length - 8, 8);
        std::memcpy(&seen, text + length - 8, 8);
        return wanted == seen;
    }
    if (length >= 4) {
        std::uint32_t wanted;
        std::uint32_t seen;
        std::memcpy(&wanted, bytes, 4);
        std::memcpy(&seen, text, 4);
        if (wanted != seen)
            return false;
        std::memcpy(&wanted, bytes + length - 4, 4);
        std::memcpy(&seen, text + length - 4, 4);
        return wanted == seen;
    }
    return length < 3 || text[1] == bytes[1];
}

// The verification cost of a failed candidate (see find_occurrence).
[[gnu::always_inline]] inline std::uint64_t FailedCandidateCost(const NeedleFilter& filter, const char* at)
{
    const auto* text = reinterpret_cast<const unsigned char*>(at);
    return text[0] != filter.bytes[0] || text[filter.length - 1] != filter.bytes[filter.length - 1]
               ? 1
               : filter.length;
}

}  // namespace

// A search string prepared for the two-way search (Crochemore and Perrin),
// which finds the first occurrence in time linear in the text whatever the
// search string: the scan falls back to it when the candidate search keeps
// yielding candidates that fail.
struct TwoWayNeedle {
    const unsigned char* bytes;
    std::size_t length;        // >= 1
    std::ptrdiff_t critical;   // the left part is bytes[0 .. critical]
    std::size_t period;
    bool periodic;             // the left part repeats with `period`
};

TwoWayNeedle PrepareTwoWay(const char* bytes, std::size_t length);

// First occurrence of the needle that lies wholly in [begin, end); nullptr
// if none. At most 2 * (end - begin) byte comparisons.
const char* FindTwoWay(const TwoWayNeedle& needle, const char* begin, const char* end);
