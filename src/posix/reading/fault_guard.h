// Bytes mapped in place can be lost under the reader: when the file
// shrinks, touching a mapped page past its new end raises SIGBUS, and so
// does a page that cannot be read in (an I/O error, no memory for it). The
// guard turns such a fault inside the guarded bytes into a result; any
// other SIGBUS keeps its default action and ends the process.
#pragma once

#include <cstddef>

#include "reading.h"

// Installs the handler (once a run) and unblocks SIGBUS in the calling
// thread. ConsumeGuarded does it at its first call in a thread; a thread
// that starts others calls it first, so that the handler is in place before
// any of them maps a byte.
void PrepareFaultGuard();

// Calls consumer.Consume(data, length, at_end), where [guarded_begin,
// guarded_end) is the mapping that the call reads. Returns true with the
// consumer's result in `unfinished`; false when a fault in the guarded
// bytes cut the call short: consumer.Finished() then tells how much of
// `data` it had finished, and the rest must be had some other way.
bool ConsumeGuarded(BlockConsumer& consumer, const char* data, std::size_t length, bool at_end,
                    const char* guarded_begin, const char* guarded_end, std::size_t* unfinished);
