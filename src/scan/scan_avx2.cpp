// The AVX2 kernel: the SSE2 kernel's searches on 32-byte vectors, compiled
// for AVX2 function by function, so that the rest of the program still runs
// on any x86-64 CPU. Chosen at run time (kernels_x86.cpp). Never reads
// outside [begin, end).
#include <cstdint>

#include <immintrin.h>

#include "scan/scan_kernel.h"

#define AVX2_FUNCTION __attribute__((target("avx2")))

namespace {

constexpr std::ptrdiff_t VECTOR_BYTES = 32;
constexpr std::ptrdiff_t ROUND_BYTES = 4 * VECTOR_BYTES;  // 128 bytes a round

AVX2_FUNCTION inline __m256i Load(const char* at)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

AVX2_FUNCTION inline __m256i AlignedLoad(const char* at)
{
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(at));
}

AVX2_FUNCTION inline unsigned Mask(__m256i hits)
{
    return static_cast<unsigned>(_mm256_movemask_epi8(hits));
}

AVX2_FUNCTION inline unsigned Matches(const char* at, __m256i byte)
{
    return Mask(_mm256_cmpeq_epi8(Load(at), byte));
}

// Rounds of 128 bytes test the rarer byte alone, as memchr does, and look
// at the second byte only in a round where the first occurs: for a rare
// first byte that halves the loads of a test of both.
AVX2_FUNCTION const char* FindCandidateAvx2(const NeedleFilter& filter, const char* begin, const char* end)
{
    const __m256i first = _mm256_set1_epi8(static_cast<char>(filter.first_byte));
    const __m256i second = _mm256_set1_epi8(static_cast<char>(filter.second_byte));
    const std::size_t a = filter.first_offset;
    const std::size_t b = filter.second_offset;
    // A load at p + offset of 32 bytes stays inside when p + 32 + length - 1 <= end.
    const char* last = end - filter.length;  // the last place an occurrence can start
    const char* position = begin;
    if (last - position >= ROUND_BYTES - 1) {
        // One unaligned vector, then rounds whose loads of the first byte are
        // aligned: an unaligned load that spans two cache lines costs two.
        const unsigned mask = Matches(position + a, first) & Matches(position + b, second);
        if (mask != 0)
            return position + __builtin_ctz(mask);
        position += VECTOR_BYTES - (reinterpret_cast<std::uintptr_t>(position + a) & (VECTOR_BYTES - 1));
    }
    while (last - position >= ROUND_BYTES - 1) {
        const __m256i hits0 = _mm256_cmpeq_epi8(AlignedLoad(position + a), first);
        const __m256i hits1 = _mm256_cmpeq_epi8(AlignedLoad(position + a + VECTOR_BYTES), first);
        const __m256i hits2 = _mm256_cmpeq_epi8(AlignedLoad(position + a + 2 * VECTOR_BYTES), first);
        const __m256i hits3 = _mm256_cmpeq_epi8(AlignedLoad(position + a + 3 * VECTOR_BYTES), first);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(hits0, hits1), _mm256_or_si256(hits2, hits3));
        if (Mask(any) != 0) {
            const unsigned long long low =
                (Mask(hits0) & Matches(position + b, second)) |
                static_cast<unsigned long long>(Mask(hits1) & Matches(position + b + VECTOR_BYTES, second)) << 32;
            if (low != 0)
                return position + __builtin_ctzll(low);
            const unsigned long long high =
                (Mask(hits2) & Matches(position + b + 2 * VECTOR_BYTES, second)) |
                static_cast<unsigned long long>(Mask(hits3) & Matches(position + b + 3 * VECTOR_BYTES, second))
                    << 32;
            if (high != 0)
                return position + 2 * VECTOR_BYTES + __builtin_ctzll(high);
        }
        position += ROUND_BYTES;
    }
    while (last - position >= VECTOR_BYTES - 1) {
        const unsigned mask = Matches(position + a, first) & Matches(position + b, second);
        if (mask != 0)
            return position + __builtin_ctz(mask);
        position += VECTOR_BYTES;
    }
    for (; position <= last; ++position)
        if (static_cast<unsigned char>(position[a]) == filter.first_byte &&
            static_cast<unsigned char>(position[b]) == filter.second_byte)
            return position;
    return nullptr;
}

AVX2_FUNCTION inline unsigned BreakMask(const char* at)
{
    const __m256i bytes = Load(at);
    return Mask(_mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\n')),
                                _mm256_cmpeq_epi8(bytes, _mm256_setzero_si256())));
}

AVX2_FUNCTION inline unsigned LineFeedMask(const char* at)
{
    return Mask(_mm256_cmpeq_epi8(Load(at), _mm256_set1_epi8('\n')));
}

AVX2_FUNCTION const char* FindBreakAvx2(const char* begin, const char* end)
{
    const char* position = begin;
    while (end - position >= VECTOR_BYTES) {
        const unsigned mask = BreakMask(position);
        if (mask != 0)
            return position + __builtin_ctz(mask);
        position += VECTOR_BYTES;
    }
    for (; position < end; ++position)
        if (*position == '\n' || *position == '\0')
            return position;
    return nullptr;
}

template <unsigned (*Mask)(const char*)>
AVX2_FUNCTION const char* FindLast(const char* begin, const char* end, bool with_nul)
{
    const char* position = end;
    while (position - begin >= VECTOR_BYTES) {
        position -= VECTOR_BYTES;
        const unsigned mask = Mask(position);
        if (mask != 0)
            return position + (31 - __builtin_clz(mask));
    }
    while (position > begin) {
        --position;
        if (*position == '\n' || (with_nul && *position == '\0'))
            return position;
    }
    return nullptr;
}

AVX2_FUNCTION const char* FindLastBreakAvx2(const char* begin, const char* end)
{
    return FindLast<BreakMask>(begin, end, true);
}

AVX2_FUNCTION const char* FindLastLineFeedAvx2(const char* begin, const char* end)
{
    return FindLast<LineFeedMask>(begin, end, false);
}

}  // namespace

extern const ScanKernel AVX2_SCAN_KERNEL;
const ScanKernel AVX2_SCAN_KERNEL = {
    "avx2",
    FindCandidateAvx2,
    FindBreakAvx2,
    FindLastBreakAvx2,
    FindLastLineFeedAvx2,
};
