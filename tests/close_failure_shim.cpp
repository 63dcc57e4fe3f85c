// Loaded with LD_PRELOAD into the program under test: when
// PLUCK_TEST_FAIL_STANDARD_OUTPUT_CLOSE is set, close(1) releases the
// descriptor and then reports EIO, as a network file system or a quota
// reports at the close a write that it had taken without complaint. Every
// other close, and every close without the variable, is passed through.
#include <cerrno>
#include <cstdlib>

#include <dlfcn.h>
#include <unistd.h>

extern "C" int close(int descriptor)
{
    using CloseFunction = int (*)(int);
    static const auto real_close = reinterpret_cast<CloseFunction>(dlsym(RTLD_NEXT, "close"));
    static const bool fail_standard_output = std::getenv("PLUCK_TEST_FAIL_STANDARD_OUTPUT_CLOSE") != nullptr;
    const int result = real_close(descriptor);
    if (result == 0 && fail_standard_output && descriptor == STDOUT_FILENO) {
        errno = EIO;
        return -1;
    }
    return result;
}
