// The byte searches that the block scan is built on, in a portable scalar
// form and in CPU-specific forms. The build links one list of kernels
// (kernels_*.cpp); the scan takes the first, the tests
// run them all.
#pragma once

#include <cstddef>
#include <span>

// The two bytes of the search string that the candidate search looks for,
// chosen as the rarest by a sample of the data and a fixed ranking. first_offset and second_offset
// are below `length`; they differ whenever `length` >= 2.
struct NeedleFilter {
    unsigned char first_byte;
    unsigned char second_byte;
    std::size_t first_offset;
    std::size_t second_offset;
    std::size_t length;
};

struct ScanKernel {
    const char* name;
    // First p in [begin, end - length] with p[first_offset] == first_byte
    // and p[second_offset] == second_byte; nullptr if none. Requires
    // end - begin >= length >= 1. Reads only [begin, end). O(end - begin).
    const char* (*find_candidate)(const NeedleFilter& filter, const char* begin, const char* end);
    // First byte in [begin, end) that is a line feed or a NUL; nullptr if none.
    const char* (*find_break)(const char* begin, const char* end);
    // Last byte in [begin, end) that is a line feed or a NUL; nullptr if none.
    const char* (*find_last_break)(const char* begin, const char* end);
    // Last line feed in [begin, end); nullptr if none.
    const char* (*find_last_line_feed)(const char* begin, const char* end);
};

extern const ScanKernel SCALAR_SCAN_KERNEL;

// The kernels this build holds, fastest first. Defined by the file that the
// build picks for the target CPU.
std::span<const ScanKernel* const> ScanKernels();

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
