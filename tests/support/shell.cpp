// SPDX-License-Identifier: MIT
#include "shell.h"

#include "child.h"
#include "waits.h"

namespace harness {

const char *const shell_prompt = "READY> ";

const std::vector<shell_case> shells = {
    {"BashWithoutLineEditing", {"/bin/bash", "--norc", "--noprofile", "--noediting", "-i"}},
    // bash's default: its line editor holds the terminal in a mode of its own
    // at every prompt.
    {"Bash", {"/bin/bash", "--norc", "--noprofile", "-i"}},
    {"Dash", {"/bin/dash", "-i"}},
    {"Zsh", {"/bin/zsh", "-f", "-i"}, "", "suspended"},
    {"Fish",
     {"/usr/bin/fish", "--no-config", "-i", "-C", "set -g fish_greeting; function fish_prompt; printf 'READY> '; end"},
     "",
     "stopped",
     "$status",
     "$last_pid",
     true},
    {"Mksh", {"/bin/mksh", "-i"}, "PS1='READY> '\nset -o emacs\n"},
    // ksh93 runs a background pipeline in a subshell, which puts the first
    // command in a group of its own, apart from the job that ksh93 reports
    // and continues: a read there stops that command alone, for good, as it
    // would stop any program.
    {"Ksh93", {"/bin/ksh93", "-i"}, "PS1='READY> '\nset -o emacs\n", "Stopped", "$?", "${!}", true, false, true},
};

const shell_case *shell_named(const std::string &name)
{
    for (const shell_case &kind : shells) {
        if (kind.name == name)
            return &kind;
    }
    return nullptr;
}

bool start_shell(shell_run &shell, const shell_case &kind)
{
    shell.kind = &kind;
    if (!write_file(shell.folder.file("rc"), kind.rc))
        return false;
    terminal_options options;
    options.env = {"PS1=READY> ", "HISTFILE=/dev/null", "LC_ALL=C", "TERM=dumb", "ENV=" + shell.folder.file("rc")};
    shell.terminal = start_on_terminal(kind.argv, fresh_attributes(), options);
    return at_prompt(shell);
}

void type(shell_run &shell, const std::string &line) { send(shell.terminal.master, line + "\r"); }

bool at_prompt(shell_run &shell) { return read_until(shell.terminal.master, shell_prompt, shell.terminal.seen); }

bool reading(shell_run &shell) { return wait_for_attributes(shell.terminal.master, reading_without_echo); }

std::string stty(shell_run &shell)
{
    screen &seen = shell.terminal.seen;
    // Quoted apart, so that the echo of the command line holds no "TTY:".
    type(shell, "stty -g | sed 's/^/T''TY:/'");
    if (!read_until(shell.terminal.master, "TTY:", seen))
        return "(stty printed nothing)";
    const size_t from = seen.matched;
    if (!read_until(shell.terminal.master, "\r\n", seen) || !at_prompt(shell))
        return "(no prompt after stty)";
    return seen.text.substr(from, seen.text.find("\r\n", from) - from);
}

bool shell_knows_it_stopped(shell_run &shell)
{
    const size_t from = shell.terminal.seen.text.size();
    // bash (5.2) can miss the news of a stop that comes within moments of
    // its `bg`: the kernel sends it the SIGCHLD, it takes the signal, and it
    // asks for the child's state no more until it next waits for a child or
    // is sent another. A user's next command has it wait; `jobs` alone, a
    // builtin, would not, and would report the job running for ever.
    return wait_for([&] {
        type(shell, "/bin/true; jobs");
        return at_prompt(shell) && shell.terminal.seen.text.find(shell.kind->stopped, from) != std::string::npos;
    });
}

std::string end_shell(shell_run &shell)
{
    type(shell, "exit");
    return how_it_ended(shell.terminal.wait());
}

} // namespace harness
