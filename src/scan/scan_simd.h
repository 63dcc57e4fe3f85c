// The SIMD kernel, written once over the width of a vector. A kernel's file
// defines SIMD_FUNCTION (the attribute that compiles a function for its
// CPU, or nothing for the baseline) and a vector-traits struct, includes
// this header, and makes its kernel with MakeSimdKernel<Traits>.
//
// Traits:
//   using Vector;
//   static constexpr std::ptrdiff_t BYTES;      // a power of two, at most 64
//   static constexpr unsigned BITS_PER_BYTE;    // stride of Mask's bits: 1, or 4 (NEON)
//   Vector Load(const char*); Vector LoadAligned(const char*);  // the latter at a multiple of BYTES
//   Vector Splat(unsigned char); Vector Equal(Vector, Vector);
//   Vector Or(Vector, Vector); Vector And(Vector, Vector);
//   std::uint64_t Mask(Vector);  // for each all-ones byte i, bit BITS_PER_BYTE * i (and no other bits)
//
// Everything here has internal linkage, so that code compiled for one CPU
// is never shared with another kernel's file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scan/scan_kernel.h"

#ifndef SIMD_FUNCTION
#error "define SIMD_FUNCTION before including scan/scan_simd.h"
#endif

namespace {

// The verification of one search call's candidates, and its account.
struct CandidateVerifier {
    const NeedleFilter& filter;
    const char* begin;
    VerifyCredit& credit;
    std::uint64_t spent = 0;       // on failed candidates in this call
    const char* found = nullptr;

    // Verifies the candidates at base + i for the set bits of `mask` (bit
    // bits_per_byte * i for place i, at least one set), lowest first. True
    // when the search is over: `found` is set, or the credit ran out.
    template <unsigned BITS_PER_BYTE>
    [[gnu::always_inline]] bool Verify(const char* base, std::uint64_t mask)
    {
        do {
            const char* candidate = base + static_cast<unsigned>(__builtin_ctzll(mask)) / BITS_PER_BYTE;
            if (CandidateHoldsNeedle(filter, candidate)) {
                found = candidate;
                return true;
            }
            spent += FailedCandidateCost(filter, candidate);
            if (spent > credit.bytes + VERIFY_BYTES_PER_SEARCHED_BYTE * static_cast<std::uint64_t>(candidate - begin)) {
                credit.gave_up_at = candidate;
                return true;
            }
            mask &= mask - 1;
        } while (mask != 0);
        return false;
    }

    // The search's result; settles the credit for the bytes searched.
    const char* Finish(const char* end)
    {
        if (credit.gave_up_at == nullptr) {
            const char* stop = found != nullptr ? found : end;
            credit.bytes += VERIFY_BYTES_PER_SEARCHED_BYTE * static_cast<std::uint64_t>(stop - begin) - spent;
        }
        return found;
    }
};

// Places p in [at, at + BYTES) with both filter bytes, as a mask.
template <class T>
SIMD_FUNCTION inline std::uint64_t CandidateMask(const char* at, std::size_t first_offset, std::size_t second_offset,
                                                 typename T::Vector first, typename T::Vector second)
{
    return T::Mask(T::And(T::Equal(T::Load(at + first_offset), first), T::Equal(T::Load(at + second_offset), second)));
}

// The bits of Mask for places [0, count), count <= BYTES.
template <class T>
inline std::uint64_t PlacesBelow(std::ptrdiff_t count)
{
    const auto bits = static_cast<unsigned>(count) * T::BITS_PER_BYTE;
    return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

// Verifies the candidates of the four vectors of a round from `position`,
// in order; true when the search is over (see CandidateVerifier::Verify).
template <class T>
SIMD_FUNCTION inline bool VerifyRound(CandidateVerifier& verifier, const char* position, std::size_t first_offset,
                                      std::size_t second_offset, typename T::Vector first, typename T::Vector second)
{
    for (int index = 0; index < 4; ++index) {
        const char* base = position + index * T::BYTES;
        const std::uint64_t mask = CandidateMask<T>(base, first_offset, second_offset, first, second);
        if (mask != 0 && verifier.template Verify<T::BITS_PER_BYTE>(base, mask))
            return true;
    }
    return false;
}

// find_occurrence. Rounds of four vectors test both filter bytes; or, when
// the first is rare, the first alone, as memchr does, and the second only in
// a round where the first occurs, which halves the loads. A vector with
// candidates has them all verified in place, lowest first.
// O(end - begin), plus the verified bytes, which the credit bounds.
template <class T>
SIMD_FUNCTION const char* FindOccurrenceSimd(const NeedleFilter& filter, const char* begin, const char* end,
                                             VerifyCredit& credit)
{
    using Vector = typename T::Vector;
    constexpr std::ptrdiff_t VECTOR_BYTES = T::BYTES;
    constexpr std::ptrdiff_t ROUND_BYTES = 4 * VECTOR_BYTES;
    const Vector first = T::Splat(filter.first_byte);
    const Vector second = T::Splat(filter.second_byte);
    const std::size_t a = filter.first_offset;
    const std::size_t b = filter.second_offset;
    CandidateVerifier verifier{filter, begin, credit};
    // A load at p + offset stays inside while p + BYTES - 1 <= last.
    const char* const last = end - filter.length;  // the last place an occurrence can start
    const char* position = begin;
    if (last - position >= ROUND_BYTES - 1) {
        // One unaligned vector, up to where the loads of the first byte are
        // aligned: an unaligned load that spans two cache lines costs two.
        const auto misalignment = static_cast<std::ptrdiff_t>(reinterpret_cast<std::uintptr_t>(position + a) &
                                                              (VECTOR_BYTES - 1));
        const std::ptrdiff_t advance = VECTOR_BYTES - misalignment;
        const std::uint64_t mask = CandidateMask<T>(position, a, b, first, second) & PlacesBelow<T>(advance);
        if (mask != 0 && verifier.template Verify<T::BITS_PER_BYTE>(position, mask))
            return verifier.Finish(end);
        position += advance;
    }
    // A round's vectors are not kept for the rare round with candidates:
    // that round loads them again, rather than every round storing them.
    while (!filter.first_is_rare && last - position >= ROUND_BYTES - 1) {
        Vector any = T::And(T::Equal(T::LoadAligned(position + a), first), T::Equal(T::Load(position + b), second));
        for (int index = 1; index < 4; ++index)
            any = T::Or(any, T::And(T::Equal(T::LoadAligned(position + a + index * VECTOR_BYTES), first),
                                    T::Equal(T::Load(position + b + index * VECTOR_BYTES), second)));
        if (T::Mask(any) != 0 && VerifyRound<T>(verifier, position, a, b, first, second))
            return verifier.Finish(end);
        position += ROUND_BYTES;
    }
    while (last - position >= ROUND_BYTES - 1) {
        Vector any = T::Equal(T::LoadAligned(position + a), first);
        for (int index = 1; index < 4; ++index)
            any = T::Or(any, T::Equal(T::LoadAligned(position + a + index * VECTOR_BYTES), first));
        if (T::Mask(any) != 0 && VerifyRound<T>(verifier, position, a, b, first, second))
            return verifier.Finish(end);
        position += ROUND_BYTES;
    }
    while (last - position >= VECTOR_BYTES - 1) {
        const std::uint64_t mask = CandidateMask<T>(position, a, b, first, second);
        if (mask != 0 && verifier.template Verify<T::BITS_PER_BYTE>(position, mask))
            return verifier.Finish(end);
        position += VECTOR_BYTES;
    }
    if (position <= last) {
        if (last - begin >= VECTOR_BYTES - 1) {
            // One vector ending at the last place, without the places done.
            const char* from = last - (VECTOR_BYTES - 1);
            const std::uint64_t mask =
                CandidateMask<T>(from, a, b, first, second) & ~PlacesBelow<T>(position - from);
            if (mask != 0 && verifier.template Verify<T::BITS_PER_BYTE>(from, mask))
                return verifier.Finish(end);
        } else {
            for (; position <= last; ++position)
                if (static_cast<unsigned char>(position[a]) == filter.first_byte &&
                    static_cast<unsigned char>(position[b]) == filter.second_byte &&
                    verifier.Verify<1>(position, 1))
                    return verifier.Finish(end);
        }
    }
    return verifier.Finish(end);
}

template <class T, bool WITH_NUL>
SIMD_FUNCTION inline std::uint64_t BreakMask(const char* at)
{
    const typename T::Vector bytes = T::Load(at);
    const typename T::Vector line_feeds = T::Equal(bytes, T::Splat('\n'));
    if constexpr (WITH_NUL)
        return T::Mask(T::Or(line_feeds, T::Equal(bytes, T::Splat(0))));
    else
        return T::Mask(line_feeds);
}

template <class T, bool WITH_NUL>
SIMD_FUNCTION const char* FindFirstSimd(const char* begin, const char* end)
{
    const char* position = begin;
    while (end - position >= T::BYTES) {
        const std::uint64_t mask = BreakMask<T, WITH_NUL>(position);
        if (mask != 0)
            return position + static_cast<unsigned>(__builtin_ctzll(mask)) / T::BITS_PER_BYTE;
        position += T::BYTES;
    }
    for (; position < end; ++position)
        if (*position == '\n' || (WITH_NUL && *position == '\0'))
            return position;
    return nullptr;
}

template <class T, bool WITH_NUL>
SIMD_FUNCTION const char* FindLastSimd(const char* begin, const char* end)
{
    const char* position = end;
    while (position - begin >= T::BYTES) {
        position -= T::BYTES;
        const std::uint64_t mask = BreakMask<T, WITH_NUL>(position);
        if (mask != 0)
            return position + static_cast<unsigned>(63 - __builtin_clzll(mask)) / T::BITS_PER_BYTE;
    }
    while (position > begin) {
        --position;
        if (*position == '\n' || (WITH_NUL && *position == '\0'))
            return position;
    }
    return nullptr;
}

template <class T>
constexpr ScanKernel MakeSimdKernel(const char* name)
{
    return {name, FindOccurrenceSimd<T>, FindFirstSimd<T, true>, FindFirstSimd<T, false>, FindLastSimd<T, true>,
            FindLastSimd<T, false>};
}

}  // namespace
