# Cross build for 32-bit big-endian MIPS Linux (o32) with Debian's
# g++-mips-linux-gnu. Programs link statically, so the binary runs on a board
# whatever its C library, and tests run under qemu-mips-static without a
# target root file system.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)

# Libraries and headers come only from the target's own trees: the Debian
# cross sysroot and prefixes the build adds (OpenSSL built for the target).
list(APPEND CMAKE_FIND_ROOT_PATH /usr/mips-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Separate sections let the static link drop every function nothing calls.
# time_t and off_t are 64 bits wide (glibc's time64 interfaces), so times
# past 2038 and files over 2 GiB work on this 32-bit target.
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--gc-sections")

# CTest runs the target's test programs (and gtest's test discovery) here.
find_program(HARLUNE_QEMU_MIPS qemu-mips-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${HARLUNE_QEMU_MIPS})
