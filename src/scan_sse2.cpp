// The SSE2 kernel (the x86-64 baseline, so no run-time test is needed) and
// the kernel list of an x86-64 build. Each search looks at 64 bytes a round
// and finishes the last few bytes one at a time; it never reads outside
// [begin, end).
#include <emmintrin.h>

#include "scan_kernel.h"

namespace {

constexpr std::ptrdiff_t VECTOR_BYTES = 16;
constexpr std::ptrdiff_t ROUND_BYTES = 4 * VECTOR_BYTES;  // 64 bytes: one cache line a round

__m128i Load(const char* at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

int CountTrailingZeros(unsigned mask)
{
    return __builtin_ctz(mask);
}

int HighestBit(unsigned mask)
{
    return 31 - __builtin_clz(mask);
}

unsigned PairMask(const char* at, std::size_t first_offset, std::size_t second_offset, __m128i first,
                  __m128i second)
{
    const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(Load(at + first_offset), first),
                                       _mm_cmpeq_epi8(Load(at + second_offset), second));
    return static_cast<unsigned>(_mm_movemask_epi8(both));
}

// Every candidate of a round comes from one of the loads at the two offsets,
// so a round touches 2 * 64 bytes and tests one combined mask.
const char* FindCandidateSse2(const NeedleFilter& filter, const char* begin, const char* end)
{
    const __m128i first = _mm_set1_epi8(static_cast<char>(filter.first_byte));
    const __m128i second = _mm_set1_epi8(static_cast<char>(filter.second_byte));
    const std::size_t a = filter.first_offset;
    const std::size_t b = filter.second_offset;
    // A load at p + offset of 16 bytes stays inside when p + 16 + length - 1 <= end.
    const char* last = end - filter.length;  // the last place an occurrence can start
    const char* position = begin;
    while (last - position >= ROUND_BYTES - 1) {
        const unsigned m0 = PairMask(position, a, b, first, second);
        const unsigned m1 = PairMask(position + VECTOR_BYTES, a, b, first, second);
        const unsigned m2 = PairMask(position + 2 * VECTOR_BYTES, a, b, first, second);
        const unsigned m3 = PairMask(position + 3 * VECTOR_BYTES, a, b, first, second);
        if ((m0 | m1 | m2 | m3) != 0) {
            const unsigned long long mask = m0 | (m1 << 16) | (static_cast<unsigned long long>(m2) << 32) |
                                            (static_cast<unsigned long long>(m3) << 48);
            return position + __builtin_ctzll(mask);
        }
        position += ROUND_BYTES;
    }
    while (last - position >= VECTOR_BYTES - 1) {
        const unsigned mask = PairMask(position, a, b, first, second);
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

const ScanKernel SSE2_SCAN_KERNEL = {
    "sse2",
    FindCandidateSse2,
    FindBreakSse2,
    FindLastBreakSse2,
    FindLastLineFeedSse2,
};

std::span<const ScanKernel* const> ScanKernels()
{
    static const ScanKernel* const kernels[] = {&SSE2_SCAN_KERNEL, &SCALAR_SCAN_KERNEL};
    return kernels;
}
