// Standard output for the tails: one fixed buffer, flushed when full, at the
// end of the run, and after every tail when standard output is a terminal.
#pragma once

#include <cstddef>

// Call once before the first write.
void StartOutput();

// Appends `length` bytes. Returns false once any write has failed; from then
// on nothing more is written.
bool WriteOutput(const char* bytes, std::size_t length);

// Writes out what is buffered. Returns false if any write of the run failed.
bool FinishOutput();

// True once a write has failed.
bool OutputFailed();
