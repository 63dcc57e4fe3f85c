// The steps of reading one entry into its slot, with the plain calls
// (prefetch_fill.cpp): PlainFiller's whole way, and the fallback of
// RingFiller (prefetch_ring_fill.cpp) for what its ring cannot do. Each is
// described where it is defined.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "posix/opening/entry_open.h"
#include "posix/read_ahead/prefetch_state.h"

namespace prefetch {

bool FitsTheSlot(const OpenedFile& file);
Outcome ScannedOrReady(Slot& slot);
Outcome ReadAndScanWhole(State& state, std::size_t index, int descriptor, off_t size, bool may_stream);
void NoteWhetherEmpty(const Slot& slot);
bool PublishIfEmpty(State& state, int directory, std::size_t index, const char* name);
void ReadIntoSlot(State& state, std::size_t index, int descriptor);
void FillPlainly(State& state, int directory, std::size_t index);

}  // namespace prefetch
