# Cross-build for 64-bit Arm Linux (Debian: g++-aarch64-linux-gnu). The
# programs run here under qemu-user (Debian: qemu-user), which CMake and
# CTest call through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(PLUCK_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${PLUCK_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PLUCK_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${PLUCK_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The target's libraries are found in its sysroot; binfmt, where it is set
# up, would do the same without the emulator named here.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/${PLUCK_TRIPLET})

# Every program of this build, its unit suites too, is linked statically.
# With Debian's arm64 packages installed beside the cross-compiler (liburing
# for arm64 brings libc6:arm64), a dynamic program under qemu-user loads
# the cross-compiler's ld.so and, through the host's /etc/ld.so.cache, the
# multiarch libc, of another release: threads then hang. A static program
# loads nothing.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
