// SPDX-License-Identifier: MIT
#include "enter_passphrase.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Every signal whose default action ends or stops the process, so that none
// of them can leave the terminal with echo off. SIGKILL and SIGSTOP cannot be
// caught; the real-time signals, which end it too, have numbers known only at
// run time and are added to these.
constexpr int guarded_signals[] = {
    // They end the process.
    SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
    SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS,
    // They stop it until it is continued.
    SIGTSTP, SIGTTIN, SIGTTOU,
};

// The terminal as it was found and as it is during the read, and what each
// guarded signal did before, so that all of it can be put back. echo_off says
// whether the terminal now has echo switched off by us: only then is there
// anything to put back.
struct echo_guard {
    termios saved;
    termios working;
    sigset_t guarded;
    struct sigaction action;
    struct sigaction previous[NSIG];
    bool handled[NSIG];
    volatile sig_atomic_t echo_off;
};

bool guard_terminal(echo_guard &guard);
char *read_line(char *line, size_t size, FILE *stream);
void release_terminal(echo_guard &guard);

} // namespace

char *enter_passphrase(char (&entry)[entry_size])
{
    // Unbuffered, so that the stream keeps no copy of the passphrase in a
    // buffer of its own, and whatever follows the line stays unread.
    (void)setvbuf(stdin, nullptr, _IONBF, 0);

    (void)fputs("Enter password (not echoed): ", stdout);
    // The prompt must be out before the read waits for the user, wherever
    // standard output goes.
    (void)fflush(stdout);

    echo_guard guard;
    const bool guarding = guard_terminal(guard);
    char *line = read_line(entry, entry_size, stdin);
    if (guarding)
        release_terminal(guard);

    // The user's line feed was not echoed; this one moves the output on.
    (void)putchar('\n');
    (void)fflush(stdout);

    if (line == nullptr)
        return nullptr;
    return take_passphrase(line);
}

char *take_passphrase(char *line)
{
    // The read stores at most one line feed, at the end, so the first token
    // is the line without it; a line of nothing but a line feed has no token.
    char *position = nullptr;
    return strtok_r(line, "\n", &position);
}

namespace {

// The guard a signal handler works from; set only while the handlers are in place.
echo_guard *volatile active_guard = nullptr;

// In the terminal's foreground process group, or on a terminal that is not
// the controlling terminal of this session, where there is no job control
// and no one else to leave it to.
bool in_foreground()
{
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground == getpgrp() || (foreground == -1 && errno == ENOTTY);
}

// A process outside the terminal's foreground must leave the terminal alone:
// the shell that owns it then has settings of its own on it.
void echo_off_if_in_foreground(echo_guard &guard)
{
    if (!in_foreground())
        return;
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &guard.working);
    guard.echo_off = 1;
}

void on_guarded_signal(int sig);

// Takes hold of the terminal behind standard input: saves its attributes,
// puts a handler on each guarded signal and, in the foreground, switches echo
// off, changing nothing else. False, with nothing changed, when standard input
// is not a terminal: then there are no attributes to apply or to restore.
bool guard_terminal(echo_guard &guard)
{
    if (tcgetattr(STDIN_FILENO, &guard.working) != 0)
        return false;
    guard.saved = guard.working;
    guard.working.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    guard.echo_off = 0;

    (void)sigemptyset(&guard.guarded);
    for (int sig : guarded_signals)
        (void)sigaddset(&guard.guarded, sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        (void)sigaddset(&guard.guarded, sig);
    guard.action = {};
    guard.action.sa_handler = on_guarded_signal;
    // One guarded signal at a time; a read it interrupted goes on afterwards.
    guard.action.sa_mask = guard.guarded;
    guard.action.sa_flags = SA_RESTART;

    // With the guarded signals held back, no signal can find echo off and
    // no handler in place, or a handler in place with no guard to work from.
    sigset_t before;
    (void)sigprocmask(SIG_BLOCK, &guard.guarded, &before);
    active_guard = &guard;
    for (int sig = 1; sig < NSIG; ++sig) {
        guard.handled[sig] = false;
        if (sigismember(&guard.guarded, sig) != 1 || sigaction(sig, nullptr, &guard.previous[sig]) != 0)
            continue;
        // A signal the caller chose to ignore stays ignored.
        if (guard.previous[sig].sa_handler == SIG_IGN)
            continue;
        guard.handled[sig] = sigaction(sig, &guard.action, nullptr) == 0;
    }
    echo_off_if_in_foreground(guard);
    (void)sigprocmask(SIG_SETMASK, &before, nullptr);
    return true;
}

// Reads one line as fgets does: up to and including the first line feed, at
// most size - 1 bytes, then a NUL; null at end of input before any byte and on
// a read error. Unlike fgets, a read that a signal interrupted without ending
// the run goes on, so that the line is never cut short or lost.
char *read_line(char *line, size_t size, FILE *stream)
{
    size_t length = 0;
    while (length + 1 < size) {
        const int c = getc(stream);
        if (c == EOF && ferror(stream) != 0 && errno == EINTR) {
            clearerr(stream);
            continue;
        }
        if (c == EOF)
            break;
        line[length++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    if (length == 0 || ferror(stream) != 0)
        return nullptr;
    line[length] = '\0';
    return line;
}

// Puts the terminal back before the signal takes its default effect, so that
// neither the end nor the stop of the process leaves the user's typing
// hidden. A stopped process that is continued in the foreground switches echo
// off again before the read goes on, so nothing typed after `fg` is shown;
// continued in the background, it leaves the terminal to the shell. Only
// async-signal-safe calls here.
void on_guarded_signal(int sig)
{
    const int saved_errno = errno;
    echo_guard *guard = active_guard;
    if (guard != nullptr && guard->echo_off != 0) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &guard->saved);
        guard->echo_off = 0;
    }

    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    (void)sigemptyset(&default_action.sa_mask);
    (void)sigaction(sig, &default_action, nullptr);

    sigset_t just_this;
    (void)sigemptyset(&just_this);
    (void)sigaddset(&just_this, sig);
    (void)sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    // The ending signals do not come back from here.
    (void)raise(sig);

    // Continued after a stop.
    (void)sigprocmask(SIG_BLOCK, &just_this, nullptr);
    if (guard != nullptr) {
        (void)sigaction(sig, &guard->action, nullptr);
        echo_off_if_in_foreground(*guard);
    }
    errno = saved_errno;
}

// Puts back the terminal, if echo was switched off, and the signal handling
// that guard_terminal found.
void release_terminal(echo_guard &guard)
{
    // Held back again: a stop signal that came between the two steps would
    // switch echo off once more when the process is continued.
    sigset_t before;
    (void)sigprocmask(SIG_BLOCK, &guard.guarded, &before);
    if (guard.echo_off != 0) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &guard.saved);
        guard.echo_off = 0;
    }
    for (int sig = 1; sig < NSIG; ++sig) {
        if (guard.handled[sig])
            (void)sigaction(sig, &guard.previous[sig], nullptr);
    }
    active_guard = nullptr;
    (void)sigprocmask(SIG_SETMASK, &before, nullptr);
}

} // namespace
