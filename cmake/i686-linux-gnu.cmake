# Cross-build for 32-bit x86 Linux (Debian: g++-i686-linux-gnu; g++-multilib
# would do too, but it conflicts with the aarch64 cross-compiler). The
# program runs natively on an x86-64 kernel.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(PLUCK_TRIPLET i686-linux-gnu)
set(CMAKE_C_COMPILER ${PLUCK_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PLUCK_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${PLUCK_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static, so that it runs on an x86-64 machine without the i386 runtime
# (libc6-i386, libstdc++6:i386) installed.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
