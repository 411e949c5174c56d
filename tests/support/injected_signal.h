// SPDX-License-Identifier: MIT
// A signal landed at a chosen system call of a run, on every run, with
// strace's fault injection: no window between two statements is left to
// chance.
#ifndef HASHPASS_TESTS_INJECTED_SIGNAL_H
#define HASHPASS_TESTS_INJECTED_SIGNAL_H

#include <termios.h>

#include <string>
#include <utility>
#include <vector>

namespace harness {

// The ordinal-th call of `name` that a run makes, counted from its start, as
// strace counts them; `line` is what strace showed of it. `place` names it
// for a person: what it is and which of its kind among the calls found
// together, "ioctl_TCSETS_2" for the second TCSETS (see calls_while_guarded),
// so that a row named by it names the same call when the C library makes
// one call more or fewer elsewhere.
struct system_call {
    std::string name;
    int ordinal = 0;
    std::string line;
    std::string place;
};

// Whether the call is a read that waits for what the user types: any read of
// the terminal but the read of nothing with which the run asks the kernel
// whether it may read.
bool waits_for_input(const system_call &call);

// Why strace cannot land signals here, or "" when it can.
std::string why_no_tracing();

// The calls a run of argv makes, to its end with or without a hash, at a
// pseudo-terminal set to `attrs` (a new one's when null) with `typed` typed
// ahead, from the first rt_sigprocmask after the prompt to the last one
// before its next output: the span in which the entry guards the terminal.
// With `output_to_pipe`, standard output goes to a pipe, as in the runs the
// calls are for: the C library may make a call more or fewer for a standard
// output that is no terminal, and every call is counted from the run's start.
// Empty when the run could not be traced.
std::vector<system_call> calls_while_guarded(const std::vector<std::string> &argv, const std::string &typed,
                                             const termios *attrs = nullptr, bool output_to_pipe = false);

// The calls a run of argv makes while it lets a stop act: stopped by
// SIGTSTP at its wait for the line (`stopped_at`, a call of
// calls_while_guarded), under a job-control parent that brings it back with
// `fg`, the calls from the stop's delivery to its next wait, the stop itself
// and the continue among them, each counted from the run's start and its
// place named among these calls. Empty when the run could not be traced.
std::vector<system_call> calls_while_a_stop_acts(const std::vector<std::string> &argv, system_call &stopped_at);

// Every call a run of argv makes with `input` on a pipe, in order. Empty when
// the run could not be traced.
std::vector<system_call> calls_on_a_pipe(const std::vector<std::string> &argv, const std::string &input);

// argv run under strace, which writes every call the run makes to `trace`;
// the run keeps its process ID and its parent, as with with_signal_at.
std::vector<std::string> traced_into(const std::string &trace, const std::vector<std::string> &argv);
// The calls in such a trace, in order, each counted and its place named as
// calls_while_guarded names them, once strace has written the run's end.
// Empty when it has not within the time.
std::vector<system_call> calls_in(const std::string &trace);

// argv run under strace, which fails `call` with `error` ("EIO") instead of
// making it.
std::vector<std::string> with_error_at(const system_call &call, const std::string &error,
                                       const std::vector<std::string> &argv);

// argv run under strace, which sends `sig` to the run as it enters `call`:
// the signal is taken when that call returns, or interrupts it if it waits.
// The run keeps its process ID and its parent (strace runs beside it).
std::vector<std::string> with_signal_at(const system_call &call, int sig, const std::vector<std::string> &argv);
// The same with several signals, each at its call; the calls must be of
// different system calls (strace keeps one injection for each).
std::vector<std::string> with_signals_at(const std::vector<std::pair<system_call, int>> &landings,
                                         const std::vector<std::string> &argv);
// The same with calls failed too, each with its error ("EAGAIN"), as
// with_error_at does: the calls of the failures must be of different system
// calls, and of other system calls than the landings'.
std::vector<std::string> with_errors_and_signals_at(const std::vector<std::pair<system_call, std::string>> &failures,
                                                    const std::vector<std::pair<system_call, int>> &landings,
                                                    const std::vector<std::string> &argv);
// The same signal at two calls of the same system call, `first` before `second`.
std::vector<std::string> with_signal_at_both(const system_call &first, const system_call &second, int sig,
                                             const std::vector<std::string> &argv);

} // namespace harness

#endif
