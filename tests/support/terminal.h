// SPDX-License-Identifier: MIT
// The program on a pseudo-terminal: started as the terminal's session
// leader, what the terminal shows and holds, and its attributes.
#ifndef HASHPASS_TESTS_TERMINAL_H
#define HASHPASS_TESTS_TERMINAL_H

#include <gtest/gtest.h>
#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>
#include <vector>

#include "owned.h"
#include "waits.h"

namespace harness {

// A child on a pseudo-terminal. The handle owns what it started: the master
// side, the child (the session leader of the terminal), the read end of the
// pipe or the other terminal that takes the child's standard output when that
// was asked for, and the terminal's other side when the test holds it open.
// Whatever a test does or fails to do, the destructor closes them all and
// kills and reaps the child and its process group. `seen` is what the program
// has shown so far, on the pipe when its output goes there.
struct terminal_run {
    owned_fd master;
    owned_pid pid;
    owned_fd output;
    owned_fd held;
    screen seen;
    bool ready = false; // start_at_prompt saw the prompt and echo off in time

    terminal_run() = default;
    terminal_run(terminal_run &&) = default;
    terminal_run &operator=(terminal_run &&other) noexcept;
    ~terminal_run();
    // Closes, kills and reaps what the handle owns, as its destructor does.
    void reset();
    // Where the program's output arrives: the pipe, or else the terminal.
    int shows() const { return output >= 0 ? output : master; }
    // Waits for the child to end and reaps it: its wait status, or -1 when
    // the time is up (it is killed then).
    int wait(int timeout_ms = 30000);
};

struct terminal_options {
    std::vector<std::string> env;          // NAME=value, added to the environment
    std::vector<int> ignored;              // signals ignored, as a caller may have set
    std::vector<int> blocked;              // signals blocked, as a caller may have set
    std::vector<int> pending;              // signals blocked and raised before the exec, so they wait there
    bool output_to_pipe = false;           // standard output to a pipe, not the terminal
    bool output_to_other_terminal = false; // standard output to a second pseudo-terminal; `output` is its master
    bool controlling = true;               // the terminal is the child's controlling terminal
    bool core_files = false;               // a crash may write a core file
    bool nonblocking = false;              // the terminal's file description left O_NONBLOCK by an earlier program
    std::string typed_ahead;               // typed at the terminal before the program starts
    std::string directory;                 // where it runs; the test's own when empty
    int timeout_ms = 20000;                // for start_at_prompt's waits
};

// The attributes a new pseudo-terminal starts with.
termios fresh_attributes();
// Starts argv as the session leader of a new pseudo-terminal with the given attributes.
terminal_run start_on_terminal(const std::vector<std::string> &argv, const termios &attrs,
                               const terminal_options &options = {});
// The same, and returns once the prompt has been shown and the terminal's
// echo is off: `ready` says whether both happened in time.
terminal_run start_at_prompt(const std::vector<std::string> &argv, const termios &attrs,
                             const terminal_options &options = {});

// The mode a line editor sets while it reads a command line: no canonical
// input, no echo, carriage return kept as it is.
termios line_editor_mode(const termios &attrs);

// Opens the terminal's other side and keeps it open in the test, so that what
// is pending on it outlives the program; returns it. The handle closes it.
int keep_other_side_open(int master);
// What the next reader of the terminal gets of the input that is pending
// there, read as a line editor reads it: non-canonical, without waiting for a
// line. A marker typed after it shows where it ends, so nothing depends on
// when the terminal has processed what was typed.
std::string pending_input(int master, int held);

termios attributes(int master);
// Waits until the terminal's attributes are as wanted; false when the time is up.
bool wait_for_attributes(int master, const std::function<bool(const termios &)> &wanted, int timeout_ms = 20000);
// Waits until the terminal's ECHO flag is as wanted; false when the time is up.
bool wait_for_echo(int master, bool on, int timeout_ms = 20000);
// Echo off and canonical input: the program's read, not a line editor's.
bool reading_without_echo(const termios &t);
// Every attribute equal, with ECHO left out of the comparison when `but_echo`;
// else the first field that differs, with both values.
testing::AssertionResult same_attributes(const termios &a, const termios &b, bool but_echo = false);

// Packet mode on a master side: with the terminal's EXTPROC flag set, every
// change of its attributes is reported there, whoever makes it.
void packet_mode(int master, bool on);
// In packet mode: reads from the master side, appending the data to the
// screen, until a change of the attributes is reported (true) or nothing more
// comes within the time (false). With no time, it looks only at what is there.
bool attributes_changed(int master, screen &seen, int timeout_ms = 0);

} // namespace harness

#endif
