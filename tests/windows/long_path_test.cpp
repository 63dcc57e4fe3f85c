// The `\\?\` form of the paths past MAX_PATH (windows/opening/long_path.h): which
// form each kind of path gets, around the limit and away from it. Wine has
// no MAX_PATH limit of its own, so a path that got its short form where it
// needed the long one opens there all the same: what is checked is the
// path handed to the calls.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "windows/opening/long_path.h"

namespace {

// The current directory is a directory of its own under the temporary
// directory from construction to destruction, and the current directory
// of drive Q: (which a drive-relative `Q:name` resolves against) is set.
class CurrentDirectory {
public:
    CurrentDirectory()
    {
        wchar_t base[MAX_PATH + 1];
        const DWORD length = GetTempPathW(MAX_PATH + 1, base);
        if (length == 0 || length > MAX_PATH)
            std::abort();
        path_ = std::wstring(base) + L"pluck_long_path_" + std::to_wstring(GetCurrentProcessId());
        saved_.resize(GetCurrentDirectoryW(0, nullptr));
        saved_.resize(GetCurrentDirectoryW(static_cast<DWORD>(saved_.size()), saved_.data()));
        if (!CreateDirectoryW(path_.c_str(), nullptr) || !SetCurrentDirectoryW(path_.c_str()) ||
            !SetEnvironmentVariableW(L"=Q:", L"Q:\\drive\\current"))
            std::abort();
    }
    ~CurrentDirectory()
    {
        SetEnvironmentVariableW(L"=Q:", nullptr);
        SetCurrentDirectoryW(saved_.c_str());
        RemoveDirectoryW(path_.c_str());
    }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

    // The full path, with a drive: `C:\...\pluck_long_path_N`.
    const std::wstring& Path() const { return path_; }

private:
    std::wstring path_;
    std::wstring saved_;
};

// `count` (1 or more) characters of names, `d\d\...\d` or `d\d\...\dd`:
// no separator at either end.
std::wstring Names(std::size_t count)
{
    std::wstring names = L"d";
    while (names.size() + 2 <= count)
        names += L"\\d";
    if (names.size() < count)
        names += L'd';
    return names;
}

std::wstring Replaced(std::wstring text, wchar_t from, wchar_t to)
{
    for (wchar_t& c : text) {
        if (c == from)
            c = to;
    }
    return text;
}

struct FormCase {
    std::string what;
    std::wstring path;
    std::wstring want;  // empty: `path` itself comes back, the same pointer
};

TEST(LongPathForm, EachKindOfPathGetsItsForm)
{
    const CurrentDirectory current;
    const std::wstring& cwd = current.Path();
    ASSERT_LT(cwd.size() + 1, MAX_PATH - 40) << "the temporary directory leaves no room for the short cases";
    const std::wstring drive = cwd.substr(0, 2);  // `C:`
    const std::wstring prefix = L"\\\\?\\";
    // Relative names that, joined to the current directory, make a full
    // path of exactly `full` characters.
    const auto relative = [&](std::size_t full) { return Names(full - cwd.size() - 1); };
    const std::wstring long_names = Names(300);
    std::wstring up_all;  // `..\` for every name in long_names
    for (std::size_t names = std::count(long_names.begin(), long_names.end(), L'\\') + 1; names > 0; --names)
        up_all += L"..\\";
    const std::wstring unc_long = L"\\\\server\\share\\" + long_names;

    const std::vector<FormCase> cases = {
        // Around the limit: MAX_PATH counts the null, so 259 characters fit.
        {"absolute, 259", drive + L"\\" + Names(256), L""},
        {"absolute, 260", drive + L"\\" + Names(257), prefix + drive + L"\\" + Names(257)},
        {"absolute, 261", drive + L"\\" + Names(258), prefix + drive + L"\\" + Names(258)},
        // The current directory counts: a relative path is as long as its full form.
        {"relative, full form of 259", relative(259), L""},
        {"relative, full form of 260", relative(260), prefix + cwd + L"\\" + relative(260)},
        {"relative, full form of 261", relative(261), prefix + cwd + L"\\" + relative(261)},
        {"long, made short by ..", drive + L"\\" + long_names + L"\\" + up_all + L"z.txt", prefix + drive + L"\\z.txt"},
        {"short relative", L"x.txt", L""},
        {"short, in a directory", L"logs\\x.txt", L""},
        {"short, with forward slashes", L"logs/x.txt", L""},
        {"short, with . and ..", L"a\\.\\..\\x.txt", L""},
        // Long, and what the `\\?\` form no longer does for itself.
        {"forward slashes become backslashes", drive + L"/" + Replaced(long_names, L'\\', L'/'),
         prefix + drive + L"\\" + long_names},
        {"relative with forward slashes", Replaced(long_names, L'\\', L'/'), prefix + cwd + L"\\" + long_names},
        {". and .. resolved", drive + L"\\" + long_names + L"\\.\\x\\..\\y\\.\\z.txt",
         prefix + drive + L"\\" + long_names + L"\\y\\z.txt"},
        {".. past the current directory", L"..\\" + long_names,
         prefix + cwd.substr(0, cwd.rfind(L'\\')) + L"\\" + long_names},
        {"trailing dots and spaces dropped", drive + L"\\" + long_names + L"\\z.txt. .",
         prefix + drive + L"\\" + long_names + L"\\z.txt"},
        {"doubled separators", drive + L"\\\\" + long_names + L"\\\\z", prefix + drive + L"\\" + long_names + L"\\z"},
        {"rooted, on the current drive", L"\\" + long_names, prefix + drive + L"\\" + long_names},
        {"drive-relative, the current drive", drive + long_names, prefix + cwd + L"\\" + long_names},
        {"drive-relative, another drive's current directory", L"Q:" + long_names,
         prefix + L"Q:\\drive\\current\\" + long_names},
        {"a wildcard pattern", long_names + L"\\*.txt", prefix + cwd + L"\\" + long_names + L"\\*.txt"},
        {"UNC", unc_long, L"\\\\?\\UNC\\server\\share\\" + long_names},
        {"UNC with forward slashes", Replaced(unc_long, L'\\', L'/'), L"\\\\?\\UNC\\server\\share\\" + long_names},
        {"short UNC", L"\\\\server\\share\\x.txt", L""},
        {"device path with forward slashes", L"//./" + drive + L"/" + long_names, prefix + drive + L"\\" + long_names},
        // Left as they stand, long or short.
        {"already \\\\?\\", prefix + drive + L"\\" + long_names, L""},
        {"already \\\\?\\, with what it keeps as it is", prefix + drive + L"\\" + long_names + L"\\.\\a/b", L""},
        {"already \\\\?\\UNC\\", L"\\\\?\\UNC\\server\\share\\" + long_names, L""},
        {"already \\\\.\\", L"\\\\.\\" + drive + L"\\" + long_names, L""},
        {"short \\\\.\\ device", L"\\\\.\\pipe\\name", L""},
        {"already \\??\\", L"\\??\\" + drive + L"\\" + long_names, L""},
        // No full form: the call fails on the path as it would have.
        {"empty", L"", L""},
        {"full form too long for any call", drive + L"\\" + Names(LONG_PATH_BUFFER_CHARS), L""},
    };
    // The cases around the limit are as long as they say.
    for (std::size_t at = 0; at < 3; ++at) {
        ASSERT_EQ(cases[at].path.size(), 259 + at) << cases[at].what;
        ASSERT_EQ(cwd.size() + 1 + cases[3 + at].path.size(), 259 + at) << cases[3 + at].what;
    }
    for (const FormCase& form : cases) {
        static wchar_t storage[LONG_PATH_BUFFER_CHARS];
        const wchar_t* got = LongPathForm(form.path.c_str(), storage);
        if (form.want.empty())
            EXPECT_EQ(got, form.path.c_str()) << form.what << ": got " << std::wstring(got);
        else
            EXPECT_EQ(std::wstring(got), form.want) << form.what;
    }
}

}  // namespace
