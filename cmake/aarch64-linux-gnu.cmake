# SPDX-License-Identifier: MIT
# Cross build for 64-bit Arm with Debian's cross toolchain
# (crossbuild-essential-arm64) and the arm64 multiarch packages of the
# libraries; the tests run under the user-mode emulator, or on an AArch64
# kernel.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# pkg-config for the target: without it the machine's own libxcrypt is found,
# and the link fails.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for the target")

# The static emulator: a dynamically linked one would print loader errors
# when a test preloads an AArch64 library into the program. A build whose
# tests run on an AArch64 kernel (scripts/check-aarch64-vm) has none: there
# they run as they are, and skip nothing for emulation.
option(HASHPASS_TESTS_ON_AARCH64 "The tests run on an AArch64 machine, not under the emulator" OFF)
if(NOT HASHPASS_TESTS_ON_AARCH64)
    find_program(HASHPASS_QEMU qemu-aarch64-static REQUIRED)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${HASHPASS_QEMU})
endif()

# Libraries and headers for the target only; programs from the machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
