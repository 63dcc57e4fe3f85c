// The stack of every thread the tool starts, on both builds: a size of its
// own, never the stack limit's. A thread started with the platform's
// defaults takes the limit's size on POSIX (RLIMIT_STACK: 16 KiB under
// `ulimit -s 16`, 8 MiB by default), too little for some and, under an
// address-space limit, too much for many.
#pragma once

#include <cstddef>

// What a thread runs needs some 10 KiB at most: a scan of its own (its
// buffers are the heap's or the mapping's), a look-back's small reads, a
// name or two, the fault handler's frame with the CPU's whole register
// state (a few KiB where AVX-512 or SVE is there). A wide margin above
// that, and above the platforms' least (128 KiB on arm64 Linux); the
// address space it takes is reserved, not resident.
inline constexpr std::size_t THREAD_STACK_BYTES = 256 * 1024;
