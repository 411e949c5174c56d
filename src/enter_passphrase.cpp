// SPDX-License-Identifier: MIT
#include "enter_passphrase.h"

#include <atomic>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

// Every signal whose default action ends or stops the process, so that none
// of them can leave the terminal with echo off, and the one that continues
// it, so that echo goes off again however it was stopped. SIGKILL and SIGSTOP
// cannot be caught; the real-time signals, which end it too, run from a
// number known only at run time to the last one (NSIG - 1), and are added to
// these. While the run guards the terminal they are held back everywhere but
// in its wait for input, where their handler records them, and the run acts
// on them when the wait returns (see act_on_signals).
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

// The signal of the timer that bounds a read of descriptor 0 (see
// read_input). Its ticks are told from a SIGALRM of anyone else's by their
// origin, so the caller's own alarms keep their meaning.
constexpr int tick_signal = SIGALRM;
constexpr long tick_nanoseconds = 100L * 1000 * 1000;

// The run's guard over the terminal behind standard input.
//
// The terminal belongs to whoever is in its foreground: while the run is
// stopped or in the background, the shell or the user may set it up as they
// like. This is the one rule of where the run may change the terminal: from
// the foreground, and from anywhere while the terminal is still exactly as the
// run set it (nobody else has touched it since, so it is still the run's to
// undo). take_terminal and give_back_terminal apply it.
//
// saved[current] is the terminal as the run last took it from someone else,
// and what it gives back, with whatever someone else has changed since the
// run set working (see with_others_changes); working is what the run set, as
// the terminal reports it once set. echo_is_ours says whether the run has set
// working and not yet given the terminal back. A take writes the record not
// current and then makes it current, so that the fault handler, which may
// run between any two statements, always finds a whole record to put back.
//
// The retake rule: what a take does with what it finds, in the foreground.
//
//   echo_is_ours  ECHO found  found == working  the take
//   no            any         any               records found, sets working
//   yes           on          any               records found, sets working
//   yes           off         yes               nothing: it is the run's own
//   yes           off         no                records the old record with
//                                               others' changes, sets working
//
// Found with ECHO on, the terminal is never the run's own, even when it
// matches working (a SIGSTOP between setting the terminal and reading it back
// lets the shell's mode in there). ECHO found off while the run holds the
// terminal is the run's own doing, whoever set the rest, so the user's ECHO
// stays as recorded. The run's own working attributes are found in three
// cases: a stop that no handler saw (SIGSTOP) and a continue with nobody
// changing the terminal in between; a continue with no stop at all; and the
// continue of a stop the run acted on, which comes once the run, continued,
// has taken the terminal again.
struct terminal_guard {
    termios saved[2];
    volatile sig_atomic_t current;
    termios working;
    volatile sig_atomic_t echo_is_ours;
    // The signals held back while the run guards the terminal; the mask the
    // caller had, which is in force in the wait.
    sigset_t guarded;
    sigset_t callers_mask;
    struct sigaction recording;
    struct sigaction previous[NSIG];
    bool handled[NSIG];
    // The terminal opened again, non-blocking, for the run's reads alone (see
    // open_reader), or -1.
    int reader;
    // The timer that bounds a read of descriptor 0, where there is no reader.
    bool ticks;
    timer_t tick_timer;
};

bool guard_signals(terminal_guard &guard);
char *read_terminal_line(char *line, size_t size, terminal_guard &guard);
char *read_stream_line(char *line, size_t size);
void restore_signals(terminal_guard &guard);
char *take_passphrase(char *line);

} // namespace

char *enter_passphrase(char (&entry)[entry_size])
{
    (void)fputs("Enter password (not echoed): ", stdout);
    // The prompt must be out before the read waits for the user, wherever
    // standard output goes.
    (void)fflush(stdout);

    terminal_guard guard;
    char *line = nullptr;
    if (guard_signals(guard)) {
        line = read_terminal_line(entry, entry_size, guard);
        restore_signals(guard);
    } else {
        line = read_stream_line(entry, entry_size);
    }

    // The user's line feed was not echoed; this one moves the output on.
    (void)putchar('\n');
    (void)fflush(stdout);

    if (line == nullptr)
        return nullptr;
    return take_passphrase(line);
}

namespace {

// The passphrase out of a line as fgets stores it: the text up to its line
// feed, or up to its first NUL byte; null when that text is empty. The read
// stores at most one line feed, at the end, so the first token is the line
// without it; a line of nothing but a line feed has no token.
char *take_passphrase(char *line)
{
    char *position = nullptr;
    return strtok_r(line, "\n", &position);
}

// Which guarded signals have come since the run last acted on them. Only the
// handler sets them, and it runs only in the wait (and, for the tick signal,
// in a read of descriptor 0); only the main flow clears them, with every
// guarded signal held back.
volatile sig_atomic_t arrived[NSIG];
volatile sig_atomic_t any_arrived = 0;

// What the timer's ticks carry, to tell them from anyone else's signal.
char tick_mark;

// The guard the fault handler puts back; set only while the handlers are in place.
terminal_guard *volatile faulting_guard = nullptr;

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

// Every attribute, so that any change the shell or the user made shows. The
// speeds as tcgetattr stores them, rather than through cfgetispeed and
// cfgetospeed: two more functions bound at the start of every run.
bool same_attributes(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           a.c_line == b.c_line && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && a.c_ispeed == b.c_ispeed &&
           a.c_ospeed == b.c_ospeed;
}

// The current record, with what someone else changed after the run set
// working: each bit and field that is found other than the run set it is
// taken as found, and the rest from the record, the run's own changes among
// them (see working_attributes), which the run undoes. Someone else: a shell
// that took the foreground and handed it back with no stop and no continue,
// or another process of the run's group.
termios with_others_changes(const terminal_guard &guard, const termios &found)
{
    const termios &record = guard.saved[guard.current];
    const termios &working = guard.working;
    termios result = record;
    const auto take_changed_bits = [&](tcflag_t termios::*flags) {
        const tcflag_t changed = working.*flags ^ found.*flags;
        result.*flags = (record.*flags & ~changed) | (found.*flags & changed);
    };
    take_changed_bits(&termios::c_iflag);
    take_changed_bits(&termios::c_oflag);
    take_changed_bits(&termios::c_cflag);
    take_changed_bits(&termios::c_lflag);
    if (found.c_line != working.c_line)
        result.c_line = found.c_line;
    for (size_t i = 0; i < sizeof found.c_cc; ++i) {
        if (found.c_cc[i] != working.c_cc[i])
            result.c_cc[i] = found.c_cc[i];
    }
    if (found.c_ispeed != working.c_ispeed)
        result.c_ispeed = found.c_ispeed;
    if (found.c_ospeed != working.c_ospeed)
        result.c_ospeed = found.c_ospeed;
    return result;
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

// What the run sets: the terminal as found, with echo off. Where the terminal
// hands over bytes as they come, each byte wakes the wait: with a minimum of
// more than one and no time, the terminal would report input only once that
// many bytes are there, and the end of a line typed a key at a time would
// never wake the run.
termios working_attributes(const termios &found)
{
    termios working = found;
    working.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if ((working.c_lflag & ICANON) == 0) {
        working.c_cc[VMIN] = 1;
        working.c_cc[VTIME] = 0;
    }
    return working;
}

// Takes the terminal, from the foreground only, as the retake rule says (see
// terminal_guard). Every guarded signal is held back here, so none can come
// between the foreground test and the change. SIGSTOP can, and a `bg` after
// it would make the change land on the shell's settings; nothing can hold
// SIGSTOP back, and the window is three system calls wide.
void take_terminal(terminal_guard &guard)
{
    termios found;
    if (in_background() || tcgetattr(STDIN_FILENO, &found) != 0)
        return;
    const bool echo_on = (found.c_lflag & ECHO) != 0;
    if (guard.echo_is_ours != 0 && !echo_on && same_attributes(found, guard.working))
        return;
    const int next = 1 - guard.current;
    guard.saved[next] = guard.echo_is_ours != 0 && !echo_on ? with_others_changes(guard, found) : found;
    // The fault handler may run at any point: the whole record is written
    // before it is made the one to put back.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    guard.current = next;
    guard.working = working_attributes(found);
    // Marked before the change, so that a fault from here on puts the record back.
    guard.echo_is_ours = 1;
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &guard.working);
    // Compared later as the terminal reports it, which may differ from what
    // was asked in bits the terminal does not keep.
    (void)tcgetattr(STDIN_FILENO, &guard.working);
}

// Gives the terminal back where the run may change it (see terminal_guard).
// When the line is not complete, what was typed of it is discarded first, in
// the foreground, so that the next reader of the terminal, the shell above
// all, never gets part of the passphrase. The input alone: waiting for the
// output to drain could block the fault handler. Async-signal-safe: the fault
// handler calls it. A fault may come from the very call that reads the
// terminal, and a second fault in its handler would end the run at once: in
// a fault, the foreground gets the record back without a read.
void give_back_terminal(terminal_guard &guard, bool discard_typed, bool in_a_fault = false)
{
    if (guard.echo_is_ours == 0)
        return;
    const bool foreground = !in_background();
    termios found;
    const bool known = !(foreground && in_a_fault) && tcgetattr(STDIN_FILENO, &found) == 0;
    if (!foreground && !(known && same_attributes(found, guard.working)))
        return;
    // From the background, what is queued is typed for the foreground's reader.
    if (discard_typed && foreground)
        (void)tcflush(STDIN_FILENO, TCIFLUSH);
    const termios given_back = known ? with_others_changes(guard, found) : guard.saved[guard.current];
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &given_back);
    guard.echo_is_ours = 0;
}

// The handler of the guarded signals: it only records (see act_on_signals).
// A tick of the run's own timer only ends the read it interrupts.
void record_signal(int sig, siginfo_t *info, void *)
{
    if (sig == tick_signal && info->si_code == SI_TIMER && info->si_value.sival_ptr == &tick_mark)
        return;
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
// description, which the shell shares, keeps its flags.
//
// The open goes by the path descriptor 0 was opened by, which need not lead
// to the same terminal: /dev/tty opens whatever terminal is the controlling
// one now. So the terminal behind both is compared; where the kernel cannot
// name it (user-mode emulators do not pass the request on), the device itself,
// unless it stands for another terminal (/dev/tty, /dev/console). Where the
// terminal cannot be opened again (another user's, one held exclusive, no
// /proc) or is another one, -1: the run reads descriptor 0 (see read_input).
int open_reader()
{
    const int reader = open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (reader < 0)
        return -1;
    unsigned int opened_terminal = 0;
    unsigned int standard_input = 0;
    bool same = false;
    if (ioctl(reader, TIOCGDEV, &opened_terminal) == 0 && ioctl(STDIN_FILENO, TIOCGDEV, &standard_input) == 0) {
        same = opened_terminal == standard_input;
    } else {
        struct stat opened {};
        struct stat terminal {};
        same = fstat(reader, &opened) == 0 && fstat(STDIN_FILENO, &terminal) == 0 && S_ISCHR(opened.st_mode) &&
               opened.st_rdev == terminal.st_rdev && !(major(terminal.st_rdev) == 5 && minor(terminal.st_rdev) <= 1);
    }
    if (!same) {
        (void)close(reader);
        return -1;
    }
    return reader;
}

// A terminal of the user's, open for reading: the master side of a
// pseudo-terminal pair answers terminal calls too, but it is a program's end
// of the pair, read as a stream, and its foreground group is the other
// side's; a descriptor open for writing alone cannot be read at all.
bool is_users_terminal()
{
    termios probe;
    unsigned int pair = 0;
    const int flags = fcntl(STDIN_FILENO, F_GETFL);
    return tcgetattr(STDIN_FILENO, &probe) == 0 && ioctl(STDIN_FILENO, TIOCGPTN, &pair) != 0 && flags >= 0 &&
           (flags & O_ACCMODE) != O_WRONLY;
}

// Where the run must read descriptor 0, a timer bounds each read (see
// read_input). None when the caller ignores or blocks its signal: then a read
// whose input another reader took waits for the next line.
void make_ticks(terminal_guard &guard)
{
    guard.ticks = false;
    if (guard.reader >= 0 || !guard.handled[tick_signal] || sigismember(&guard.callers_mask, tick_signal) == 1)
        return;
    sigevent tick{};
    tick.sigev_notify = SIGEV_SIGNAL;
    tick.sigev_signo = tick_signal;
    tick.sigev_value.sival_ptr = &tick_mark;
    guard.ticks = timer_create(CLOCK_MONOTONIC, &tick, &guard.tick_timer) == 0;
}

// Guards the terminal behind standard input: holds the guarded signals back,
// puts the recording handler on each and the fault handler on the faults,
// and, in the foreground, switches echo off. False, with nothing changed,
// when standard input is not the user's terminal (see is_users_terminal):
// then there are no attributes to apply or to restore.
bool guard_signals(terminal_guard &guard)
{
    if (!is_users_terminal())
        return false;
    termios probe;
    (void)tcgetattr(STDIN_FILENO, &probe);
    guard.echo_is_ours = 0;
    guard.current = 0;
    guard.saved[0] = probe;
    guard.working = probe;
    guard.reader = open_reader();

    (void)sigemptyset(&guard.guarded);
    for (int sig : guarded_signals)
        (void)sigaddset(&guard.guarded, sig);
    for (int sig = SIGRTMIN; sig < NSIG; ++sig)
        (void)sigaddset(&guard.guarded, sig);
    sigset_t faults;
    (void)sigemptyset(&faults);
    for (int sig : fault_signals)
        (void)sigaddset(&faults, sig);
    // No SA_RESTART: the wait a signal ends returns, and the run acts on it.
    guard.recording = {};
    guard.recording.sa_sigaction = record_signal;
    guard.recording.sa_flags = SA_SIGINFO;
    guard.recording.sa_mask = guard.guarded;
    struct sigaction fault {};
    fault.sa_handler = on_fault;
    fault.sa_mask = guard.guarded;

    // What the caller had blocked stays blocked: the mask is put back as it
    // was at the end, and is the mask of the wait.
    (void)sigprocmask(SIG_BLOCK, &guard.guarded, &guard.callers_mask);
    faulting_guard = &guard;
    for (int sig = 1; sig < NSIG; ++sig) {
        guard.handled[sig] = false;
        arrived[sig] = 0;
        const bool guarded = sigismember(&guard.guarded, sig) == 1;
        if ((!guarded && sigismember(&faults, sig) != 1) || sigaction(sig, nullptr, &guard.previous[sig]) != 0)
            continue;
        // A signal the caller chose to ignore stays ignored.
        if (guard.previous[sig].sa_handler == SIG_IGN)
            continue;
        guard.handled[sig] = sigaction(sig, guarded ? &guard.recording : &fault, nullptr) == 0;
    }
    any_arrived = 0;
    make_ticks(guard);
    take_terminal(guard);
    return true;
}

// The signals that stop the process rather than end it.
bool stops(int sig) { return sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

// An ending or stopping signal takes its default effect: the terminal is
// given back without what was typed, so that neither the end nor the stop of
// the process leaves the user's typing hidden or hands it to the shell, and
// the signal alone is let through; every other guarded one waits, the
// continue among them, and comes at the next wait. Continued, or never
// stopped (as under a debugger that drops the stop, or in a group that no
// one could continue, where the kernel drops it), the run puts its handler
// back and takes the terminal again. An ending signal that the kernel
// dropped (it drops every default action but SIGKILL's for the first process
// of a PID namespace, as in a container with no init) still ends the run, as
// a shell would report an end by that signal.
void let_signal_act(int sig, terminal_guard &guard)
{
    give_back_terminal(guard, true);
    take_default_action(sig);
    const sigset_t just_this = only(sig);
    (void)raise(sig);
    // raise returns: after a stop, and where the kernel dropped the signal.
    // cppcheck-suppress unreachableCode
    (void)sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    if (!stops(sig))
        _exit(128 + sig);
    (void)sigprocmask(SIG_BLOCK, &just_this, nullptr);
    (void)sigaction(sig, &guard.recording, nullptr);
    take_terminal(guard);
}

// Acts on the guarded signals recorded in the wait: a continue takes the
// terminal (see terminal_guard for when that changes nothing), so that
// nothing typed after `fg` is shown, however the run was stopped; any other
// lets the signal act. True when what was typed went with a signal: the line
// starts afresh, with what the user types after it.
bool act_on_signals(terminal_guard &guard)
{
    bool discarded = false;
    while (any_arrived != 0) {
        any_arrived = 0;
        for (int sig = 1; sig < NSIG; ++sig) {
            if (arrived[sig] == 0)
                continue;
            arrived[sig] = 0;
            if (sig == SIGCONT) {
                take_terminal(guard);
            } else {
                let_signal_act(sig, guard);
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
bool stop_for_input(terminal_guard &guard)
{
    if (!guard.handled[SIGTTIN] || sigismember(&guard.callers_mask, SIGTTIN) == 1)
        return false;
    (void)kill(0, SIGTTIN);
    let_signal_act(SIGTTIN, guard);
    // A stop that happened has been continued, and the continue is held
    // back: taken here, so that it tells of this stop alone. It has nothing
    // left to do: the terminal has been taken again. Any other signal that
    // came with it, as a shell's `kill` sends one with its continue, waits
    // for the next wait.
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

// A read of the terminal that never waits long with the guarded signals held
// back. The reader never waits at all (see open_reader). Descriptor 0 may,
// when the input the wait found went before the read: there the timer ticks
// until the read returns, each tick ends the read with EINTR, and the loop
// takes what came meanwhile at its wait. A tick left pending once the timer
// is stopped is taken here, and anyone else's SIGALRM is recorded.
ssize_t read_input(terminal_guard &guard, char *into, size_t room)
{
    if (guard.reader >= 0)
        return read(guard.reader, into, room);
    if (!guard.ticks)
        return read(STDIN_FILENO, into, room);
    const itimerspec ticking{{0, tick_nanoseconds}, {0, tick_nanoseconds}};
    const itimerspec stopped{};
    const sigset_t tick = only(tick_signal);
    (void)timer_settime(guard.tick_timer, 0, &ticking, nullptr);
    // The tick alone is let in for the read.
    (void)sigprocmask(SIG_UNBLOCK, &tick, nullptr);
    const ssize_t n = read(STDIN_FILENO, into, room);
    const int read_error = errno;
    (void)sigprocmask(SIG_BLOCK, &tick, nullptr);
    (void)timer_settime(guard.tick_timer, 0, &stopped, nullptr);
    const timespec at_once{0, 0};
    siginfo_t info{};
    if (sigtimedwait(&tick, &info, &at_once) == tick_signal)
        record_signal(tick_signal, &info, nullptr);
    errno = read_error;
    return n;
}

// Reads one line from the terminal, as read_stream_line does from a pipe, in
// one loop with one waiting point: signals are taken only in the wait, and a
// read is made only once the wait says input is there, so no signal comes
// during a read. Outside the foreground the wait only takes what has come,
// and the run then stops for input. Where the terminal hands over whole
// lines, one read takes the line; elsewhere it reads a byte at a time, so
// that what follows the line stays for the next reader. Bytes are kept while
// there is room; the rest of a line too long for the entry is read and
// dropped up to its line feed, for it is part of what the user typed and the
// next reader of the terminal is the shell. A signal that discarded what was
// typed empties what was kept: the line is what the user types after it.
//
// The input ends at a read of nothing: the user's end-of-file key at a
// terminal that reads whole lines, with what was typed before it the line;
// anywhere else, and wherever the terminal reports a hang-up, the terminal
// has gone, and what came of an unfinished line is no passphrase.
char *read_terminal_line(char *line, size_t size, terminal_guard &guard)
{
    char rest[256] = {};
    size_t length = 0;
    bool full = false;
    char *got = nullptr;
    const timespec at_once{0, 0};
    // A wait ends with one signal at most, whatever else is pending: after
    // one, the loop waits without waiting until none is left, so that what
    // came together (a shell's `kill` and its continue) all acts before the
    // run reads or stops again.
    bool signal_came = false;
    for (;;) {
        const bool background = in_background();
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const bool at_once_only = background || signal_came || any_arrived != 0;
        const int ready = ppoll(&input, 1, at_once_only ? &at_once : nullptr, &guard.callers_mask);
        const int wait_error = errno;
        signal_came = ready < 0 && wait_error == EINTR;
        if (act_on_signals(guard)) {
            length = 0;
            full = false;
            continue;
        }
        // Also a wait ended by a handler of the caller's, for a signal the
        // run leaves alone.
        if (signal_came)
            continue;
        if (in_background()) {
            if (!stop_for_input(guard))
                break;
            continue;
        }
        // A wait that only took what had come has not waited for input.
        if (ready == 0)
            continue;
        if (ready < 0)
            break;
        const bool hung_up = (input.revents & (POLLHUP | POLLERR)) != 0;
        const bool whole_lines = reads_whole_lines();
        char *into = full ? rest : line + length;
        const size_t room = full ? sizeof rest : size - 1 - length;
        const ssize_t n = read_input(guard, into, whole_lines ? room : 1);
        // The input went before the read (see open_reader), or the read was
        // refused from the background, after a stop no handler saw and a
        // `bg`: the loop waits again, or stops the run for it.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || (errno == EIO && in_background())))
            continue;
        if (n < 0)
            break;
        if (n == 0) {
            if (!hung_up && whole_lines && length > 0)
                got = line;
            break;
        }
        if (into[n - 1] == '\n') {
            length += full ? 0 : static_cast<size_t>(n);
            got = line;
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
    (void)ppoll(&waiting, 1, nullptr, nullptr);
}

// Reads one line from a pipe or a file as fgets does: up to and including the
// first line feed, at most size - 1 bytes, then a NUL; null at end of input
// before any byte and on a read error. A byte at a time, so that whatever
// follows the line stays unread for the next reader. Unlike fgets, a read
// that a signal interrupted (as a caller's handler installed without
// SA_RESTART does, and user-mode emulators do even for a signal that is
// ignored) goes on, so the line is never cut short or lost; and input that
// has not come yet is waited for (see wait_for_input).
char *read_stream_line(char *line, size_t size)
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
// default action, or, where the kernel drops that (see let_signal_act), by
// the status a shell would report for it. Every call here is
// async-signal-safe.
void on_fault(int sig)
{
    terminal_guard *guard = faulting_guard;
    if (guard != nullptr)
        give_back_terminal(*guard, true, true);
    take_default_action(sig);
    const sigset_t just_this = only(sig);
    (void)sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    (void)raise(sig);
    // Where the kernel dropped the signal (see let_signal_act).
    // cppcheck-suppress unreachableCode
    _exit(128 + sig);
}

// Gives the terminal back, keeping what was typed after the line for the next
// reader, and puts back the signal handling and the mask that guard_signals
// found. A guarded signal that came after the last wait is still pending: it
// takes the caller's handling once the mask is back, the terminal given back
// before it. So does one that the handler recorded after the last wait,
// sent again here: a SIGALRM of anyone else's let in with the tick during
// the read that completed the line (see read_input).
void restore_signals(terminal_guard &guard)
{
    give_back_terminal(guard, false);
    if (guard.ticks)
        (void)timer_delete(guard.tick_timer);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (guard.handled[sig])
            (void)sigaction(sig, &guard.previous[sig], nullptr);
        if (arrived[sig] != 0)
            (void)raise(sig);
    }
    faulting_guard = nullptr;
    if (guard.reader >= 0)
        (void)close(guard.reader);
    (void)sigprocmask(SIG_SETMASK, &guard.callers_mask, nullptr);
}

} // namespace
