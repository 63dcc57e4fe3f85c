// The walk's side of the hand-off, on every platform: entries are taken in
// order, each at most once; taking one gives back every earlier one still
// taken; an entry a reader could not hand over whole (Deferred) comes back
// to the walk, which opens it at its turn and reads it from its first
// byte. The platform's `Ahead` says how an entry is waited for and given
// back:
//   bool AwaitEntry(std::size_t index);  // false: not read ahead, open it at its turn
//   void FreeSlot(std::size_t index);
//   const ring::Slot& SlotOf(std::size_t index);
#pragma once

#include <cstddef>

#include "ring/slot_ring.h"

namespace ring {

// What the walk is to do with the entry it takes.
enum class Turn {
    Skip,        // out of order, refused: nothing of it is handed over
    FromSlot,    // whole in its slot, its bytes or its tails (Outcome::Scanned), or its
                 // first tails, the rest streamed (Outcome::Streaming)
    OpenAtTurn,  // the walk opens it now (the slot, where there is one, says how)
};

class HandOff {
public:
    explicit HandOff(std::size_t entries = 0) : entries_(entries) {}

    // False for an entry past the end or released already: it cannot be
    // taken, and what the walk has taken stays so.
    bool MayTake(std::size_t index) const { return index < entries_ && index >= released_; }

    // The walk's turn at entry `index` (MayTake): what to do with it, and
    // its slot where it has one (nullptr: open it with no word from a
    // reader).
    template <class Ahead>
    Turn Take(Ahead& ahead, std::size_t index, const Slot** slot)
    {
        *slot = nullptr;
        if (!MayTake(index))
            return Turn::Skip;
        for (; released_ < index; ++released_)
            if (ahead.AwaitEntry(released_))
                ahead.FreeSlot(released_);
        taken_ = index;
        continued_ = false;
        if (!ahead.AwaitEntry(index))
            return Turn::OpenAtTurn;
        *slot = &ahead.SlotOf(index);
        switch ((*slot)->outcome) {
        case Outcome::Refused:
            return Turn::Skip;
        case Outcome::Deferred:
            return Turn::OpenAtTurn;
        case Outcome::WholeInSlot:
        case Outcome::Scanned:
        case Outcome::Streaming:
            break;
        }
        return Turn::FromSlot;
    }

    // True the first time the rest of the entry taken last, `index`, is
    // asked for.
    bool MayContinue(std::size_t index)
    {
        if (index != taken_ || index < released_ || continued_)
            return false;
        continued_ = true;
        return true;
    }

    // True when `index` is the entry taken and not yet released.
    bool IsTaken(std::size_t index) const { return index == taken_ && index == released_; }

    // Gives back entry `index` if it is the one taken (through `ahead`,
    // where the walk reads ahead into slots); true when it was.
    template <class Ahead>
    bool Release(Ahead& ahead, std::size_t index, bool has_slots)
    {
        if (!IsTaken(index))
            return false;
        if (has_slots)
            ahead.FreeSlot(index);
        released_ = index + 1;
        taken_ = NONE;
        return true;
    }

private:
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::size_t entries_;
    std::size_t released_ = 0;  // every entry below it is given back
    std::size_t taken_ = NONE;  // the entry taken, if any
    bool continued_ = false;    // the rest of it was asked for
};

}  // namespace ring
