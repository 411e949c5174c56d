// SPDX-License-Identifier: MIT
#include "enter_passphrase.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Every signal whose default action ends or stops the process, so that none
// of them can leave the terminal with echo off, and the one that continues
// it, so that echo goes off again however it was stopped. SIGKILL and SIGSTOP
// cannot be caught; the real-time signals, which end it too, have numbers
// known only at run time and are added to these.
// clang-format off
constexpr int guarded_signals[] = {
    // They end the process.
    SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
    SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS,
    // They stop it until it is continued.
    SIGTSTP, SIGTTIN, SIGTTOU,
    // It continues it, after any stop: SIGSTOP's too, which no handler sees.
    SIGCONT,
};
// clang-format on

// The terminal belongs to whoever is in its foreground: while the run is
// stopped or in the background, the shell or the user may set it up as they
// like. So the run touches the terminal only from the foreground. Each time it
// finds itself there (at the start, and whenever it is continued) it takes
// the terminal, and giving the terminal back, at a signal or at the end of the
// read, puts the record back, from the foreground only. Every call the
// handlers make is async-signal-safe.
//
// saved is the terminal as the run last took it from someone else, working
// the same with ECHO cleared, as the terminal reports it once set. echo_off
// says whether the run has set working and not yet given the terminal back.
//
// The retake rule. A take records what it finds and switches echo off,
// except where it finds the run's own working attributes while echo_off is
// set: then nothing is set and the record holds. That happens in three
// cases: a stop that no handler saw (SIGSTOP) and a continue with nobody
// changing the terminal in between; a continue with no stop at all; and the
// continue's own handler, which runs right after a stop's handler has taken
// the terminal again. Anything else was set by the shell or the user while
// the run was stopped or in the background, and is theirs to keep. A
// terminal with ECHO on is never the run's own, even when it matches working:
// a SIGSTOP between setting the terminal and reading it back lets the shell's
// mode in there.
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
char *read_typed_line(char *line, size_t size);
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
    // The stream's own descriptor is the terminal that was guarded; a stream
    // of some other kind is read as a stream.
    char *line = guarding && fileno(stdin) == STDIN_FILENO ? read_typed_line(entry, entry_size)
                                                           : read_line(entry, entry_size, stdin);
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

// How many times a signal has discarded what was typed, so that a read of the
// terminal can tell that bytes it took earlier went with it.
volatile sig_atomic_t typed_discarded = 0;

// In the terminal's foreground process group, or on a terminal that is not
// the controlling terminal of this session, where there is no job control
// and no one else to leave it to. The group, not the process: a command in a
// script shares the group of the shell that runs it.
bool in_foreground()
{
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground == getpgrp() || (foreground == -1 && errno == ENOTTY);
}

// Every attribute, so that any change the shell or the user made shows.
bool same_attributes(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           a.c_line == b.c_line && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

// Takes the terminal, from the foreground only, and switches echo off, as
// the record's rule says (see echo_guard).
void take_terminal(echo_guard &guard)
{
    // Every guarded signal is held back here, so none can come between the
    // foreground test and the change. SIGSTOP can, and a `bg` after it would
    // make the change land on the shell's settings; nothing can hold SIGSTOP
    // back, and the window is three system calls wide.
    termios found;
    if (!in_foreground() || tcgetattr(STDIN_FILENO, &found) != 0)
        return;
    const bool echo_on = (found.c_lflag & ECHO) != 0;
    if (guard.echo_off != 0 && !echo_on && same_attributes(found, guard.working))
        return;
    // Echo found off while the run holds the terminal is the run's own doing,
    // whoever set the rest: the user's choice of echo is the one on record.
    const tcflag_t users_echo = guard.echo_off != 0 && !echo_on ? guard.saved.c_lflag & ECHO : found.c_lflag & ECHO;
    guard.saved = found;
    guard.saved.c_lflag = (found.c_lflag & ~static_cast<tcflag_t>(ECHO)) | users_echo;
    guard.working = found;
    guard.working.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &guard.working);
    // Compared later as the terminal reports it, which may differ from what
    // was asked in bits the terminal does not keep.
    (void)tcgetattr(STDIN_FILENO, &guard.working);
    guard.echo_off = 1;
}

// Gives the terminal back, from the foreground only: in the background it
// holds the shell's settings, and the run leaves them alone. When the line is
// not complete, what was typed of it is discarded first, so that the next
// reader of the terminal, the shell above all, never gets part of the
// passphrase. The input alone: waiting for the output to drain could block a
// handler.
void give_back_terminal(echo_guard &guard, bool discard_typed)
{
    if (guard.echo_off == 0 || !in_foreground())
        return;
    if (discard_typed) {
        (void)tcflush(STDIN_FILENO, TCIFLUSH);
        typed_discarded = typed_discarded + 1;
    }
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &guard.saved);
    guard.echo_off = 0;
}

void on_guarded_signal(int sig);

// Takes hold of the terminal behind standard input: puts a handler on each
// guarded signal and, in the foreground, switches echo off, changing nothing
// else. False, with nothing changed, when standard input is not a terminal:
// then there are no attributes to apply or to restore.
bool guard_terminal(echo_guard &guard)
{
    termios probe;
    if (tcgetattr(STDIN_FILENO, &probe) != 0)
        return false;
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
    // What the caller had blocked stays blocked: the mask is put back as it
    // was, not unblocked.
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
    take_terminal(guard);
    (void)sigprocmask(SIG_SETMASK, &before, nullptr);
    return true;
}

// Waits until the descriptor has input, or has hung up. A read returns
// EAGAIN only where an earlier program left the descriptor's file description
// non-blocking; that description is shared with the shell and the programs
// after this one, so its flags stay as they are and the wait is here. A
// signal that ends the wait has been handled; the caller reads again.
void wait_for_input(int fd)
{
    pollfd waiting{fd, POLLIN, 0};
    (void)poll(&waiting, 1, -1);
}

// Reads one line as fgets does: up to and including the first line feed, at
// most size - 1 bytes, then a NUL; null at end of input before any byte and on
// a read error. It exists because fgets gives up on a read that a signal
// interrupted, which a caller's handler installed without SA_RESTART does,
// and user-mode emulators do even for a signal that is ignored: here the read
// goes on, so the line is never cut short or lost; and input that has not
// come yet is waited for (see wait_for_input).
char *read_line(char *line, size_t size, FILE *stream)
{
    size_t length = 0;
    while (length + 1 < size) {
        const int c = getc(stream);
        if (c == EOF && ferror(stream) != 0 && (errno == EINTR || errno == EAGAIN)) {
            const bool not_yet = errno == EAGAIN;
            clearerr(stream);
            if (not_yet)
                wait_for_input(fileno(stream));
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

// Whether a read of the terminal returns a whole line: canonical input that
// the terminal handles itself, not left to the other side (EXTPROC).
bool reads_whole_lines()
{
    termios now;
    return tcgetattr(STDIN_FILENO, &now) == 0 && (now.c_lflag & ICANON) != 0 && (now.c_lflag & EXTPROC) == 0;
}

// Reads and drops the rest of a line too long for the entry, up to and
// including its line feed or the end of input: it is part of what the user
// typed, and the next reader of the terminal is the shell. A signal that
// discarded what was typed has taken it already, and what comes after that
// is typed afresh.
void drop_rest_of_line(sig_atomic_t discards)
{
    char rest[256] = {};
    while (typed_discarded == discards) {
        const ssize_t n = read(STDIN_FILENO, rest, reads_whole_lines() ? sizeof rest : 1);
        if (n < 0 && errno == EAGAIN) {
            wait_for_input(STDIN_FILENO);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || rest[n - 1] == '\n')
            break;
    }
    explicit_bzero(rest, sizeof rest);
}

// Reads one line from the terminal, as read_line does from a stream, with
// three differences. Where the terminal hands over whole lines, one read
// takes the line, so that a signal finds it either still in the terminal,
// where the discard at the signal takes all of it, or all read; elsewhere it
// reads a byte at a time, and bytes read before a discard go with it, so that
// the line is what the user typed after the signal. A byte the read took
// just before the signal came is kept: the read cannot tell it from one
// typed after. And the rest of an overlong line is dropped (see
// drop_rest_of_line).
char *read_typed_line(char *line, size_t size)
{
    size_t length = 0;
    sig_atomic_t discards = typed_discarded;
    bool ended = false;
    while (!ended && length + 1 < size) {
        const ssize_t n = read(STDIN_FILENO, line + length, reads_whole_lines() ? size - 1 - length : 1);
        if (n < 0 && errno == EAGAIN) {
            wait_for_input(STDIN_FILENO);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return nullptr;
        if (n == 0)
            break;
        if (typed_discarded != discards) {
            (void)memmove(line, line + length, static_cast<size_t>(n));
            length = 0;
            discards = typed_discarded;
        }
        length += static_cast<size_t>(n);
        ended = line[length - 1] == '\n';
    }
    if (!ended && length + 1 == size)
        drop_rest_of_line(discards);
    if (length == 0)
        return nullptr;
    line[length] = '\0';
    return line;
}

// A guarded signal during the read. A continue takes the terminal (see
// echo_guard for when that changes nothing), so that nothing typed after
// `fg` is shown, however the run was stopped. Any other
// signal gives the terminal back, without what was typed so far, before it
// takes its default effect, so that neither the end nor the stop of the
// process leaves the user's typing hidden or hands it to the shell; a run
// that is continued after its stop goes on reading.
void on_guarded_signal(int sig)
{
    const int saved_errno = errno;
    echo_guard *guard = active_guard;
    if (sig == SIGCONT) {
        if (guard != nullptr)
            take_terminal(*guard);
        errno = saved_errno;
        return;
    }
    if (guard != nullptr)
        give_back_terminal(*guard, true);

    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    (void)sigemptyset(&default_action.sa_mask);
    (void)sigaction(sig, &default_action, nullptr);

    // Only this signal is let through here: every other guarded one waits,
    // the continue among them, until this handler returns.
    sigset_t just_this;
    (void)sigemptyset(&just_this);
    (void)sigaddset(&just_this, sig);
    (void)sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    // The ending signals do not come back from here.
    (void)raise(sig);

    // Continued after a stop, or never stopped, as under a debugger that
    // drops the stop: the terminal is taken again here, and the continue's
    // own handler, which runs next, finds it taken (see echo_guard). The same
    // signal coming again before it is held back finds its default action
    // and stops the run once more, with the terminal already given back.
    (void)sigprocmask(SIG_BLOCK, &just_this, nullptr);
    if (guard != nullptr) {
        (void)sigaction(sig, &guard->action, nullptr);
        take_terminal(*guard);
    }
    errno = saved_errno;
}

// Gives the terminal back, keeping what was typed after the line for the next
// reader, and puts back the signal handling that guard_terminal found.
void release_terminal(echo_guard &guard)
{
    // Held back again: a stop signal that came between the two steps would
    // switch echo off once more when the process is continued. One that came
    // after the read and before this point discards what was typed after the
    // line; the run then stops or ends by it, and no passphrase is lost.
    sigset_t before;
    (void)sigprocmask(SIG_BLOCK, &guard.guarded, &before);
    give_back_terminal(guard, false);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (guard.handled[sig])
            (void)sigaction(sig, &guard.previous[sig], nullptr);
    }
    active_guard = nullptr;
    (void)sigprocmask(SIG_SETMASK, &before, nullptr);
}

} // namespace
