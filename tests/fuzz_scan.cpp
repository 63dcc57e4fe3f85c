// libFuzzer target: the block scan, through every kernel and search method
// and at several block sizes, against the reference scanner.
//
// Input: byte 0 picks the search string's length (0 to 31 taken from the
// bytes that follow, or 509 to 600 of one repeated byte), byte 1 a small
// block size (1 to 1021 bytes); the rest is the stream.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "reference_scan.h"
#include "scan_capture.h"
#include "scan/scan_internal.h"

namespace {

constexpr std::size_t REAL_BLOCK_BYTES = 256 * 1024;
constexpr std::size_t PAGE_BYTES = 4096;
constexpr std::size_t LONG_LENGTHS[] = {509, 510, 511, 512, 600};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::uint8_t length_choice = data[0];
    const std::size_t small_block = 1 + static_cast<std::size_t>(data[1]) * 4;
    std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);

    std::string search;
    if (length_choice >= 256 - std::size(LONG_LENGTHS)) {
        const char repeated = rest.empty() || rest[0] == '\0' ? 'a' : rest[0];
        search.assign(LONG_LENGTHS[length_choice - (256 - std::size(LONG_LENGTHS))], repeated);
    } else {
        const std::size_t length = std::min<std::size_t>(length_choice % 32, rest.size());
        search.assign(rest.substr(0, length));
        rest.remove_prefix(length);
        for (char& byte : search)
            if (byte == '\0')
                byte = 'a';  // an argument holds no NUL
    }
    const std::string input(rest);

    std::vector<ScanRun> runs;
    for (const ScanKernel* kernel : ScanKernels())
        for (const SearchMethod method : {SearchMethod::Filtered, SearchMethod::TwoWayOnly})
            for (const std::size_t block_bytes : {small_block, REAL_BLOCK_BYTES})
                // The buffer is exactly the size asked for, so that the
                // address sanitizer sees any read past the data.
                runs.push_back({input, search, BlockScanner(block_bytes, *kernel, method)});
    // And the file mapped a page at a time: a read past a window's end
    // touches an unmapped page.
    runs.push_back({input, search, FileScanner(small_block, PAGE_BYTES, 0, *ScanKernels().front())});
    const std::string expected = ReferenceScan(input, search);
    for (const std::string& written : CaptureScans(runs))
        if (written != expected)
            std::abort();
    return 0;
}
