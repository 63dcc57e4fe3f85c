// The text-mode translations, written once over the width of a vector, as
// the scan's kernels are (scan/scan_simd.h): a kernel's file defines
// SIMD_FUNCTION and a vector-traits struct, includes this header, and makes
// its kernel with MakeTextModeKernel<Traits>.
//
// Traits:
//   using Vector;
//   static constexpr std::ptrdiff_t BYTES;   // 16 or 32
//   Vector Load(const char*); void Store(char*, Vector);  // unaligned
//   Vector Splat(char); Vector Equal(Vector, Vector); Vector Or(Vector, Vector);
//   Vector And(Vector, Vector); Vector AndNot(Vector a, Vector b);  // ~a & b
//   std::uint32_t Mask(Vector);  // bit i for each all-ones byte i
//
// Everything here has internal linkage, so that code compiled for one CPU
// is never shared with another kernel's file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "windows/text_mode/text_mode.h"

#ifndef SIMD_FUNCTION
#error "define SIMD_FUNCTION before including windows/text_mode/text_mode_simd.h"
#endif

namespace {

// The places of CR and 26 in the vector, as a mask.
template <class T>
SIMD_FUNCTION inline std::uint32_t SpecialBytes(typename T::Vector bytes)
{
    return T::Mask(T::Or(T::Equal(bytes, T::Splat(CARRIAGE_RETURN)), T::Equal(bytes, T::Splat(END_OF_TEXT))));
}

// Moves from[0, length) down to `to` (to <= from), front to back. Every
// vector is loaded before anything is stored over it: a store lands below
// the next load, and the last vector, which overlaps the one before, is
// loaded first.
template <class T>
SIMD_FUNCTION inline void MoveDown(char* to, const char* from, std::size_t length)
{
    constexpr std::size_t VECTOR_BYTES = T::BYTES;
    if (length >= VECTOR_BYTES) {
        const typename T::Vector last = T::Load(from + length - VECTOR_BYTES);
        for (std::size_t at = 0; at + VECTOR_BYTES < length; at += VECTOR_BYTES)
            T::Store(to + at, T::Load(from + at));
        T::Store(to + length - VECTOR_BYTES, last);
    } else if (length >= 8) {
        std::uint64_t word;
        std::uint64_t last;
        std::memcpy(&last, from + length - 8, 8);
        for (std::size_t at = 0; at + 8 < length; at += 8) {
            std::memcpy(&word, from + at, 8);
            std::memcpy(to + at, &word, 8);
        }
        std::memcpy(to + length - 8, &last, 8);
    } else if (length >= 4) {
        std::uint32_t first;
        std::uint32_t last;
        std::memcpy(&first, from, 4);
        std::memcpy(&last, from + length - 4, 4);
        std::memcpy(to, &first, 4);
        std::memcpy(to + length - 4, &last, 4);
    } else if (length > 0) {
        const char first = from[0];
        const char middle = from[length / 2];
        const char last = from[length - 1];
        to[0] = first;
        to[length / 2] = middle;
        to[length - 1] = last;
    }
}

// The first CR or 26 in [from, end); `end` if none. Rounds of four vectors,
// then one vector at a time, then byte by byte.
template <class T>
SIMD_FUNCTION inline char* FindSpecialByte(char* from, char* end)
{
    using Vector = typename T::Vector;
    constexpr std::ptrdiff_t VECTOR_BYTES = T::BYTES;
    const Vector cr = T::Splat(CARRIAGE_RETURN);
    const Vector eot = T::Splat(END_OF_TEXT);
    while (end - from >= 4 * VECTOR_BYTES) {
        const Vector a = T::Load(from);
        const Vector b = T::Load(from + VECTOR_BYTES);
        const Vector c = T::Load(from + 2 * VECTOR_BYTES);
        const Vector d = T::Load(from + 3 * VECTOR_BYTES);
        const Vector ab = T::Or(T::Or(T::Equal(a, cr), T::Equal(a, eot)), T::Or(T::Equal(b, cr), T::Equal(b, eot)));
        const Vector cd = T::Or(T::Or(T::Equal(c, cr), T::Equal(c, eot)), T::Or(T::Equal(d, cr), T::Equal(d, eot)));
        if (T::Mask(T::Or(ab, cd)) != 0)
            break;
        from += 4 * VECTOR_BYTES;
    }
    while (end - from >= VECTOR_BYTES) {
        const Vector bytes = T::Load(from);
        const std::uint32_t special = T::Mask(T::Or(T::Equal(bytes, cr), T::Equal(bytes, eot)));
        if (special != 0)
            return from + __builtin_ctz(special);
        from += VECTOR_BYTES;
    }
    for (; from < end; ++from)
        if (*from == CARRIAGE_RETURN || *from == END_OF_TEXT)
            return from;
    return end;
}

// translate_read. The bytes between two CRs or 26s are moved down over the
// CRs dropped so far, so nothing moves until the first CR LF, and a block
// without CR and 26 is only searched. While fewer than a vector's bytes
// have been dropped, a whole vector stored at `to` would land on bytes not
// yet read, so each stretch is searched first and moved after; from then
// on every vector is stored as it is searched, wholly below `from`.
// O(length): each byte is searched once and moved at most once.
template <class T>
SIMD_FUNCTION ReadTranslation TranslateReadSimd(char* data, std::size_t length, bool final)
{
    using Vector = typename T::Vector;
    constexpr std::ptrdiff_t VECTOR_BYTES = T::BYTES;
    char* from = data;
    char* to = data;  // never past `from`
    char* const end = data + length;
    for (;;) {
        char* special = nullptr;
        if (from - to >= VECTOR_BYTES) {
            while (end - from >= VECTOR_BYTES) {
                const Vector bytes = T::Load(from);
                const std::uint32_t mask = SpecialBytes<T>(bytes);
                T::Store(to, bytes);  // what lies past a special byte is stored again after it
                if (mask != 0) {
                    const auto at = static_cast<unsigned>(__builtin_ctz(mask));
                    special = from + at;
                    to += at;
                    from = special;
                    break;
                }
                from += VECTOR_BYTES;
                to += VECTOR_BYTES;
            }
        }
        if (special == nullptr) {
            special = FindSpecialByte<T>(from, end);
            if (to != from)
                MoveDown<T>(to, from, static_cast<std::size_t>(special - from));
            to += special - from;
            from = special;
        }
        if (from == end)
            return {static_cast<std::size_t>(to - data), false, false};
        if (*from == END_OF_TEXT)
            return {static_cast<std::size_t>(to - data), true, false};
        // A CR: dropped before a LF, kept before any other byte, and held
        // back when the next byte is not here yet.
        if (from + 1 < end) {
            if (from[1] != LINE_FEED)
                *to++ = CARRIAGE_RETURN;
        } else if (final) {
            *to++ = CARRIAGE_RETURN;
        } else {
            return {static_cast<std::size_t>(to - data), false, true};
        }
        ++from;
    }
}

// Loaded at `rest` (0 < rest < WIDTH): all-ones in the lanes below WIDTH -
// rest, zero from there on.
template <std::size_t WIDTH>
struct KeepLanes {
    alignas(64) char bytes[2 * WIDTH];
};

template <std::size_t WIDTH>
constexpr KeepLanes<WIDTH> MakeKeepLanes()
{
    KeepLanes<WIDTH> lanes{};
    for (std::size_t lane = 0; lane < WIDTH; ++lane)
        lanes.bytes[lane] = -1;
    return lanes;
}

template <std::size_t WIDTH>
inline constexpr KeepLanes<WIDTH> KEEP_LANES = MakeKeepLanes<WIDTH>();

// translate_write. Every vector is stored whole; a LF in it stores the CR
// LF and the next vector is loaded from the byte after the LF. `out` stays
// within 2 * length: it is at most twice as far along as `from`.
// O(length), one pass.
template <class T>
SIMD_FUNCTION std::size_t TranslateWriteSimd(const char* bytes, std::size_t length, char* out)
{
    using Vector = typename T::Vector;
    constexpr std::ptrdiff_t VECTOR_BYTES = T::BYTES;
    const char* from = bytes;
    const char* const end = bytes + length;
    char* to = out;
    const Vector line_feed = T::Splat(LINE_FEED);
    while (end - from >= VECTOR_BYTES) {
        const Vector vector = T::Load(from);
        const std::uint32_t line_feeds = T::Mask(T::Equal(vector, line_feed));
        T::Store(to, vector);
        if (line_feeds == 0) {
            from += VECTOR_BYTES;
            to += VECTOR_BYTES;
            continue;
        }
        const unsigned at = static_cast<unsigned>(__builtin_ctz(line_feeds));
        to += at;
        *to++ = CARRIAGE_RETURN;
        *to++ = LINE_FEED;
        from += at + 1;
    }
    // Less than a vector left, after at least one: the input's last vector
    // is stored to end where the rest goes, its first lanes blended with
    // the bytes already stored there (`to` is at least as far along as
    // `from`, so they lie inside `out`). No byte loop for the end of a tail.
    while (from < end && length >= static_cast<std::size_t>(VECTOR_BYTES)) {
        const auto rest = static_cast<unsigned>(end - from);
        const Vector vector = T::Load(end - VECTOR_BYTES);
        const std::uint32_t line_feeds = T::Mask(T::Equal(vector, line_feed)) >> (VECTOR_BYTES - rest);
        const Vector keep = T::Load(KEEP_LANES<VECTOR_BYTES>.bytes + rest);  // lanes below VECTOR_BYTES - rest
        char* const stored = to - (VECTOR_BYTES - rest);
        T::Store(stored, T::Or(T::And(keep, T::Load(stored)), T::AndNot(keep, vector)));
        if (line_feeds == 0)
            return static_cast<std::size_t>(to + rest - out);
        const unsigned at = static_cast<unsigned>(__builtin_ctz(line_feeds));
        to += at;
        *to++ = CARRIAGE_RETURN;
        *to++ = LINE_FEED;
        from += at + 1;
    }
    for (; from < end; ++from) {
        if (*from == LINE_FEED)
            *to++ = CARRIAGE_RETURN;
        *to++ = *from;
    }
    return static_cast<std::size_t>(to - out);
}

template <class T>
constexpr TextModeKernel MakeTextModeKernel(const char* name)
{
    return {name, TranslateReadSimd<T>, TranslateWriteSimd<T>};
}

}  // namespace
