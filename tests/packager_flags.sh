#!/bin/sh
# SPDX-License-Identifier: MIT
# A packager's or a user's flags win: configured as a distribution would,
# with its own fortify level and stack protector, the build adds nothing that
# lowers or undoes them, and no -Werror; configured with an optimisation level
# of their own, in a plain build (which defaults to Release) and in the tool
# preset (Release), no other level comes after theirs on the compile line.
set -eu
source_dir=$1
# A folder in the build tree, emptied first: a run killed at its time limit
# leaves its tree there for the next run to clear, not in /tmp.
work=$2
rm -rf "$work"
trap 'rm -rf "$work"' EXIT

# configure BUILD FLAGS CPPFLAGS CMAKE-ARGUMENT...: configures BUILD with FLAGS
# as both CFLAGS and CXXFLAGS, and sets $commands to the compile lines of the
# program's sources.
configure() {
    build=$1 flags=$2 cppflags=$3
    shift 3
    CXXFLAGS=$flags CFLAGS=$flags CPPFLAGS=$cppflags cmake -S "$source_dir" -B "$work/$build" "$@" >/dev/null
    commands=$(grep '"command"' "$work/$build/compile_commands.json" | grep '/src/')
}
fail() { echo "packager_flags: $build: $1: $commands" >&2; exit 1; }
no_werror() {
    case $commands in *-Werror*) fail "-Werror in a build the developers' presets did not ask for" ;; esac
}

configure packager "-O2 -fstack-protector-all" "-D_FORTIFY_SOURCE=3" -DCMAKE_BUILD_TYPE=None -DHASHPASS_TESTS=OFF
case $commands in *-U_FORTIFY_SOURCE*) fail "the packager's fortify level is undone" ;; esac
case $commands in *-D_FORTIFY_SOURCE=2*) fail "a second fortify level is added" ;; esac
case $commands in *-D_FORTIFY_SOURCE=3*) ;; *) fail "the packager's CPPFLAGS are lost" ;; esac
case $commands in *-fstack-protector-strong*) fail "the stack protector is lowered" ;; esac
case $commands in *-fstack-protector-all*) ;; *) fail "the packager's CXXFLAGS are lost" ;; esac
case $commands in *-fstack-clash-protection*) ;; *) fail "no stack clash protection" ;; esac
no_werror

# The builds a user makes, with a level below Release's -O3.
for build in plain tool; do
    case $build in
        plain) configure plain "-O1 -fstack-protector" "" -DHASHPASS_TESTS=OFF ;;
        tool) configure tool "-O1 -fstack-protector" "" --preset tool ;;
    esac
    # For each compile line, "lost" where it has no -O1, else every -O
    # option after it.
    levels=$(printf '%s\n' "$commands" | awk '{
        given = 0
        for (i = 1; i <= NF; i++) {
            if ($i == "-O1") given = 1
            else if (given && $i ~ /^-O/) print $i
        }
        if (!given) print "lost"
    }' | tr '\n' ' ')
    case $levels in
        "") ;;
        *lost*) fail "the given -O1 is lost" ;;
        *) fail "${levels}after the given -O1" ;;
    esac
    case $commands in *-fstack-protector-strong*) fail "the stack protector is changed" ;; esac
    no_werror
done
echo "packager_flags: kept"
