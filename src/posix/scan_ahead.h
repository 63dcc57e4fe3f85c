// A reader's scan of the entries it reads ahead of the walk
// (entry_prefetch.h, ScanAhead): the whole entry from the one descriptor
// the reader opened, its tails held in the entry's slot for the walk's
// thread to write at the entry's turn.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include <sys/types.h>

#include "posix/entry_prefetch.h"

class ReaderScan {
public:
    // nullptr where its buffers cannot be had: the reader then only reads.
    // Once `stop` is set (the walk ends), a file being read is given up.
    static std::unique_ptr<ReaderScan> Make(const ScanAhead& plan, const std::atomic<bool>& stop);
    ~ReaderScan();
    ReaderScan(const ReaderScan&) = delete;
    ReaderScan& operator=(const ReaderScan&) = delete;

    // The slot's buffer holds the whole entry, its end proven: scans those
    // `*length` bytes. True with the buffer then holding the entry's tails
    // and `*length` their size; false, the buffer as it was, where the
    // tails do not fit.
    bool ScanSlot(char* buffer, std::size_t* length);

    // Reads the open regular file `descriptor`, `size` bytes by fstat, from
    // its position to the read that returns 0, a block at a time, and scans
    // it. True with its
    // tails in the slot's `buffer` and `*length` their size; false where a
    // read failed, the tails do not fit or the walk ends: nothing of it is
    // kept. With `not_in_memory`: false too, and `*not_in_memory` set, where
    // a read would wait for the disk (RWF_NOWAIT, on file systems that can
    // tell).
    bool ReadAndScan(int descriptor, off_t size, char* buffer, std::size_t* length, bool* not_in_memory = nullptr);

private:
    ReaderScan(const ScanAhead& plan, const std::atomic<bool>& stop);

    const ScanAhead& plan_;
    const std::atomic<bool>& stop_;
    std::unique_ptr<char[]> block_;
    std::unique_ptr<char[]> tails_;
};
