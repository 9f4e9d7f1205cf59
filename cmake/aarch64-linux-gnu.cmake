# Cross build for 64-bit Arm Linux with Debian's cross compilers; programs
# the build runs (tests, test discovery) run under user-mode QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VELMOR_AARCH64_PREFIX aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${VELMOR_AARCH64_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${VELMOR_AARCH64_PREFIX}-g++)

# The target's libraries live under /usr/aarch64-linux-gnu; search there
# only, never the host's, for libraries and headers.
set(CMAKE_FIND_ROOT_PATH /usr/${VELMOR_AARCH64_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L gives the emulator the target's dynamic loader and libraries.
find_program(VELMOR_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMOR_QEMU_AARCH64} -L /usr/${VELMOR_AARCH64_PREFIX})
