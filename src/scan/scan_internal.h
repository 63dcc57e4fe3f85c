// The block scan with its kernel and search method supplied, so that the
// tests can move block edges across every offset of a piece and run every
// kernel.
#pragma once

#include <cstddef>
#include <functional>

#include "scan/scan.h"
#include "reading.h"
#include "scan/scan_kernel.h"

// How candidates are found: the kernel's two-byte filter, falling back to
// the two-way search when too many candidates fail; or the two-way search
// from the start.
enum class SearchMethod { Filtered, TwoWayOnly };

// Runs `use` with the scan of one entry as the consumer of its blocks,
// writing to `output`, so that a test can hand it blocks of its own
// choosing. ScanStream is this with the fastest kernel, handed the entry by
// the reading unit.
void ScanWith(const SearchString& search, const ScanKernel& kernel, SearchMethod method, TailOutput& output,
              const std::function<void(SplittableConsumer& scan)>& use);

// The same, writing to StandardOutput().
void ScanWith(const SearchString& search, const ScanKernel& kernel, SearchMethod method,
              const std::function<void(BlockConsumer& scan)>& use);
