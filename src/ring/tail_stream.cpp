/*
 * Passes bytes from one scanning thread to one writing thread through two fixed halves. Append
 * fills the active half without the lock and takes it only to swap halves; Next gives back the
 * half it returned before and sleeps until another is ready. Begin resets the state for each entry
 * except the stop, which stays set.
 */
#include "ring/tail_stream.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "output.h"

namespace ring {

bool TailStream::Allocate()
{
    if (bytes_ == nullptr) {
        bytes_.reset(new (std::nothrow) char[2 * HALF_BYTES]);
        if (bytes_ == nullptr)
            return false;
        half_[0] = bytes_.get();
        half_[1] = bytes_.get() + HALF_BYTES;
    }
    return true;
}

void TailStream::Begin(std::size_t index)
{
    const std::lock_guard<std::mutex> hold(lock_);
    used_[0] = used_[1] = 0;
    active_ = 0;
    handed_ = -1;
    writing_ = false;
    index_ = index;
    finished_ = false;
    written_ = false;
    abandoned_ = false;
}

bool TailStream::HandOver(std::unique_lock<std::mutex>& hold)
{
    reader_wake_.wait(hold, [&] { return Ends() || handed_ < 0; });
    if (Ends())
        return false;
    // No half is out at this point, so the other one is free to be emptied and filled.
    handed_ = active_;
    active_ = 1 - active_;
    used_[active_] = 0;
    walk_wake_.notify_one();
    return true;
}

bool TailStream::Append(const char* bytes, std::size_t length, bool apart)
{
    const std::size_t header = apart ? HELD_TAIL_HEADER_BYTES : 0;
    // Without a header, 262,100 bytes used leave room for a tail of 44; one of 45 swaps halves
    // first.
    if (used_[active_] + header + length > HALF_BYTES) {
        std::unique_lock<std::mutex> hold(lock_);
        if (!HandOver(hold))
            return false;
    }
    char* to = half_[active_] + used_[active_];
    if (apart) {
        const auto size = static_cast<std::uint32_t>(length);
        std::memcpy(to, &size, sizeof size);
    }
    std::memcpy(to + header, bytes, length);
    used_[active_] += header + length;
    return true;
}

void TailStream::Finish()
{
    std::unique_lock<std::mutex> hold(lock_);
    if (used_[active_] > 0 && !HandOver(hold))
        return;
    // Set after the last hand-over: Next looks at `handed_` first, so that half still comes out
    // before the end.
    finished_ = true;
    walk_wake_.notify_one();
    reader_wake_.wait(hold, [&] { return Ends() || written_; });
}

void TailStream::Stop()
{
    const std::lock_guard<std::mutex> hold(lock_);
    stopped_ = true;
    reader_wake_.notify_all();
}

bool TailStream::Next(std::size_t index, const char** data, std::size_t* length)
{
    std::unique_lock<std::mutex> hold(lock_);
    if (index != index_ || written_ || abandoned_)
        return false;
    // A half handed over before the walk came has `writing_` false, and must not be dropped
    // unread.
    if (writing_) {
        handed_ = -1;
        writing_ = false;
        reader_wake_.notify_one();
    }
    walk_wake_.wait(hold, [&] { return handed_ >= 0 || finished_ || stopped_; });
    if (handed_ >= 0) {
        writing_ = true;
        *data = half_[handed_];
        *length = used_[handed_];
        return true;
    }
    written_ = true;  // finished, or stopped: nothing more comes
    reader_wake_.notify_one();
    return false;
}

void TailStream::Abandon(std::size_t index)
{
    const std::lock_guard<std::mutex> hold(lock_);
    if (index != index_ || written_)
        return;
    abandoned_ = true;
    reader_wake_.notify_one();
}

}  // namespace ring
