// hold_open FILE PROGRAM ARG...: runs PROGRAM while FILE is held open for
// writing, as a log that another process is still writing; returns
// PROGRAM's exit status, or 2 when FILE cannot be opened or PROGRAM started.
#include <process.h>
#include <windows.h>

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3)
        return 2;
    HANDLE writer = CreateFileW(argv[1], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (writer == INVALID_HANDLE_VALUE)
        return 2;
    // The arguments hold no spaces, so they need no quoting.
    const intptr_t status = _wspawnv(_P_WAIT, argv[2], argv + 2);
    CloseHandle(writer);
    return status < 0 ? 2 : static_cast<int>(status);
}
