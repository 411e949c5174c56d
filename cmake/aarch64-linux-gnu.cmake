# SPDX-License-Identifier: MIT
# Cross build for 64-bit Arm with Debian's cross toolchain
# (crossbuild-essential-arm64) and the arm64 multiarch packages of the
# libraries; the tests run under the user-mode emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# pkg-config for the target: without it the machine's own libxcrypt is found,
# and the link fails.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for the target")

# The static emulator: a dynamically linked one would print loader errors
# when a test preloads an AArch64 library into the program.
find_program(HASHPASS_QEMU qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${HASHPASS_QEMU})

# Libraries and headers for the target only; programs from the machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
