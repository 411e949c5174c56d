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
#include <sys/prctl.h>
#include <sys/stat.h>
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
// around its read of the terminal, where their handler records them, and the
// run acts on them when the read returns (see act_on_signals).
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

constexpr char prompt[] = "Enter password (not echoed): ";

// The faults that the program's own instructions raise. A mask cannot hold
// them back: the kernel ends a process whose fault is blocked, and runs no
// handler. So they are never held back, and their handler puts the terminal
// back at once, whatever the run is doing, and lets the fault end the run
// (see on_fault). SIGABRT is one of them: abort() lets it through whatever
// the mask, after a failed check of the C library or the compiler's own.
constexpr int fault_signals[] = {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};
// clang-format on

// The timer that bounds the moment between letting the guarded signals in
// and entering the read (see read_input): a signal recorded there would
// otherwise wait for the next key. The handler arms it as it records; the
// main flow stops it once it acts. Its signal is a real-time one that the
// caller leaves alone, at its default action and not blocked, so that no one
// else's signal merges with a tick (real-time signals queue), and its ticks
// are told from anyone else's signal of that number by their mark.
constexpr long tick_nanoseconds = 100L * 1000 * 1000;

// The run's guard over the terminal behind standard input.
//
// The terminal belongs to whoever is in its foreground: while the run is
// stopped or in the background, the shell or the user may set it up as they
// like. This is the one rule of where the run may change the terminal: from
// the foreground, and from anywhere while the terminal is still exactly as the
// run set it (nobody else has touched it since, so it is still the run's to
// undo). take_terminal and give_back_terminal apply it; a take leaves the
// foreground test to the kernel (see take_terminal).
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
    // caller had, which is in force around the read.
    sigset_t guarded;
    sigset_t callers_mask;
    struct sigaction recording;
    struct sigaction previous[NSIG];
    bool handled[NSIG];
    // The timer that bounds the read (see tick_nanoseconds), where the
    // caller leaves a signal free for it and the system gives one.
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
    (void)fputs(prompt, stdout);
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
// handler sets them, and it runs only where the run lets the guarded signals
// in (see let_signals_in); only the main flow clears them, with every guarded
// signal held back.
volatile sig_atomic_t arrived[NSIG];
volatile sig_atomic_t any_arrived = 0;

// The timer's signal, or 0 where there is none (see make_ticks), and what its
// ticks carry, to tell them from anyone else's signal of that number.
volatile sig_atomic_t tick_signal = 0;
timer_t tick_timer;
char tick_mark;

// The guard the fault handler puts back; set only while the handlers are in place.
terminal_guard *volatile faulting_guard = nullptr;

// Outside the terminal's foreground: another process group has it. Only the
// give-back asks, for it must not wait or stop (the fault handler calls it);
// a take leaves the question to the kernel. A terminal that is not the
// controlling terminal of this session (no job control, no one else to leave
// it to) or that has hung up has no other group, and its calls fail or end the
// read by themselves. The group, not the process: a command in a script shares
// the group of the shell that runs it.
bool in_background()
{
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground > 0 && foreground != getpgrp();
}

// A terminal that is not the controlling terminal of the run's session
// (under setsid, or su, which starts its command in a session of its own):
// no job control applies to it, and no key of it reaches the run as a signal.
bool not_the_controlling_terminal() { return tcgetpgrp(STDIN_FILENO) < 0 && errno == ENOTTY; }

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

// The guarded signals let in, as the caller had them, around the read (see
// read_input). A signal pending or sent meanwhile is recorded; the run acts
// on it once they are held back again.
void let_signals_in(const terminal_guard &guard) { (void)sigprocmask(SIG_SETMASK, &guard.callers_mask, nullptr); }

// One of them let in, unless the caller blocks it, for a call that the
// kernel's own job control decides with it (see take_terminal); every other
// waits for the read.
void let_in(const terminal_guard &guard, int sig)
{
    if (sigismember(&guard.callers_mask, sig) == 1)
        return;
    const sigset_t just_this = only(sig);
    (void)sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
}

void hold_signals_back(const terminal_guard &guard) { (void)sigprocmask(SIG_BLOCK, &guard.guarded, nullptr); }

// What the run sets: the terminal as found, with echo off. Where the terminal
// hands over bytes as they come, a read returns each byte as it is typed and
// never ends by a time of its own: with no minimum, a read would return
// nothing, which is the end of the input.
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

// Whether the kernel lets the run read the terminal now: a read of nothing,
// with SIGTTIN let in, is checked as any read is. From the background the
// kernel stops the run's group for terminal input (SIGTTIN, recorded, acted
// on before the read) or refuses it (SIGTTIN ignored or blocked by the
// caller, an orphaned group, a hang-up); in the foreground it returns at
// once. A terminal that is not the controlling one lets any read, and a read
// of nothing there would only wait, with the signals held back, behind
// another reader's read (the shell that shares it).
bool may_read_now(const terminal_guard &guard)
{
    if (not_the_controlling_terminal())
        return true;
    char nothing[1];
    let_in(guard, SIGTTIN);
    ssize_t n = -1;
    // A caller's own handler may end it too, and leaves the answer to ask again.
    do
        n = any_arrived == 0 ? read(STDIN_FILENO, nothing, 0) : -1;
    while (n < 0 && errno == EINTR && any_arrived == 0);
    const bool allowed = n == 0 || (n < 0 && errno == EAGAIN);
    hold_signals_back(guard);
    return allowed;
}

// Takes the terminal, from the foreground only, as the retake rule says (see
// terminal_guard). The kernel decides where the foreground is, as it does at
// a change of foreground, which ids read in a PID namespace cannot tell: the
// read of nothing stops the run for input from the background, as it stops
// any reader, and the change itself is made with SIGTTOU let in, so that a
// `bg` after a SIGSTOP between the two (nothing can hold SIGSTOP back) has
// the kernel refuse it, and stop the run, rather than let it land on the
// shell's settings. A refused change leaves the record as it was. True when
// the run set the terminal, taking it from someone else.
bool take_terminal(terminal_guard &guard)
{
    termios found;
    if (!may_read_now(guard) || tcgetattr(STDIN_FILENO, &found) != 0)
        return false;
    const bool echo_on = (found.c_lflag & ECHO) != 0;
    if (guard.echo_is_ours != 0 && !echo_on && same_attributes(found, guard.working))
        return false;
    const int before = guard.current;
    const sig_atomic_t was_ours = guard.echo_is_ours;
    const termios was_working = guard.working;
    const int next = 1 - guard.current;
    guard.saved[next] = guard.echo_is_ours != 0 && !echo_on ? with_others_changes(guard, found) : found;
    // The fault handler may run at any point: the whole record is written
    // before it is made the one to put back.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    guard.current = next;
    guard.working = working_attributes(found);
    // Marked before the change, so that a fault from here on puts the record back.
    guard.echo_is_ours = 1;
    let_in(guard, SIGTTOU);
    int result = -1;
    do
        result = any_arrived == 0 ? tcsetattr(STDIN_FILENO, TCSANOW, &guard.working) : -1;
    while (result != 0 && errno == EINTR && any_arrived == 0);
    const bool set = result == 0;
    hold_signals_back(guard);
    if (!set) {
        guard.echo_is_ours = was_ours;
        guard.working = was_working;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        guard.current = before;
        return false;
    }
    // Compared later as the terminal reports it, which may differ from what
    // was asked in bits the terminal does not keep.
    (void)tcgetattr(STDIN_FILENO, &guard.working);
    return true;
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

// The signals that stop the process rather than end it.
bool stops(int sig) { return sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

// The handler of the guarded signals: it only records (see act_on_signals),
// and starts the timer, so that a signal recorded just before the read
// begins still ends it (see read_input). A continue undoes a stop recorded
// before it, as the kernel undoes a stop still pending (see let_signal_act
// for one that comes once the stop is being acted on). A tick of the run's
// own timer only ends the read it interrupts.
void record_signal(int sig, siginfo_t *info, void *)
{
    if (sig == tick_signal && info->si_code == SI_TIMER && info->si_value.sival_ptr == &tick_mark)
        return;
    if (sig == SIGCONT) {
        arrived[SIGTSTP] = 0;
        arrived[SIGTTIN] = 0;
        arrived[SIGTTOU] = 0;
    }
    arrived[sig] = 1;
    any_arrived = 1;
    if (tick_signal != 0) {
        const itimerspec ticking{{0, tick_nanoseconds}, {0, tick_nanoseconds}};
        (void)timer_settime(tick_timer, 0, &ticking, nullptr);
    }
}

void on_fault(int sig);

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

// The timer that bounds the read (see tick_nanoseconds), on the first
// real-time signal that the caller leaves at its default action and does not
// block. None where every one is taken, or the system gives no timer: there a
// signal that comes in the moment before the read begins waits for the next
// key.
void make_ticks(terminal_guard &guard)
{
    guard.ticks = false;
    int free_signal = 0;
    for (int sig = SIGRTMIN; sig < NSIG && free_signal == 0; ++sig) {
        const struct sigaction &was = guard.previous[sig];
        if (guard.handled[sig] && (was.sa_flags & SA_SIGINFO) == 0 && was.sa_handler == SIG_DFL &&
            sigismember(&guard.callers_mask, sig) != 1)
            free_signal = sig;
    }
    if (free_signal == 0)
        return;
    sigevent tick{};
    tick.sigev_notify = SIGEV_SIGNAL;
    tick.sigev_signo = free_signal;
    tick.sigev_value.sival_ptr = &tick_mark;
    guard.ticks = timer_create(CLOCK_MONOTONIC, &tick, &guard.tick_timer) == 0;
    if (!guard.ticks)
        return;
    tick_timer = guard.tick_timer;
    tick_signal = free_signal;
}

// Stops the timer that the handler started (see record_signal), and takes a
// tick it left pending, which the caller's handling, put back at the end,
// would not know; anyone else's signal of its number is recorded.
void stop_ticks(const terminal_guard &guard)
{
    if (!guard.ticks)
        return;
    const itimerspec stopped{};
    (void)timer_settime(guard.tick_timer, 0, &stopped, nullptr);
    const sigset_t tick = only(tick_signal);
    const timespec at_once{0, 0};
    siginfo_t info{};
    while (sigtimedwait(&tick, &info, &at_once) == tick_signal)
        record_signal(tick_signal, &info, nullptr);
    (void)timer_settime(guard.tick_timer, 0, &stopped, nullptr);
}

// At a terminal that is not the controlling one, no key reaches the run as a
// signal, and whoever reads the terminal next would do so with echo off
// until the run had its line. So the run lives no longer than the process
// that started it: when that one ends (its caller's Ctrl-C), the kernel sends
// the run a hang-up. True, with the hang-up sent already, where that process
// had gone before the request could be made: the parent changed meanwhile,
// or is process 1, which took the run over, as under a `setsid` that an
// interactive shell ran (the line there is the shell's). A subreaper that
// took it over cannot be told from a caller.
bool caller_gone()
{
    if (!not_the_controlling_terminal())
        return false;
    const pid_t parent = getppid();
    (void)prctl(PR_SET_PDEATHSIG, SIGHUP, 0, 0, 0);
    if (parent != 1 && getppid() == parent)
        return false;
    (void)raise(SIGHUP);
    return true;
}

// Guards the terminal behind standard input: holds the guarded signals back,
// puts the recording handler on each and the fault handler on the faults,
// and records the hang-up of a run whose caller has gone (see caller_gone);
// the read takes the terminal (see read_terminal_line). False, with nothing
// changed, when standard input is not the user's terminal (see
// is_users_terminal): then there are no attributes to apply or to restore.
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

    (void)sigemptyset(&guard.guarded);
    for (int sig : guarded_signals)
        (void)sigaddset(&guard.guarded, sig);
    for (int sig = SIGRTMIN; sig < NSIG; ++sig)
        (void)sigaddset(&guard.guarded, sig);
    sigset_t faults;
    (void)sigemptyset(&faults);
    for (int sig : fault_signals)
        (void)sigaddset(&faults, sig);
    // No SA_RESTART: the read a signal ends returns, and the run acts on it.
    guard.recording = {};
    guard.recording.sa_sigaction = record_signal;
    guard.recording.sa_flags = SA_SIGINFO;
    guard.recording.sa_mask = guard.guarded;
    struct sigaction fault {};
    fault.sa_handler = on_fault;
    fault.sa_mask = guard.guarded;

    // What the caller had blocked stays blocked: the mask is put back as it
    // was at the end, and is the mask of the read.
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
    if (caller_gone()) {
        // The hang-up is recorded now, so that it acts before any take.
        let_signals_in(guard);
        hold_signals_back(guard);
    }
    return true;
}

// An ending or stopping signal takes its default effect: the terminal is
// given back without what was typed, so that neither the end nor the stop of
// the process leaves the user's typing hidden or hands it to the shell, and
// the signal alone is let through; every other guarded one waits, the
// continue among them. Continued, or never stopped (as under a debugger that
// drops the stop, or in a group that no one could continue, where the kernel
// drops it), the run puts its handler back; the caller takes the terminal
// again. An ending signal that the kernel dropped (it drops every default
// action but SIGKILL's for the first process of a PID namespace, as in a
// container with no init) still ends the run, as a shell would report an end
// by that signal.
//
// A continue that came after the stop was recorded undoes the stop, as the
// kernel undoes a stop still pending when a continue comes: a shell's `fg`
// that lands as the run, in the background, is about to stop for input must
// find it reading in the foreground, not stopped there. One that comes once
// the stop is raised undoes it in the kernel; one that comes at the raise
// itself is undone by it, as the kernel orders a continue and a stop.
void let_signal_act(int sig, terminal_guard &guard)
{
    give_back_terminal(guard, true);
    take_default_action(sig);
    const sigset_t continues = only(SIGCONT);
    const timespec at_once{0, 0};
    if (stops(sig) && sigtimedwait(&continues, nullptr, &at_once) == SIGCONT) {
        (void)sigaction(sig, &guard.recording, nullptr);
        return;
    }
    const sigset_t just_this = only(sig);
    (void)raise(sig);
    // raise returns: after a stop, and where the kernel dropped the signal.
    // cppcheck-suppress unreachableCode
    (void)sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    if (!stops(sig))
        _exit(128 + sig);
    (void)sigprocmask(SIG_BLOCK, &just_this, nullptr);
    (void)sigaction(sig, &guard.recording, nullptr);
    // As the first process of a PID namespace the run never stops: the
    // kernel drops the stop it raises itself, while it stops the rest of the
    // group (unshare, outside the namespace) for the run's read from the
    // background. The run waits, as if stopped, for the signal that a stopped
    // job is sent next (the continue of `fg` or `bg`, a shell's `kill`),
    // rather than take the terminal again at once and be refused again.
    if (getpid() == 1)
        (void)ppoll(nullptr, 0, nullptr, &guard.callers_mask);
}

// Whether standard output is the very terminal the run reads: the same file.
bool output_is_the_terminal()
{
    struct stat input {};
    struct stat output {};
    return fstat(STDIN_FILENO, &input) == 0 && fstat(STDOUT_FILENO, &output) == 0 && input.st_dev == output.st_dev &&
           input.st_ino == output.st_ino;
}

// The terminal taken back after a stop, in the foreground, shows the shell's
// `fg` line, or what it printed meanwhile, and a bare cursor: the prompt
// again says that the run waits, with echo off, for a line typed afresh.
// Only on the terminal: a prompt written again to a pipe or a file would be
// output the caller never asked for.
void prompt_again()
{
    if (!output_is_the_terminal())
        return;
    (void)fputs(prompt, stdout);
    (void)fflush(stdout);
}

// Acts on the guarded signals recorded, lowest number first: any but a
// continue lets the signal act. After a continue or a stop, the run takes the
// terminal (see terminal_guard for when that changes nothing), so that
// nothing typed after `fg` is shown, however the run was stopped, and says
// again what it waits for (see prompt_again); but first every signal still
// pending is let in and acted on, so that what came with the continue (a
// shell's `kill` sends one after its signal) acts before the take can stop
// the run for input again. What the take lets in is acted on in the same way.
// True when what was typed went with a signal: the line starts afresh, with
// what the user types after it.
bool act_on_signals(terminal_guard &guard)
{
    bool discarded = false;
    bool take = false;
    while (any_arrived != 0 || take) {
        if (any_arrived == 0) {
            let_signals_in(guard);
            hold_signals_back(guard);
        }
        if (any_arrived == 0) {
            take = false;
            if (take_terminal(guard))
                prompt_again();
            continue;
        }
        any_arrived = 0;
        stop_ticks(guard);
        for (int sig = 1; sig < NSIG; ++sig) {
            if (arrived[sig] == 0)
                continue;
            arrived[sig] = 0;
            take = true;
            if (sig != SIGCONT) {
                let_signal_act(sig, guard);
                discarded = true;
            }
        }
    }
    return discarded;
}

// Whether a signal that stops or ends the run has been recorded.
bool stop_or_end_came()
{
    if (any_arrived == 0)
        return false;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (arrived[sig] != 0 && sig != SIGCONT)
            return true;
    }
    return false;
}

// Whether a read of the terminal returns a whole line: canonical input that
// the terminal handles itself, not left to the other side (EXTPROC).
bool reads_whole_lines()
{
    termios now;
    return tcgetattr(STDIN_FILENO, &now) == 0 && (now.c_lflag & ICANON) != 0 && (now.c_lflag & EXTPROC) == 0;
}

// Whether the terminal has hung up: then a read of nothing is its end, not
// the user's end-of-file key.
bool hung_up()
{
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const timespec at_once{0, 0};
    return ppoll(&input, 1, &at_once, nullptr) > 0 && (input.revents & (POLLHUP | POLLERR)) != 0;
}

// The read is the run's one waiting point: the guarded signals are let in
// around it, and one that comes either is pending at the let-in (recorded
// there, and no read is made), or ends the read, or comes in the moment
// between the test and the read's start, where the timer its handler started
// ends the read within a tick. The kernel's own job control applies to the
// read: from the background it stops the run for input (a SIGTTIN, recorded).
// Where an earlier program left the terminal's file description non-blocking
// (it is shared with the shell and the programs after this one, so its flags
// stay as they are) the read returns EAGAIN at once, and the run waits here.
ssize_t read_input(const terminal_guard &guard, char *into, size_t room)
{
    let_signals_in(guard);
    ssize_t n = -1;
    int read_error = EINTR;
    if (any_arrived == 0) {
        n = read(STDIN_FILENO, into, room);
        read_error = errno;
    }
    if (n < 0 && read_error == EAGAIN && any_arrived == 0) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        (void)ppoll(&input, 1, nullptr, nullptr);
    }
    hold_signals_back(guard);
    errno = read_error;
    return n;
}

// Reads one line from the terminal, as read_stream_line does from a pipe, in
// one loop with one waiting point, the read (see read_input); signals are
// acted on between reads. Where the terminal hands over whole lines, one read
// takes the line; elsewhere it reads a byte at a time, so that what follows
// the line stays for the next reader. Bytes are kept while there is room; the
// rest of a line too long for the entry is read and dropped up to its line
// feed, for it is part of what the user typed and the next reader of the
// terminal is the shell. A signal that discarded what was typed empties what
// was kept: the line is what the user types after it.
//
// The input ends at a read of nothing: the user's end-of-file key at a
// terminal that reads whole lines, with what was typed before it the line;
// anywhere else, and wherever the terminal has hung up, the terminal has
// gone, and what came of an unfinished line is no passphrase. A read the
// terminal refuses (a hang-up; from the background, SIGTTIN ignored or blocked
// by the caller, or a group that no one could continue) ends it too.
char *read_terminal_line(char *line, size_t size, terminal_guard &guard)
{
    char rest[256] = {};
    size_t length = 0;
    bool full = false;
    char *got = nullptr;
    for (;;) {
        if (act_on_signals(guard)) {
            length = 0;
            full = false;
        }
        // The run reads only a terminal it has taken: first here, and again
        // where a take was refused with no signal to act on (from the
        // background of a group that no one could continue, or with SIGTTIN
        // ignored or blocked by the caller; a hang-up), so that a terminal
        // handed over meanwhile with no continue, as a debugger may, is read
        // with echo off; refused still, the input has ended.
        if (guard.echo_is_ours == 0) {
            (void)take_terminal(guard);
            if (any_arrived != 0)
                continue;
            if (guard.echo_is_ours == 0)
                break;
        }
        const bool whole_lines = reads_whole_lines();
        char *into = full ? rest : line + length;
        const size_t room = full ? sizeof rest : size - 1 - length;
        const ssize_t n = read_input(guard, into, whole_lines ? room : 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // A stop or an end that came during the read acts first, and what
        // the read returned goes with the rest of what was typed: come after
        // a ^Z, which discards what was there, it was typed for the next
        // reader, the shell, which may have taken the terminal while the run
        // was still in its read (as when it learns of the stop from another
        // process of the job).
        if (n >= 0 && stop_or_end_came())
            continue;
        if (n < 0)
            break;
        if (n == 0) {
            if (whole_lines && length > 0 && !hung_up())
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
// found. A guarded signal that came after the last read is still pending: it
// takes the caller's handling once the mask is back, the terminal given back
// before it. So does one that the handler recorded during the read that
// completed the line, sent again here.
void restore_signals(terminal_guard &guard)
{
    give_back_terminal(guard, false);
    stop_ticks(guard);
    if (guard.ticks) {
        tick_signal = 0;
        (void)timer_delete(guard.tick_timer);
    }
    for (int sig = 1; sig < NSIG; ++sig) {
        if (guard.handled[sig])
            (void)sigaction(sig, &guard.previous[sig], nullptr);
        if (arrived[sig] != 0)
            (void)raise(sig);
    }
    faulting_guard = nullptr;
    (void)sigprocmask(SIG_SETMASK, &guard.callers_mask, nullptr);
}

} // namespace
