// The `\\?\` form of a long path (long_path.h).
#include "windows/opening/long_path.h"

#include <cwchar>

#include <windows.h>

namespace {

// Where in `storage` the full path is written: `\\?\UNC\` (8 characters)
// then takes the place of a UNC path's leading `\\`, and `\\?\` (4) goes
// before a drive's path once that is moved back by 2.
constexpr std::size_t FULL_PATH_OFFSET = 6;

bool StartsWith(const wchar_t* path, const wchar_t* prefix)
{
    return std::wcsncmp(path, prefix, std::wcslen(prefix)) == 0;
}

}  // namespace

const wchar_t* LongPathForm(const wchar_t* path, wchar_t (&storage)[LONG_PATH_BUFFER_CHARS])
{
    // These go to the file system as they stand: normalised again, they
    // would name something else, or nothing.
    if (StartsWith(path, L"\\\\?\\") || StartsWith(path, L"\\\\.\\") || StartsWith(path, L"\\??\\"))
        return path;
    wchar_t* const full = storage + FULL_PATH_OFFSET;
    constexpr DWORD full_chars = LONG_PATH_BUFFER_CHARS - FULL_PATH_OFFSET;
    // The length without the null, or the size needed with it, or 0.
    const DWORD length = GetFullPathNameW(path, full_chars, full, nullptr);
    if (length == 0 || length >= full_chars)
        return path;
    // Short: as the path stands and in its full form (of which the limit is
    // known to bind the second; a long path that `..` makes short goes in
    // its `\\?\` form all the same, which names what it names).
    if (length < MAX_PATH && std::wcslen(path) < MAX_PATH)
        return path;
    if (full[0] == L'\\' && full[1] == L'\\') {
        if ((full[2] == L'.' || full[2] == L'?') && full[3] == L'\\') {
            // A device path given with `/` (`//./`), normalised already.
            full[2] = L'?';
            return full;
        }
        std::wmemcpy(storage, L"\\\\?\\UNC\\", 8);
        return storage;
    }
    std::wmemmove(storage + 4, full, length + 1);
    std::wmemcpy(storage, L"\\\\?\\", 4);
    return storage;
}
