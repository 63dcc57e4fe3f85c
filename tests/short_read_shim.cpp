// Loaded with LD_PRELOAD into the program under test: when
// PLUCK_TEST_READ_LIMIT=N is set, every read(2) of the process returns at
// most N bytes, as some file systems do in the middle of a file; when
// PLUCK_TEST_REPORTED_SIZE=N is set, fstat reports every regular file as N
// bytes long, as /proc (0) and some virtual file systems do whatever the
// content. Without the variables the calls are passed through untouched.
#include <cstdlib>

#include <dlfcn.h>
#include <sys/stat.h>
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

// -1: the true size.
long ReportedSize()
{
    static const long size = [] {
        const char* text = std::getenv("PLUCK_TEST_REPORTED_SIZE");
        return text == nullptr ? -1L : std::strtol(text, nullptr, 10);
    }();
    return size;
}

template <typename Status>
int ReportStatus(int descriptor, Status* status, const char* real_name)
{
    using StatusFunction = int (*)(int, Status*);
    static const auto real_status = reinterpret_cast<StatusFunction>(dlsym(RTLD_NEXT, real_name));
    const int result = real_status(descriptor, status);
    if (result == 0 && ReportedSize() >= 0 && S_ISREG(status->st_mode))
        status->st_size = ReportedSize();
    return result;
}

}  // namespace

extern "C" int fstat(int descriptor, struct stat* status)
{
    return ReportStatus(descriptor, status, "fstat");
}

extern "C" int fstat64(int descriptor, struct stat64* status)
{
    return ReportStatus(descriptor, status, "fstat64");
}

extern "C" ssize_t read(int descriptor, void* buffer, std::size_t count)
{
    using ReadFunction = ssize_t (*)(int, void*, std::size_t);
    static const auto real_read = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
    const std::size_t limit = ReadLimit();
    if (limit != 0 && count > limit)
        count = limit;
    return real_read(descriptor, buffer, count);
}
