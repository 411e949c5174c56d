// SPDX-License-Identifier: MIT
// The program as a job under a small job-control parent that does what a
// shell does.
#ifndef HASHPASS_TESTS_JOB_CONTROL_H
#define HASHPASS_TESTS_JOB_CONTROL_H

#include <sys/types.h>
#include <termios.h>

#include <string>
#include <vector>

#include "owned.h"
#include "terminal.h"
#include "waits.h"

namespace harness {

// Starts argv on a new pseudo-terminal as a job under a small job-control
// parent that does what a shell does: it puts the job in its own process
// group, hands it the terminal (unless it starts in the background, as with
// `&`), takes the terminal back when the job stops, and on `fg` or `bg` (see
// job_command) continues it in the foreground or the background. The parent
// reports each change of the job's state as a line on `events`: "stopped N",
// "continued", "exited N" or "killed N", once it has done what it does for
// that change.
//
// With `line_editor`, the parent also sets the terminal as an interactive
// shell's line editor does: to its own mode (see line_editor_mode) while it
// waits at its prompt, that is before it starts the job in the background and
// whenever the job stops, and back to `attrs` before it runs `fg`. It runs
// `bg` without leaving its own mode.
//
// With `orphaned`, the job stays in the parent's own process group, which
// leads the session: no process of the session outside that group could
// continue it, so the terminal's stops are dropped for it, as for a program
// whose tracer leads the session. The terminal is handed to that group, and
// taken from it by another group of the parent's, which holds it meanwhile.
struct job_options {
    bool background = false;     // started with `&`
    bool output_to_pipe = false; // standard output to a pipe, not the terminal
    bool packet_mode = false;    // the master side in packet mode from the start
    bool line_editor = false;
    bool orphaned = false;
    bool restores_at_stop = false; // like bash: puts `attrs` back whenever the job stops
    std::string typed_ahead;       // typed at the terminal before the job starts
    std::vector<int> ignored;      // signals the job starts with ignored
    std::vector<int> blocked;      // signals the job starts with blocked
    termios attrs = fresh_attributes();
    int timeout_ms = 20000; // for start_job_at_prompt's waits
};

// The job, its parent and their terminal, owned as terminal_run owns its child:
// the destructor kills the job's process group, closes the descriptors (the
// parent ends when its commands are closed) and reaps the parent.
struct job_run {
    owned_fd master;
    owned_pid pid;    // the job
    owned_pid parent; // its job-control parent, a child of the test
    owned_fd events;
    owned_fd control;   // commands to the parent
    owned_fd output;    // the job's standard output, when it goes to a pipe
    owned_fd held;      // the terminal's other side, when the test holds it open
    bool ended = false; // the parent has reported the job's end
    screen seen;        // what the program has shown so far
    bool ready = false; // start_job_at_prompt saw the prompt, echo off and the read in time

    job_run() = default;
    job_run(job_run &&) = default;
    job_run &operator=(job_run &&) = delete;
    ~job_run();
    int shows() const { return output >= 0 ? output : master; }
};
job_run start_as_job(const std::vector<std::string> &argv, const job_options &options = {});
// The same, started in the foreground, and returns once the prompt has been
// shown, echo is off and the run waits in its read: `ready` says whether all
// three happened in time.
job_run start_job_at_prompt(const std::vector<std::string> &argv, const job_options &options = {});
// "fg" or "bg", as a shell's commands; or "take" and "hand", which take the
// terminal's foreground from the job and hand it back, and neither stop nor
// continue it, as a debugger does around a stop of its own.
void job_command(const job_run &job, const char *what);
// The next line from the job's parent, or "" when the time is up.
std::string next_event(job_run &job, int timeout_ms = 20000);

} // namespace harness

#endif
