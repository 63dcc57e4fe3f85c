// Standard output for the tails: one fixed buffer, flushed when full, at the
// end of the run, and after every tail when standard output is a terminal.
#pragma once

#include <cstddef>

// Starts a run's output, with an empty buffer and no write failed. Call
// before the first write.
void StartOutput();

// Appends `length` bytes. Returns false once any write has failed; from then
// on nothing more is written.
bool WriteOutput(const char* bytes, std::size_t length);

// Writes out what is buffered, and leaves standard output open. Returns
// false if any write of the run failed. The tool ends with CloseOutput; the
// Windows suite reads what a scan wrote between scans, where closing
// standard output would close the runtime's own stream.
bool FinishOutput();

// Ends the run's output: writes out what is buffered and, when anything was
// written, closes standard output, whose close may be the first to report a
// write that failed (a network file system, a quota). Returns false if any
// write of the run or that close failed. Nothing is written after it.
bool CloseOutput();

// True once a write has failed.
bool OutputFailed();

// Where a scan writes its tails: standard output's buffer, or the held
// buffer of a range of a large file scanned on a thread of its own
// (posix/reading/range_scan.cpp), which the walk's thread writes out in file order.
class TailOutput {
public:
    // Appends one tail. Returns false once nothing more is to be written
    // (a write failed, or the range is given up): the scan then stops.
    virtual bool Write(const char* bytes, std::size_t length) = 0;

    // True when each tail must reach the output as a write of its own (a
    // terminal), so that whoever holds tails for it keeps them apart.
    virtual bool WritesEachTail() const { return false; }

protected:
    ~TailOutput() = default;
};

// Standard output's buffer through WriteOutput, as a TailOutput.
TailOutput& StandardOutput();

// Tails held to be written later by the walk's thread, in one buffer: back
// to back, or, where the output writes each tail apart (a terminal), each
// behind its length (a std::uint32_t, in the machine's order).
inline constexpr std::size_t HELD_TAIL_HEADER_BYTES = 4;

// Writes held tails to `output`: all at once, or each on its own where
// `apart`. Returns false once a write fails.
bool WriteHeldTails(TailOutput& output, const char* held, std::size_t length, bool apart);

// A TailOutput that holds the tails in a buffer of `capacity` bytes, in the
// held form. A tail that does not fit is refused (Write returns false, the
// scan stops) and the buffer is marked overflowed.
class HeldTails final : public TailOutput {
public:
    HeldTails(char* buffer, std::size_t capacity, bool apart) : buffer_(buffer), capacity_(capacity), apart_(apart) {}
    bool Write(const char* bytes, std::size_t length) override;
    // Empties it for the next entry.
    void Clear()
    {
        used_ = 0;
        overflowed_ = false;
    }
    const char* Bytes() const { return buffer_; }
    std::size_t Used() const { return used_; }
    bool Overflowed() const { return overflowed_; }

private:
    char* buffer_;
    std::size_t capacity_;
    bool apart_;
    std::size_t used_ = 0;
    bool overflowed_ = false;
};
