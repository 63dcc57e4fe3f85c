# Cross-build for 32-bit x86 Linux (Debian: g++-i686-linux-gnu; g++-multilib
# would do too, but it conflicts with the aarch64 cross-compiler). The
# program runs natively on an x86-64 kernel.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(PLUCK_TRIPLET i686-linux-gnu)
set(CMAKE_C_COMPILER ${PLUCK_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PLUCK_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${PLUCK_TRIPLET})
# And the target's libraries from Debian's own packages for its
# architecture (multiarch: liburing-dev:i386, for the static liburing),
# which install under /usr/lib/i386-linux-gnu and /usr/include, where the
# cross-compiler looks after its own sysroot.
list(APPEND CMAKE_FIND_ROOT_PATH /)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static, so that it runs on an x86-64 machine without the i386 runtime
# (libc6-i386, libstdc++6:i386) installed.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
