// A stand-in for the bcryptprimitives.dll of Windows, for the bench's
// rg.exe peer (ripgrep 14.1.1's Windows build) under Wine 8, whose own
// lacks ProcessPrng: rg.exe loads this one from its folder. ProcessPrng
// fills the buffer from RtlGenRandom (advapi32's SystemFunction036).
//
//   x86_64-w64-mingw32-g++-posix -O2 -shared -static -o bcryptprimitives.dll bench/bcryptprimitives.cpp -ladvapi32
#include <windows.h>

extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

extern "C" __declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T length)
{
    while (length > 0) {
        const ULONG part = length > 0x40000000 ? 0x40000000 : static_cast<ULONG>(length);
        if (!SystemFunction036(data, part))
            return FALSE;
        data += part;
        length -= part;
    }
    return TRUE;
}
