// Loaded with LD_PRELOAD into the program under test: when
// PLUCK_TEST_READ_LIMIT=N is set, every read(2) of the process returns at
// most N bytes, as some file systems do in the middle of a file. Without the
// variable reads are passed through untouched.
#include <cstdlib>

#include <dlfcn.h>
#include <unistd.h>

namespace {

// 0: no limit asked for.
std::size_t ReadLimit()
{
    static const std::size_t limit = [] {
        const char* text = std::getenv("PLUCK_TEST_READ_LIMIT");
        return text == nullptr ? std::size_t{0} : static_cast<std::size_t>(std::strtoul(text, nullptr, 10));
    }();
    return limit;
}

}  // namespace

extern "C" ssize_t read(int descriptor, void* buffer, std::size_t count)
{
    using ReadFunction = ssize_t (*)(int, void*, std::size_t);
    static const auto real_read = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
    const std::size_t limit = ReadLimit();
    if (limit != 0 && count > limit)
        count = limit;
    return real_read(descriptor, buffer, count);
}
