// The SSE2 kernel: the x86-64 baseline, so every x86-64 CPU runs it. Each
// search looks at 64 bytes a round
// and finishes the last few bytes one at a time; it never reads outside
// [begin, end).
#include <cstdint>

#include <emmintrin.h>

#include "scan/scan_kernel.h"

namespace {

constexpr std::ptrdiff_t VECTOR_BYTES = 16;
constexpr std::ptrdiff_t ROUND_BYTES = 4 * VECTOR_BYTES;  // 64 bytes: one cache line a round

__m128i Load(const char* at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

__m128i AlignedLoad(const char* at)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(at));
}

int CountTrailingZeros(unsigned mask)
{
    return __builtin_ctz(mask);
}

int HighestBit(unsigned mask)
{
    return 31 - __builtin_clz(mask);
}

unsigned Matches(const char* at, __m128i byte)
{
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(Load(at), byte)));
}

// Rounds of 64 bytes test the rarer byte alone, as memchr does, and look at
// the second byte only in a round where the first occurs: for a rare first
// byte that halves the loads of a test of both.
const char* FindCandidateSse2(const NeedleFilter& filter, const char* begin, const char* end)
{
    const __m128i first = _mm_set1_epi8(static_cast<char>(filter.first_byte));
    const __m128i second = _mm_set1_epi8(static_cast<char>(filter.second_byte));
    const std::size_t a = filter.first_offset;
    const std::size_t b = filter.second_offset;
    // A load at p + offset of 16 bytes stays inside when p + 16 + length - 1 <= end.
    const char* last = end - filter.length;  // the last place an occurrence can start
    const char* position = begin;
    if (last - position >= ROUND_BYTES - 1) {
        // One unaligned vector, then rounds whose loads of the first byte are
        // aligned: an unaligned load that spans two cache lines costs two.
        const unsigned mask = Matches(position + a, first) & Matches(position + b, second);
        if (mask != 0)
            return position + CountTrailingZeros(mask);
        position += VECTOR_BYTES - (reinterpret_cast<std::uintptr_t>(position + a) & (VECTOR_BYTES - 1));
    }
    while (last - position >= ROUND_BYTES - 1) {
        const __m128i hits0 = _mm_cmpeq_epi8(AlignedLoad(position + a), first);
        const __m128i hits1 = _mm_cmpeq_epi8(AlignedLoad(position + a + VECTOR_BYTES), first);
        const __m128i hits2 = _mm_cmpeq_epi8(AlignedLoad(position + a + 2 * VECTOR_BYTES), first);
        const __m128i hits3 = _mm_cmpeq_epi8(AlignedLoad(position + a + 3 * VECTOR_BYTES), first);
        const __m128i any = _mm_or_si128(_mm_or_si128(hits0, hits1), _mm_or_si128(hits2, hits3));
        if (_mm_movemask_epi8(any) != 0) {
            const unsigned long long mask =
                (static_cast<unsigned>(_mm_movemask_epi8(hits0)) & Matches(position + b, second)) |
                (static_cast<unsigned>(_mm_movemask_epi8(hits1)) & Matches(position + b + VECTOR_BYTES, second))
                    << 16 |
                static_cast<unsigned long long>(static_cast<unsigned>(_mm_movemask_epi8(hits2)) &
                                                Matches(position + b + 2 * VECTOR_BYTES, second))
                    << 32 |
                static_cast<unsigned long long>(static_cast<unsigned>(_mm_movemask_epi8(hits3)) &
                                                Matches(position + b + 3 * VECTOR_BYTES, second))
                    << 48;
            if (mask != 0)
                return position + __builtin_ctzll(mask);
        }
        position += ROUND_BYTES;
    }
    while (last - position >= VECTOR_BYTES - 1) {
        const unsigned mask = Matches(position + a, first) & Matches(position + b, second);
        if (mask != 0)
            return position + CountTrailingZeros(mask);
        position += VECTOR_BYTES;
    }
    for (; position <= last; ++position)
        if (static_cast<unsigned char>(position[a]) == filter.first_byte &&
            static_cast<unsigned char>(position[b]) == filter.second_byte)
            return position;
    return nullptr;
}

unsigned BreakMask(const char* at)
{
    const __m128i bytes = Load(at);
    const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')),
                                      _mm_cmpeq_epi8(bytes, _mm_setzero_si128()));
    return static_cast<unsigned>(_mm_movemask_epi8(hits));
}

unsigned LineFeedMask(const char* at)
{
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(Load(at), _mm_set1_epi8('\n'))));
}

const char* FindBreakSse2(const char* begin, const char* end)
{
    const char* position = begin;
    while (end - position >= VECTOR_BYTES) {
        const unsigned mask = BreakMask(position);
        if (mask != 0)
            return position + CountTrailingZeros(mask);
        position += VECTOR_BYTES;
    }
    for (; position < end; ++position)
        if (*position == '\n' || *position == '\0')
            return position;
    return nullptr;
}

template <unsigned (*Mask)(const char*)>
const char* FindLast(const char* begin, const char* end, bool with_nul)
{
    const char* position = end;
    while (position - begin >= VECTOR_BYTES) {
        position -= VECTOR_BYTES;
        const unsigned mask = Mask(position);
        if (mask != 0)
            return position + HighestBit(mask);
    }
    while (position > begin) {
        --position;
        if (*position == '\n' || (with_nul && *position == '\0'))
            return position;
    }
    return nullptr;
}

const char* FindLastBreakSse2(const char* begin, const char* end)
{
    return FindLast<BreakMask>(begin, end, true);
}

const char* FindLastLineFeedSse2(const char* begin, const char* end)
{
    return FindLast<LineFeedMask>(begin, end, false);
}

}  // namespace

extern const ScanKernel SSE2_SCAN_KERNEL;
const ScanKernel SSE2_SCAN_KERNEL = {
    "sse2",
    FindCandidateSse2,
    FindBreakSse2,
    FindLastBreakSse2,
    FindLastLineFeedSse2,
};
