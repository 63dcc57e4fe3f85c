// The form of a path that the wide file calls (CreateFileW, FindFirstFileW)
// take past MAX_PATH. Without it, and in a process that Windows does not
// treat as long-path aware, a path whose full form has 260 characters or
// more fails to open or search; the `\\?\` form has no such limit, but it
// also turns off every normalisation the calls would have made, so it is
// built from the path's full form, which GetFullPathNameW gives.
#pragma once

#include <cstddef>

// The longest path that the wide file calls take in any form, its null counted.
inline constexpr std::size_t LONG_PATH_BUFFER_CHARS = 32768;

// Returns what to hand to the wide file calls for `path`:
// - `path` itself when it and its full path have at most MAX_PATH - 1
//   (259) characters, so that a short path goes to the calls exactly as
//   given;
// - `path` itself when it is already in `\\?\`, `\\.\` or `\??\` form, or
//   when its full path cannot be had or has no room in `storage` (the call
//   then fails on it as it would have);
// - otherwise the `\\?\` form of its full path, written to `storage`:
//   `\\?\C:\dir\name` for a drive, `\\?\UNC\server\share\name` for a UNC
//   path. The full path is absolute, its `/` are `\`, its `.` and `..` are
//   resolved, and a relative path or a drive-relative one (`C:name`) is
//   resolved against the current directory (of that drive).
const wchar_t* LongPathForm(const wchar_t* path, wchar_t (&storage)[LONG_PATH_BUFFER_CHARS]);
