// SPDX-License-Identifier: MIT
#include "enter_passphrase.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

// Every signal whose default action ends or stops the process, so that none
// of them can leave the terminal with echo off, and the one that continues
// it, so that echo goes off again however it was stopped. SIGKILL and SIGSTOP
// cannot be caught; the real-time signals, which end it too, have numbers
// known only at run time and are added to these. While the run holds the
// terminal they are held back everywhere but in its wait for input, where
// their handler records them, and the run acts on them when the wait returns
// (see act_on_signals).
// clang-format off
constexpr int guarded_signals[] = {
    // They end the process.
    SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ,
    SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
    // They stop it until it is continued.
    SIGTSTP, SIGTTIN, SIGTTOU,
    // It continues it, after any stop: SIGSTOP's too, which no handler sees.
    SIGCONT,
};

// The faults that the program's own instructions raise. A mask cannot hold
// them back: the kernel ends a process whose fault is blocked, and runs no
// handler. So they are never held back, and their handler puts the terminal
// back at once, whatever the run is doing, and lets the fault end the run
// (see on_fault). SIGABRT is one of them: abort() lets it through whatever
// the mask, after a failed check of the C library or the compiler's own.
constexpr int fault_signals[] = {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};
// clang-format on

// The run's hold on the terminal behind standard input.
//
// The terminal belongs to whoever is in its foreground: while the run is
// stopped or in the background, the shell or the user may set it up as they
// like. So the run touches the terminal only from the foreground. Each time it
// finds itself there (at the start, and whenever it is continued) it takes
// the terminal, and giving the terminal back, at a signal or at the end of the
// read, puts the record back, from the foreground only.
//
// saved[current] is the terminal as the run last took it from someone else,
// and what it gives back; working is the same with ECHO cleared, as the
// terminal reports it once set. holds says whether the run has set working
// and not yet given the terminal back. A take writes the record not current
// and then makes it current, so that the fault handler, which may run between
// any two statements, always finds a whole record to put back.
//
// The retake rule, with every case. A take records what it finds and
// switches echo off, except where it finds the run's own working attributes
// while the run holds the terminal: then nothing is set and the record holds.
// That happens in three cases: a stop that no handler saw (SIGSTOP) and a
// continue with nobody changing the terminal in between; a continue with no
// stop at all; and the continue of a stop the run acted on, which comes once
// the run, continued, has taken the terminal again. Anything else was set by
// the shell or the user while the run was stopped or in the background, and
// is theirs to keep, with one exception each way for ECHO: a terminal found
// with ECHO on is never the run's own, even when it matches working (a SIGSTOP
// between setting the terminal and reading it back lets the shell's mode in
// there); and ECHO found off while the run holds the terminal is the run's
// own doing, whoever set the rest, so the user's ECHO on record stays.
struct terminal_hold {
    termios saved[2];
    volatile sig_atomic_t current;
    termios working;
    volatile sig_atomic_t holds;
    // The signals held back while the run holds the terminal, and the mask
    // the caller had, which is in force in the wait.
    sigset_t guarded;
    sigset_t callers_mask;
    struct sigaction recording;
    struct sigaction previous[NSIG];
    bool handled[NSIG];
    // The terminal opened again, non-blocking, for the run's reads alone (see
    // open_reader), or -1.
    int reader;
};

bool hold_terminal(terminal_hold &hold);
char *read_typed_line(char *line, size_t size, terminal_hold &hold);
char *read_line(char *line, size_t size);
void release_terminal(terminal_hold &hold);

} // namespace

char *enter_passphrase(char (&entry)[entry_size])
{
    (void)fputs("Enter password (not echoed): ", stdout);
    // The prompt must be out before the read waits for the user, wherever
    // standard output goes.
    (void)fflush(stdout);

    terminal_hold hold;
    char *line = nullptr;
    if (hold_terminal(hold)) {
        line = read_typed_line(entry, entry_size, hold);
        release_terminal(hold);
    } else {
        line = read_line(entry, entry_size);
    }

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

// Which guarded signals have come since the run last acted on them. Only the
// handler sets them, and it runs only in the wait; only the main flow clears
// them, with every guarded signal held back.
volatile sig_atomic_t arrived[NSIG];
volatile sig_atomic_t any_arrived = 0;

// The hold the fault handler puts back; set only while the handlers are in place.
terminal_hold *volatile faulting_hold = nullptr;

// Outside the terminal's foreground: another process group has it. A
// terminal that is not the controlling terminal of this session (no job
// control, no one else to leave it to) or that has hung up has no other
// group, and its calls fail or end the read by themselves. The group, not the
// process: a command in a script shares the group of the shell that runs it.
bool in_background()
{
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground > 0 && foreground != getpgrp();
}

// Every attribute, so that any change the shell or the user made shows.
bool same_attributes(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           a.c_line == b.c_line && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

// The signal's default action in place of a handler.
void take_default_action(int sig)
{
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    (void)sigaction(sig, &default_action, nullptr);
}

// The set of one signal.
sigset_t only(int sig)
{
    sigset_t set;
    (void)sigemptyset(&set);
    (void)sigaddset(&set, sig);
    return set;
}

// Takes the terminal, from the foreground only, and switches echo off, as the
// retake rule says (see terminal_hold). Every guarded signal is held back
// here, so none can come between the foreground test and the change. SIGSTOP
// can, and a `bg` after it would make the change land on the shell's
// settings; nothing can hold SIGSTOP back, and the window is three system
// calls wide.
void take_terminal(terminal_hold &hold)
{
    termios found;
    if (in_background() || tcgetattr(STDIN_FILENO, &found) != 0)
        return;
    const bool echo_on = (found.c_lflag & ECHO) != 0;
    if (hold.holds != 0 && !echo_on && same_attributes(found, hold.working))
        return;
    const tcflag_t users_echo =
        hold.holds != 0 && !echo_on ? hold.saved[hold.current].c_lflag & ECHO : found.c_lflag & ECHO;
    const int next = 1 - hold.current;
    hold.saved[next] = found;
    hold.saved[next].c_lflag = (found.c_lflag & ~static_cast<tcflag_t>(ECHO)) | users_echo;
    hold.current = next;
    hold.working = found;
    hold.working.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Marked before the change, so that a fault from here on puts the record back.
    hold.holds = 1;
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &hold.working);
    // Compared later as the terminal reports it, which may differ from what
    // was asked in bits the terminal does not keep.
    (void)tcgetattr(STDIN_FILENO, &hold.working);
}

// Gives the terminal back, from the foreground only: in the background it
// holds the shell's settings, and the run leaves them alone. When the line is
// not complete, what was typed of it is discarded first, so that the next
// reader of the terminal, the shell above all, never gets part of the
// passphrase. The input alone: waiting for the output to drain could block
// the fault handler.
void give_back_terminal(terminal_hold &hold, bool discard_typed)
{
    if (hold.holds == 0 || in_background())
        return;
    if (discard_typed)
        (void)tcflush(STDIN_FILENO, TCIFLUSH);
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &hold.saved[hold.current]);
    hold.holds = 0;
}

// The handler of the guarded signals: it only records (see act_on_signals).
void record_signal(int sig)
{
    arrived[sig] = 1;
    any_arrived = 1;
}

void on_fault(int sig);

// The wait says input is there, but a signal key typed between the wait and
// the read flushes it (so does another reader), and a read of descriptor 0
// would then wait with every guarded signal held back: a Ctrl-Z would take
// effect only at the next key. So the run reads from a file description of
// its own, opened non-blocking on the same terminal, whose read returns at
// once when the input has gone, and the loop waits again. Descriptor 0's own
// description, which the shell shares, keeps its flags. Where the terminal
// cannot be opened again (a terminal of another user's, or one held
// exclusive), -1: the run reads descriptor 0, and the window stays open.
int open_reader()
{
    const int reader = open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened {};
    struct stat terminal {};
    if (reader >= 0 && (fstat(reader, &opened) != 0 || fstat(STDIN_FILENO, &terminal) != 0 ||
                        !S_ISCHR(opened.st_mode) || opened.st_rdev != terminal.st_rdev)) {
        (void)close(reader);
        return -1;
    }
    return reader;
}

// Takes hold of the terminal behind standard input: holds the guarded signals
// back, puts the recording handler on each and the fault handler on the
// faults, and, in the foreground, switches echo off, changing nothing else.
// False, with nothing changed, when standard input is not a terminal: then
// there are no attributes to apply or to restore.
bool hold_terminal(terminal_hold &hold)
{
    termios probe;
    if (tcgetattr(STDIN_FILENO, &probe) != 0)
        return false;
    hold.holds = 0;
    hold.current = 0;
    hold.saved[0] = probe;
    hold.working = probe;
    hold.reader = open_reader();

    (void)sigemptyset(&hold.guarded);
    for (int sig : guarded_signals)
        (void)sigaddset(&hold.guarded, sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        (void)sigaddset(&hold.guarded, sig);
    sigset_t faults;
    (void)sigemptyset(&faults);
    for (int sig : fault_signals)
        (void)sigaddset(&faults, sig);
    // No SA_RESTART: the wait a signal ends returns, and the run acts on it.
    hold.recording = {};
    hold.recording.sa_handler = record_signal;
    hold.recording.sa_mask = hold.guarded;
    struct sigaction fault {};
    fault.sa_handler = on_fault;
    fault.sa_mask = hold.guarded;

    // What the caller had blocked stays blocked: the mask is put back as it
    // was at the end, and is the mask of the wait.
    (void)sigprocmask(SIG_BLOCK, &hold.guarded, &hold.callers_mask);
    faulting_hold = &hold;
    for (int sig = 1; sig < NSIG; ++sig) {
        hold.handled[sig] = false;
        arrived[sig] = 0;
        const bool guarded = sigismember(&hold.guarded, sig) == 1;
        if ((!guarded && sigismember(&faults, sig) != 1) || sigaction(sig, nullptr, &hold.previous[sig]) != 0)
            continue;
        // A signal the caller chose to ignore stays ignored.
        if (hold.previous[sig].sa_handler == SIG_IGN)
            continue;
        hold.handled[sig] = sigaction(sig, guarded ? &hold.recording : &fault, nullptr) == 0;
    }
    any_arrived = 0;
    take_terminal(hold);
    return true;
}

// An ending or stopping signal takes its default effect: the terminal is
// given back without what was typed, so that neither the end nor the stop of
// the process leaves the user's typing hidden or hands it to the shell, and
// the signal alone is let through; every other guarded one waits, the
// continue among them. Continued, or never stopped (as under a debugger that
// drops the stop, or in a group that no one could continue, where the kernel
// drops it), the run puts its handler back and takes the terminal again.
void let_signal_act(int sig, terminal_hold &hold)
{
    give_back_terminal(hold, true);
    take_default_action(sig);
    const sigset_t just_this = only(sig);
    (void)raise(sig);
    // The ending signals do not come back from here.
    (void)sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    (void)sigprocmask(SIG_BLOCK, &just_this, nullptr);
    (void)sigaction(sig, &hold.recording, nullptr);
    take_terminal(hold);
}

// Acts on the guarded signals recorded in the wait: a continue takes the
// terminal (see terminal_hold for when that changes nothing), so that nothing
// typed after `fg` is shown, however the run was stopped; any other lets the
// signal act. True when what was typed went with a signal: the line starts
// afresh, with what the user types after it.
bool act_on_signals(terminal_hold &hold)
{
    bool discarded = false;
    while (any_arrived != 0) {
        any_arrived = 0;
        for (int sig = 1; sig < NSIG; ++sig) {
            if (arrived[sig] == 0)
                continue;
            arrived[sig] = 0;
            if (sig == SIGCONT) {
                take_terminal(hold);
            } else {
                let_signal_act(sig, hold);
                discarded = true;
            }
        }
    }
    return discarded;
}

// Outside the terminal's foreground the run does not read: it stops as the
// terminal stops any reader there, with SIGTTIN to its process group, and
// takes the terminal when continued. False where the terminal would refuse
// the read instead: SIGTTIN ignored or blocked by the caller, or a group that
// no one could continue, where the stop is dropped.
bool stop_for_input(terminal_hold &hold)
{
    if (!hold.handled[SIGTTIN] || sigismember(&hold.callers_mask, SIGTTIN) == 1)
        return false;
    (void)kill(0, SIGTTIN);
    let_signal_act(SIGTTIN, hold);
    // A stop that happened has been continued, and the continue is held
    // back: taken here, so that it tells of this stop alone. It has nothing
    // left to do: the terminal has been taken again.
    const sigset_t continues = only(SIGCONT);
    const timespec at_once{0, 0};
    const bool continued = sigtimedwait(&continues, nullptr, &at_once) == SIGCONT;
    return continued || !in_background();
}

// Whether a read of the terminal returns a whole line: canonical input that
// the terminal handles itself, not left to the other side (EXTPROC).
bool reads_whole_lines()
{
    termios now;
    return tcgetattr(STDIN_FILENO, &now) == 0 && (now.c_lflag & ICANON) != 0 && (now.c_lflag & EXTPROC) == 0;
}

// Reads one line from the terminal, as read_line does from a pipe, in one
// loop with one waiting point: signals are taken only in the wait, and a read
// is made only once the wait says input is there, so no signal comes during a
// read. Where the terminal hands over whole lines, one read takes the line;
// elsewhere it reads a byte at a time, so that what follows the line stays
// for the next reader. Bytes are kept while there is room; the rest of a line
// too long for the entry is read and dropped up to its line feed or the end
// of input, for it is part of what the user typed and the next reader of the
// terminal is the shell. A signal that discarded what was typed empties what
// was kept: the line is what the user types after it.
char *read_typed_line(char *line, size_t size, terminal_hold &hold)
{
    char rest[256] = {};
    size_t length = 0;
    bool full = false;
    char *got = nullptr;
    for (;;) {
        if (in_background()) {
            if (!stop_for_input(hold))
                break;
            continue;
        }
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ppoll(&input, 1, nullptr, &hold.callers_mask);
        if (act_on_signals(hold)) {
            length = 0;
            full = false;
            continue;
        }
        // Ended by a handler of the caller's, for a signal the run leaves alone.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        char *into = full ? rest : line + length;
        const size_t room = full ? sizeof rest : size - 1 - length;
        const ssize_t n = read(hold.reader >= 0 ? hold.reader : STDIN_FILENO, into, reads_whole_lines() ? room : 1);
        // The input went before the read (see open_reader), or the read was
        // refused from the background, after a stop no handler saw and a
        // `bg`: the loop waits again, or stops the run for it.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || (errno == EIO && in_background())))
            continue;
        if (n < 0)
            break;
        if (n == 0 || into[n - 1] == '\n') {
            length += full ? 0 : static_cast<size_t>(n);
            got = length == 0 ? nullptr : line;
            break;
        }
        if (!full) {
            length += static_cast<size_t>(n);
            full = length + 1 == size;
        }
    }
    explicit_bzero(rest, sizeof rest);
    if (got != nullptr)
        line[length] = '\0';
    return got;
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

// Reads one line from a pipe or a file as fgets does: up to and including the
// first line feed, at most size - 1 bytes, then a NUL; null at end of input
// before any byte and on a read error. A byte at a time, so that whatever
// follows the line stays unread for the next reader. Unlike fgets, a read
// that a signal interrupted (as a caller's handler installed without
// SA_RESTART does, and user-mode emulators do even for a signal that is
// ignored) goes on, so the line is never cut short or lost; and input that
// has not come yet is waited for (see wait_for_input).
char *read_line(char *line, size_t size)
{
    size_t length = 0;
    while (length + 1 < size) {
        const ssize_t n = read(STDIN_FILENO, line + length, 1);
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
        if (line[length++] == '\n')
            break;
    }
    if (length == 0)
        return nullptr;
    line[length] = '\0';
    return line;
}

// A fault, or a fault's signal sent by another process: the terminal is given
// back at once, without what was typed, and the signal ends the run by its
// default action. Every call here is async-signal-safe.
void on_fault(int sig)
{
    terminal_hold *hold = faulting_hold;
    if (hold != nullptr && hold->holds != 0 && !in_background()) {
        (void)tcflush(STDIN_FILENO, TCIFLUSH);
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &hold->saved[hold->current]);
    }
    take_default_action(sig);
    const sigset_t just_this = only(sig);
    (void)sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    (void)raise(sig);
}

// Gives the terminal back, keeping what was typed after the line for the next
// reader, and puts back the signal handling and the mask that hold_terminal
// found. A guarded signal that came after the last wait is still pending: it
// takes the caller's handling once the mask is back, the terminal given back
// before it.
void release_terminal(terminal_hold &hold)
{
    give_back_terminal(hold, false);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (hold.handled[sig])
            (void)sigaction(sig, &hold.previous[sig], nullptr);
    }
    faulting_hold = nullptr;
    if (hold.reader >= 0)
        (void)close(hold.reader);
    (void)sigprocmask(SIG_SETMASK, &hold.callers_mask, nullptr);
}

} // namespace
