// Runs a scanner over given bytes and returns what it wrote to standard
// output.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "scan/scan.h"
#include "scan/scan_internal.h"

// What a scanner is given: the bytes, and a descriptor of a file that holds
// exactly them, positioned at its start, for a scanner that reads a file.
struct ScanInput {
    std::string_view bytes;
    int descriptor;
};

using Scanner = std::function<void(const ScanInput& input, const SearchString& search)>;

// The tool's own scan: ScanStream on the file through the reading unit.
void ScanFileAsTheToolDoes(const ScanInput& input, const SearchString& search);

// The block scan handed the bytes in blocks of `block_bytes` (>= 1), each
// block following the unfinished bytes of the one before, as a reader with
// a buffer of that size would; the end comes as a block of its own.
Scanner BlockScanner(std::size_t block_bytes, const ScanKernel& kernel,
                     SearchMethod method = SearchMethod::Filtered);

// The block scan handed the file by the reading unit with these sizes of
// read, of mapped window and of the smallest file that is mapped.
Scanner FileScanner(std::size_t block_bytes, std::size_t window_bytes, long map_threshold_bytes,
                    const ScanKernel& kernel);

// Puts `input` in a temporary file, points standard output at another for
// the length of the scan, and returns the bytes written there.
std::string CaptureScan(std::string_view input, std::string_view search,
                        const Scanner& scanner = ScanFileAsTheToolDoes);

// One scan of many run through one capture.
struct ScanRun {
    std::string_view input;
    std::string_view search;
    Scanner scanner;
};

// Runs every scan in turn, each over its input from the start, with
// standard output pointed at one temporary file throughout, and returns what
// each wrote. Cheaper than CaptureScan per scan: the files are made once and
// refilled.
std::vector<std::string> CaptureScans(const std::vector<ScanRun>& runs);
