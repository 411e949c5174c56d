// SPDX-License-Identifier: MIT
// Real interactive shells on a pseudo-terminal, as users run them, each with
// its own line editor on unless its row says otherwise: what each one needs
// to be driven, and the driver.
#ifndef HASHPASS_TESTS_SHELL_H
#define HASHPASS_TESTS_SHELL_H

#include <string>
#include <vector>

#include "row_name.h"
#include "temp_folder.h"
#include "terminal.h"

namespace harness {

// The prompt every shell is given, so that the driver knows when it waits.
extern const char *const shell_prompt;

struct shell_case {
    const char *name;
    std::vector<std::string> argv;
    // Run at the start, as a user's rc file would be: it sets the prompt and
    // the line editor. For the shells that read the file named by ENV.
    const char *rc = "";
    // How the shell reports a stopped job, in its message and in `jobs`.
    const char *stopped = "Stopped";
    // The shell's names for the last status and the last background job.
    const char *status = "$?";
    const char *last_job = "${!}";
    // The shell puts back, at `fg`, the modes it saved when the job stopped,
    // as POSIX asks: a change made while stopped is the shell's to undo.
    bool restores_modes_at_fg = false;
    // `a | b &` is one job, one process group, which the shell reports and
    // `fg` continues as a whole.
    bool background_pipeline_is_one_group = true;
    // `fg` of a job the shell takes to be running, as one just continued
    // with `bg` may still be, puts back the modes the shell saved at the
    // job's last stop, echo on, and hands the terminal over without a
    // continue.
    bool fg_of_a_running_job_puts_back_its_modes = false;
};

// bash with and without its line editor, dash, zsh, fish, mksh and ksh93.
extern const std::vector<shell_case> shells;
// The row of `shells` of that name, or null.
const shell_case *shell_named(const std::string &name);

// A shell on a terminal of its own, owned as terminal_run owns its child; its
// rc file in a folder of its own.
struct shell_run {
    const shell_case *kind = nullptr;
    temp_folder folder;
    terminal_run terminal;
};

// Starts the shell and waits for its prompt: false when it did not show it in time.
bool start_shell(shell_run &shell, const shell_case &kind);
// A command line typed and ended with Enter as a terminal sends it.
void type(shell_run &shell, const std::string &line);
// Waits for the shell's next prompt.
bool at_prompt(shell_run &shell);
// The run has the terminal and reads with echo off.
bool reading(shell_run &shell);
// What the shell's commands see of the terminal, as `stty -g` prints it.
std::string stty(shell_run &shell);
// Waits until the shell reports its job stopped: it learns of the stop a
// little after it happens (see shell.cpp), and a `fg` for a job it still
// takes to be running would not continue it.
bool shell_knows_it_stopped(shell_run &shell);
// Types `exit`, and how the shell ended.
std::string end_shell(shell_run &shell);

} // namespace harness

#endif
