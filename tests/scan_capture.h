// Runs a scanner over a real stream holding given bytes and returns what it
// wrote to standard output.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "scan/scan.h"

using Scanner = std::function<void(std::FILE*, const SearchString&)>;

// Writes `input` to a temporary file, opens it for reading, points standard
// output at another temporary file for the length of the scan, and returns
// the bytes written there.
std::string CaptureScan(std::string_view input, std::string_view search,
                        const Scanner& scanner = ScanStream);

// One scan of many run through one capture.
struct ScanRun {
    std::string_view input;
    std::string_view search;
    Scanner scanner;
};

// Runs every scan in turn, each over a stream holding its input from the
// start, with standard output pointed at one temporary file throughout, and
// returns what each wrote. Cheaper than CaptureScan per scan: the files are
// made once and refilled.
std::vector<std::string> CaptureScans(const std::vector<ScanRun>& runs);
