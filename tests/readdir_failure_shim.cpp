// Loaded with LD_PRELOAD into the program under test: when
// PLUCK_TEST_READDIR_FAIL_AFTER=N is set, every directory listing of the
// process breaks off with EIO after N entries, "." and ".." counted among
// them. Without the variable the listing is passed through untouched.
#include <cerrno>
#include <cstdlib>

#include <dirent.h>
#include <dlfcn.h>

namespace {

// Entries handed out so far, over all listings of the process.
long entries_returned = 0;

// -1: no failure asked for.
long FailAfter()
{
    static const long fail_after = [] {
        const char* text = std::getenv("PLUCK_TEST_READDIR_FAIL_AFTER");
        return text == nullptr ? -1L : std::strtol(text, nullptr, 10);
    }();
    return fail_after;
}

template <typename Entry>
Entry* NextEntry(DIR* directory, const char* real_name)
{
    using ReadFunction = Entry* (*)(DIR*);
    static const auto real_read = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, real_name));
    const long fail_after = FailAfter();
    if (fail_after >= 0 && entries_returned >= fail_after) {
        errno = EIO;
        return nullptr;
    }
    Entry* entry = real_read(directory);
    if (entry != nullptr)
        ++entries_returned;
    return entry;
}

}  // namespace

extern "C" {

dirent* readdir(DIR* directory)
{
    return NextEntry<dirent>(directory, "readdir");
}

dirent64* readdir64(DIR* directory)
{
    return NextEntry<dirent64>(directory, "readdir64");
}

}  // extern "C"
