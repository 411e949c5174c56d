// SPDX-License-Identifier: MIT
// The program under test and the processes the tests start: how to run it
// here, how to start a child, and how a child ended.
#ifndef HASHPASS_TESTS_CHILD_H
#define HASHPASS_TESTS_CHILD_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "injected_signal.h"

namespace harness {

extern const char *const binary;

// True when the binary is for another processor and runs under an emulator.
extern const bool emulated;
// What a test that cannot apply under a user-mode emulator says ahead of its
// reason when it skips there. Such a test carries the label emulation
// (tests/CMakeLists.txt): CI allows its skip under qemu-user only.
extern const char *const skipped_for_emulation;
// Skips the test, with its reason, when the binary runs under an emulator.
#define SKIP_UNDER_EMULATION(reason)                                                                                   \
    do {                                                                                                               \
        if (harness::emulated)                                                                                         \
            GTEST_SKIP() << harness::skipped_for_emulation << (reason);                                                \
    } while (false)
// Skips the test, with strace's reason, where strace cannot trace the
// program here (see why_no_tracing): missing, refused, or under an emulator.
#define SKIP_WITHOUT_TRACING()                                                                                         \
    do {                                                                                                               \
        const std::string why_not_traced = harness::why_no_tracing();                                                  \
        if (!why_not_traced.empty())                                                                                   \
            GTEST_SKIP() << why_not_traced;                                                                            \
    } while (false)

// The command line that runs hashpass here: the binary, behind the emulator
// when it is built for another processor, and `args` after it.
std::vector<std::string> command(const std::vector<std::string> &args = {});
// The same, with `copy`, a copy of the binary, run in its place.
std::vector<std::string> command_of(const std::string &copy, const std::vector<std::string> &args = {});
// The same, as one line for a shell, each word quoted.
std::string command_line();
// A word quoted for any of the shells the tests run: POSIX shells and fish.
std::string quoted(const std::string &word);

// In a child, before its exec: the test's own signal handling and mask
// undone, and core files allowed only when asked for.
void reset_child(bool core_files = false);
// In a child: replaces it with argv, in the test's environment with env
// added; exits with 127 when that cannot be done.
[[noreturn]] void exec_child(std::vector<std::string> argv, const std::vector<std::string> &env);

// Sends `sig` to a process the test started, or to its process group. A pid
// that is no process ID sends nothing and fails with EINVAL: a failed fork's
// -1 would otherwise reach every process the test may signal, and 0 the
// test's own group.
int signal_child(pid_t pid, int sig);
int signal_group(pid_t pid, int sig);

// Waits for a child to end and reaps it; returns its wait status, or -1 on
// time-out (then it is killed and reaped).
int wait_end(pid_t pid, int timeout_ms = 30000);
// The real-time signals, SIGRTMIN to SIGRTMAX as the C library numbers them.
std::vector<int> real_time_signals();
// "SIGTERM", "SIGRTMIN+2" and the like.
std::string signal_name(int sig);
// How a process ended, from its wait status: "exited N", "killed by SIGNAME"
// (with ", core dumped" when it wrote a core image), "stopped by SIGNAME", or
// "did not end in time" for the -1 of a wait that timed out.
std::string how_it_ended(int wait_status);

// The processes whose parent is `parent`, from /proc, zombies among them.
std::vector<pid_t> children_of(pid_t parent);

// The state a process or thread is in, from its stat file in /proc ('S'
// while it waits, as in a read; 'T' while it is stopped), or '?'.
char state_in(const std::string &stat_file);
// Waits until the process is stopped; false when the time is up.
bool wait_until_stopped(pid_t pid, int timeout_ms = 20000);
// The states of the processes in a process group, a letter each as state_in
// gives them, in no set order: "TT" for a job of two, both stopped.
std::string states_in_group(pid_t group);
// Waits until the process has taken every signal sent to it, its handlers
// have returned, and it sleeps again, as in its read: nothing pending for it
// or its thread group, and state 'S'. False when the time is up.
bool wait_until_signals_taken(pid_t pid, int timeout_ms = 20000);
// The signal of each POSIX timer the process has, as /proc/PID/timers lists
// them; none when that cannot be read (a process that is not dumpable, for
// anyone but root). Under an emulator, the emulator's numbers.
std::optional<std::vector<int>> timer_signals(pid_t pid);

} // namespace harness

#endif
