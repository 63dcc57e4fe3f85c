// manifest_setting PROGRAM NAMESPACE NAME: writes the value that the
// application manifest of PROGRAM (its resource 1 of type 24) gives the
// setting NAME of NAMESPACE, read through an activation context made from
// it as the loader makes one for PROGRAM. Returns 0; 2 when PROGRAM has no
// manifest that the loader takes, 3 when the setting is not in it.
#include <cstdio>

#include <windows.h>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 4)
        return 2;
    ACTCTXW request = {};
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = argv[1];
    request.lpResourceName = MAKEINTRESOURCEW(1);
    HANDLE context = CreateActCtxW(&request);
    if (context == INVALID_HANDLE_VALUE)
        return 2;
    wchar_t value[256] = {};
    SIZE_T written = 0;
    const BOOL found = QueryActCtxSettingsW(0, context, argv[2], argv[3], value, 256, &written);
    ReleaseActCtx(context);
    if (!found)
        return 3;
    std::printf("%ls\n", value);
    return 0;
}
