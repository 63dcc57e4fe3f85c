// A reader's scan of the entries it reads ahead of the walk
// (entry_prefetch.h, ScanAhead): the whole entry from the one descriptor
// the reader opened, its tails held in the entry's slot for the walk's
// thread to write at the entry's turn, or, past the slot, streamed to it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include <sys/types.h>

#include "posix/reading/block_reader.h"
#include "posix/read_ahead/read_ahead.h"
#include "output/tail_stream.h"

class ReaderScan {
public:
    // nullptr where its buffers cannot be had: the reader then only reads.
    // Once `stop` is set (the walk ends), a file being read is given up.
    // It reads through `reader` (the caller's, which outlives it).
    static std::unique_ptr<ReaderScan> Make(const ScanAhead& plan, const std::atomic<bool>& stop, BlockReader& reader);
    ~ReaderScan();
    ReaderScan(const ReaderScan&) = delete;
    ReaderScan& operator=(const ReaderScan&) = delete;

    // The slot's buffer holds the whole entry, its end proven: scans those
    // `*length` bytes. True with the buffer then holding the entry's tails
    // and `*length` their size; false, the buffer as it was, where the
    // tails do not fit.
    bool ScanSlot(char* buffer, std::size_t* length);

    // How an entry whose tails pass the slot may go on: streamed to the
    // walk (output/tail_stream.h) rather than given back.
    using Streaming = StreamStart;

    enum class Read {
        Whole,     // the tails in the slot's buffer, `*length` their size
        Streamed,  // published as streaming, and streamed to its end
        GivenBack, // a read failed, the tails do not fit or the walk ends:
                   // nothing of it is kept
    };

    // Reads the open regular file `descriptor`, `size` bytes by fstat, from
    // its position to the read that returns 0, a block at a time, and scans
    // it, its tails held in the slot's `buffer`. With `streaming`, tails
    // that pass the slot are streamed: a read that then fails ends the
    // entry, as it ends the walk's own reading. With `not_in_memory`: given
    // back too, and `*not_in_memory` set, where a read would wait for the
    // disk (RWF_NOWAIT, on file systems that can tell).
    Read ReadAndScan(int descriptor, off_t size, char* buffer, std::size_t* length, bool* not_in_memory = nullptr,
                     const Streaming* streaming = nullptr);

private:
    ReaderScan(const ScanAhead& plan, const std::atomic<bool>& stop, BlockReader& reader);

    const ScanAhead& plan_;
    const std::atomic<bool>& stop_;
    BlockReader& reader_;
    std::unique_ptr<char[]> tails_;
};
