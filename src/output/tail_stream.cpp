/*
 * Moves tails from a scanning thread to the writing thread through two buffers that swap roles
 * under one mutex. Write fills the active half without the lock; when that half refuses a tail,
 * HandOver waits for handed_ to be -1, records the full half there and switches to the other. Next
 * gives that half out and frees it only on its following call, so the caller goes on until it
 * returns false or calls Abandon. SlotThenStream puts a fixed slot in front and starts the stream
 * at the first tail the slot refuses.
 */
#include "output/tail_stream.h"

#include <new>

bool TailStream::Allocate()
{
    if (owned_ == nullptr) {
        owned_.reset(new (std::nothrow) char[2 * HALF_BYTES]);
        if (owned_ != nullptr)
            Use(owned_.get(), HALF_BYTES);
    }
    return owned_ != nullptr;
}

void TailStream::Use(char* bytes, std::size_t half_bytes)
{
    bytes_ = bytes;
    half_bytes_ = half_bytes;
}

void TailStream::Begin(std::size_t index, bool apart)
{
    const std::lock_guard<std::mutex> hold(lock_);
    half_[0] = HeldTails(bytes_, half_bytes_, apart);
    half_[1] = HeldTails(bytes_ + half_bytes_, half_bytes_, apart);
    active_ = 0;
    handed_ = -1;
    writing_ = false;
    last_waits_ = false;
    index_ = index;
    finished_ = false;
    written_ = false;
    abandoned_ = false;
}

bool TailStream::HandOver(std::unique_lock<std::mutex>& hold)
{
    reader_wake_.Wait(hold, [&] { return Ends() || handed_ < 0; });
    if (Ends())
        return false;
    // With active_ 0 and handed_ -1, this leaves handed_ 0 and active_ 1. Half 1 may still count
    // the bytes of its last round, so it is cleared before refilling; the walk no longer reads it,
    // since nothing was handed.
    handed_ = active_;
    active_ = 1 - active_;
    half_[active_].Clear();
    walk_wake_.Notify();
    return true;
}

bool TailStream::Write(const char* bytes, std::size_t length)
{
    if (half_[active_].Write(bytes, length))
        return true;
    {
        std::unique_lock<std::mutex> hold(lock_);
        if (!HandOver(hold))
            return false;
    }
    return half_[active_].Write(bytes, length);  // a tail of at most a piece fits an empty half
}

void TailStream::End()
{
    const std::lock_guard<std::mutex> hold(lock_);
    if (half_[active_].Used() > 0) {
        if (handed_ < 0) {
            handed_ = active_;
            active_ = 1 - active_;
        } else {
            last_waits_ = true;  // handed over by Next once the walk has written the other
        }
    }
    finished_ = true;
    walk_wake_.Notify();
}

void TailStream::AwaitWritten()
{
    std::unique_lock<std::mutex> hold(lock_);
    reader_wake_.Wait(hold, [&] { return Ends() || written_; });
}

void TailStream::Stop()
{
    const std::lock_guard<std::mutex> hold(lock_);
    stopped_ = true;
    reader_wake_.Notify();
    walk_wake_.Notify();
}

bool TailStream::Next(std::size_t index, const char** data, std::size_t* length)
{
    std::unique_lock<std::mutex> hold(lock_);
    if (index != index_ || written_ || abandoned_)
        return false;
    if (writing_) {
        handed_ = -1;
        writing_ = false;
        if (last_waits_) {
            handed_ = active_;
            last_waits_ = false;
        }
        reader_wake_.Notify();
    }
    walk_wake_.Wait(hold, [&] { return handed_ >= 0 || finished_ || stopped_; });
    // Tested before the end flags, so a half left by End still goes out once finished_ or stopped_
    // is set.
    if (handed_ >= 0) {
        writing_ = true;
        *data = half_[handed_].Bytes();
        *length = half_[handed_].Used();
        return true;
    }
    written_ = true;  // finished, or stopped: nothing more comes
    reader_wake_.Notify();
    return false;
}

void TailStream::Abandon(std::size_t index)
{
    const std::lock_guard<std::mutex> hold(lock_);
    if (index != index_ || written_)
        return;
    abandoned_ = true;
    reader_wake_.Notify();
}

bool SlotThenStream::Write(const char* bytes, std::size_t length)
{
    if (!begun_) {
        if (slot_.Write(bytes, length))
            return true;
        if (start_ == nullptr || !start_->stream->Allocate())
            return false;  // given back
        start_->stream->AwaitWritten();  // its last entry, where the scan only ended it
        start_->stream->Begin(start_->index, apart_);
        // Published only after Begin: a Next for this entry that came earlier would find the old
        // index_ and return false, as if no tails were left.
        start_->publish(start_->context, slot_.Used());
        begun_ = true;
    }
    return start_->stream->Write(bytes, length);
}

