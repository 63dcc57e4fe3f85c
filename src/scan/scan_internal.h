// The block scan with its buffer, kernel and search method supplied, so that
// the tests can move block edges across every offset of a piece and run
// every kernel. ScanStream is this with the static buffer and the fastest
// kernel.
#pragma once

#include <cstddef>
#include <cstdio>

#include "scan/scan.h"
#include "scan/scan_kernel.h"

// Bytes kept in front of a block: the unfinished piece at the end of the
// last block, always shorter than a piece.
inline constexpr std::size_t SCAN_CARRY_BYTES = LINE_BUFFER_CHARS - 1;

// How candidates are found: the kernel's two-byte filter, falling back to
// the two-way search when too many candidates fail; or the two-way search
// from the start.
enum class SearchMethod { Filtered, TwoWayOnly };

// `buffer` holds SCAN_CARRY_BYTES + block_bytes bytes; every read asks for
// at most block_bytes (>= 1).
void ScanStreamInBlocks(std::FILE* stream, const SearchString& search, char* buffer,
                        std::size_t block_bytes, const ScanKernel& kernel, SearchMethod method);
