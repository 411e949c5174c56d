#!/bin/sh
# SPDX-License-Identifier: MIT
# A packager's flags win: configured as a distribution would, with its own
# fortify level and stack protector, the build adds nothing that lowers or
# undoes them, and no -Werror.
set -eu
source_dir=$1
# A folder in the build tree, emptied first: a run killed at its time limit
# leaves its tree there for the next run to clear, not in /tmp.
work=$2
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
CXXFLAGS="-O2 -fstack-protector-all" CFLAGS="-O2 -fstack-protector-all" CPPFLAGS="-D_FORTIFY_SOURCE=3" \
    cmake -S "$source_dir" -B "$work" -DCMAKE_BUILD_TYPE=None -DHASHPASS_TESTS=OFF \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
commands=$(grep '"command"' "$work/compile_commands.json" | grep 'src/main.cpp')
fail() { echo "packager_flags: $1: $commands" >&2; exit 1; }
case $commands in *-U_FORTIFY_SOURCE*) fail "the packager's fortify level is undone" ;; esac
case $commands in *-D_FORTIFY_SOURCE=2*) fail "a second fortify level is added" ;; esac
case $commands in *-D_FORTIFY_SOURCE=3*) ;; *) fail "the packager's CPPFLAGS are lost" ;; esac
case $commands in *-fstack-protector-strong*) fail "the stack protector is lowered" ;; esac
case $commands in *-fstack-protector-all*) ;; *) fail "the packager's CXXFLAGS are lost" ;; esac
case $commands in *-fstack-clash-protection*) ;; *) fail "no stack clash protection" ;; esac
case $commands in *-Werror*) fail "-Werror in a build the developers' presets did not ask for" ;; esac
echo "packager_flags: kept"
