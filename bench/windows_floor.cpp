// The read floor of the Windows bench section, run under Wine beside
// pluck.exe: a file read with ReadFile in 256 KiB blocks (or through mapped
// views) and searched with SSE2 for a byte it does not hold, so that every
// byte is looked at once. What pluck.exe does beyond it is its own cost.
//
//   windows_floor read FILE   ReadFile, 256 KiB blocks, one static buffer
//   windows_floor map FILE    CreateFileMappingW and MapViewOfFile, 8 MiB views
//
// Exits 0 when the file was read to its end without the byte, 1 otherwise
// (so that a floor that read nothing cannot pass for a fast one), 2 on bad
// arguments.
#include <cstddef>
#include <cstdint>
#include <cwchar>

#include <emmintrin.h>
#include <windows.h>

namespace {

constexpr DWORD READ_BLOCK_BYTES = 256 * 1024;          // as pluck.exe reads
constexpr std::uint64_t VIEW_BYTES = 8 * 1024 * 1024;   // a multiple of the 64 KiB granularity
constexpr unsigned char ABSENT_BYTE = 0xff;             // the corpus is ASCII

alignas(4096) char read_buffer[READ_BLOCK_BYTES];  // on a page: reads land at their file position's offset in it

// True when [data, data + length) holds `byte`. Four vectors a round, as a
// memchr does; the tail byte by byte.
bool HoldsByte(const char* data, std::size_t length, unsigned char byte)
{
    const __m128i wanted = _mm_set1_epi8(static_cast<char>(byte));
    std::size_t at = 0;
    for (; at + 64 <= length; at += 64) {
        const auto* vectors = reinterpret_cast<const __m128i*>(data + at);
        __m128i any = _mm_cmpeq_epi8(_mm_loadu_si128(vectors), wanted);
        any = _mm_or_si128(any, _mm_cmpeq_epi8(_mm_loadu_si128(vectors + 1), wanted));
        any = _mm_or_si128(any, _mm_cmpeq_epi8(_mm_loadu_si128(vectors + 2), wanted));
        any = _mm_or_si128(any, _mm_cmpeq_epi8(_mm_loadu_si128(vectors + 3), wanted));
        if (_mm_movemask_epi8(any) != 0)
            return true;
    }
    for (; at < length; ++at)
        if (static_cast<unsigned char>(data[at]) == byte)
            return true;
    return false;
}

int ReadWhole(HANDLE file)
{
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, read_buffer, READ_BLOCK_BYTES, &got, nullptr))
            return 1;
        if (got == 0)
            return 0;
        if (HoldsByte(read_buffer, got, ABSENT_BYTE))
            return 1;
    }
}

int MapWhole(HANDLE file)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size))
        return 1;
    if (size.QuadPart == 0)
        return 0;
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr)
        return 1;
    int status = 0;
    const auto total = static_cast<std::uint64_t>(size.QuadPart);
    for (std::uint64_t offset = 0; offset < total && status == 0; offset += VIEW_BYTES) {
        const std::uint64_t length = total - offset < VIEW_BYTES ? total - offset : VIEW_BYTES;
        const void* view = MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(offset >> 32),
                                         static_cast<DWORD>(offset), static_cast<SIZE_T>(length));
        if (view == nullptr) {
            status = 1;
            break;
        }
        if (HoldsByte(static_cast<const char*>(view), static_cast<std::size_t>(length), ABSENT_BYTE))
            status = 1;
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    return status;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3)
        return 2;
    const bool map = std::wcscmp(argv[1], L"map") == 0;
    if (!map && std::wcscmp(argv[1], L"read") != 0)
        return 2;
    HANDLE file = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    const int status = map ? MapWhole(file) : ReadWhole(file);
    CloseHandle(file);
    return status;
}
