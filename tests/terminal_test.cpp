// SPDX-License-Identifier: MIT
// The command on a pseudo-terminal: what the user sees, and what becomes of
// the terminal's attributes and its input while it waits, after it is done,
// and when a signal ends it.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "harness.h"

using namespace harness;

namespace {

using harness::PrintTo;

// The terminal starts with attributes a little off the defaults, so that
// restoring "the defaults" instead of what was found would show.
termios starting_attributes()
{
    termios t = fresh_attributes();
    t.c_lflag |= ECHOPRT;
    t.c_cc[VKILL] = 0x0b;
    return t;
}

termios with_lflag(tcflag_t set, tcflag_t clear)
{
    termios t = starting_attributes();
    t.c_lflag |= set;
    t.c_lflag &= ~clear;
    return t;
}

// hashpass as a command inside a script: the shell leads the process group,
// hashpass is only a member of it.
std::vector<std::string> in_a_script(const char *script)
{
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
    const std::vector<std::string> hashpass = command();
    argv.insert(argv.end(), hashpass.begin(), hashpass.end());
    return argv;
}

// How the terminal is set when the run starts, and what it shows of the Enter
// key: with ECHONL the line feed is echoed even with echo off.
struct start_case {
    const char *name;
    termios attrs;
    bool line_feed_echoed;
    bool controlling = true;
    bool in_a_script = false;
};

class Start : public testing::TestWithParam<start_case> {};

TEST_P(Start, ReadsWithEchoOffAndPutsTheTerminalBack)
{
    const start_case &c = GetParam();
    terminal_options options;
    options.controlling = c.controlling;
    terminal_run run = start_at_prompt(c.in_a_script ? in_a_script("\"$@\"; true") : command(), c.attrs, options);
    ASSERT_TRUE(run.ready) << "no prompt, or echo never went off: " << run.seen.text;
    EXPECT_TRUE(same_attributes(attributes(run.master), c.attrs, true)) << "more than ECHO changed while waiting";

    send(run.master, "typed in secret\n");
    ASSERT_TRUE(read_result_line(run.master, run.seen));
    const int status = run.wait();
    read_to_end(run.master, run.seen);

    const std::string hash = printed_hash(run.seen.text);
    const std::string enter = c.line_feed_echoed ? "\r\n" : "";
    EXPECT_EQ(how_it_ended(status), "exited 0");
    EXPECT_EQ(run.seen.text, std::string(prompt) + enter + "\r\n" + result_label + hash + "\r\n");
    EXPECT_EQ(run.seen.text.find("secret"), std::string::npos) << "the passphrase was shown";
    EXPECT_TRUE(verifies("typed in secret", hash));
    EXPECT_TRUE(same_attributes(attributes(run.master), c.attrs)) << "the terminal was not put back";
}

INSTANTIATE_TEST_SUITE_P(Terminals, Start,
                         testing::Values(start_case{"AsFound", starting_attributes(), false},
                                         // A script that ran `stty -echo` first: echo stays off throughout.
                                         start_case{"EchoAlreadyOff", with_lflag(0, ECHO), false},
                                         start_case{"EchoNl", with_lflag(ECHONL, 0), true},
                                         // Standard input a terminal of no job control, as for a
                                         // program started with no controlling terminal.
                                         start_case{"NotTheControllingTerminal", starting_attributes(), false, false},
                                         // In the foreground as its group is, though it leads none.
                                         start_case{"NotItsGroupsLeader", starting_attributes(), false, true, true}),
                         row_name);

TEST(Terminal, AnEmptyLineEndsWithStatusOneAndTheTerminalBack)
{
    const termios before = starting_attributes();
    terminal_run run = start_at_prompt(command(), before);
    ASSERT_TRUE(run.ready) << run.seen.text;
    send(run.master, "\n");
    const int status = run.wait();
    read_to_end(run.master, run.seen);
    EXPECT_EQ(how_it_ended(status), "exited 1");
    EXPECT_EQ(run.seen.text, std::string(prompt) + "\r\n");
    EXPECT_TRUE(same_attributes(attributes(run.master), before));
}

// Standard output redirected while standard input is the terminal, as with
// `hashpass > hash.txt` typed at a prompt: the prompt must reach the output
// before the read waits, since nothing else would flush it.
TEST(Terminal, OutputElsewhereStillReadsWithEchoOff)
{
    const termios before = starting_attributes();
    terminal_options options;
    options.output_to_pipe = true;
    terminal_run run = start_at_prompt(command(), before, options);
    ASSERT_TRUE(run.ready) << "the prompt was not flushed before the read, or echo stayed on: " << run.seen.text;
    EXPECT_TRUE(same_attributes(attributes(run.master), before, true));

    send(run.master, "typed in secret\n");
    ASSERT_TRUE(read_result_line(run.output, run.seen, "\n"));
    const int status = run.wait();
    read_to_end(run.output, run.seen);
    screen terminal;
    read_to_end(run.master, terminal);

    const std::string hash = printed_hash(run.seen.text);
    EXPECT_EQ(how_it_ended(status), "exited 0");
    EXPECT_EQ(run.seen.text, std::string(prompt) + "\n" + result_label + hash + "\n");
    EXPECT_TRUE(verifies("typed in secret", hash));
    EXPECT_EQ(terminal.text, "") << "the terminal showed what was typed";
    EXPECT_TRUE(same_attributes(attributes(run.master), before));
}

// A caller that ignores SIGALRM, or leaves it blocked and pending: the run's
// timer is not the caller's alarm, and the read is a read of the terminal
// all the same, not of wherever standard output goes.
TEST(Terminal, OutputElsewhereWithTheCallersAlarmIgnoredOrBlockedHashesTheLine)
{
    for (bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "SIGALRM blocked and pending" : "SIGALRM ignored");
        const termios before = starting_attributes();
        terminal_options options;
        options.output_to_pipe = true;
        (blocked ? options.pending : options.ignored) = {SIGALRM};
        terminal_run run = start_at_prompt(command(), before, options);
        ASSERT_TRUE(run.ready) << run.seen.text;
        send(run.master, "typed in secret\n");
        EXPECT_TRUE(read_result_line(run.output, run.seen, "\n")) << run.seen.text;
        EXPECT_EQ(how_it_ended(run.wait()), "exited 0");
        EXPECT_TRUE(verifies("typed in secret", printed_hash(run.seen.text))) << run.seen.text;
        EXPECT_TRUE(same_attributes(attributes(run.master), before));
    }
}

// What was typed after the passphrase's line is the next reader's, as it is
// with any program that reads one line: whether the terminal hands over whole
// lines, leaves their editing to the other side (EXTPROC), or hands over
// bytes as they come (-icanon).
termios non_canonical()
{
    termios t = with_lflag(0, ICANON);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return t;
}

struct mode_case {
    const char *name;
    termios attrs;
};

class TypeAhead : public testing::TestWithParam<mode_case> {};

TEST_P(TypeAhead, StaysForTheNextReader)
{
    terminal_run run = start_at_prompt(in_a_script("\"$@\"; head -n 1"), GetParam().attrs);
    ASSERT_TRUE(run.ready) << run.seen.text;
    send(run.master, "typed in secret\nthe next command\n");
    ASSERT_TRUE(read_result_line(run.master, run.seen));
    EXPECT_TRUE(read_until(run.master, "the next command\r\n", run.seen))
        << "the line typed after the passphrase was lost: " << run.seen.text;
    const int status = run.wait();
    EXPECT_EQ(how_it_ended(status), "exited 0");
    const std::string hash = printed_hash(run.seen.text);
    EXPECT_TRUE(verifies("typed in secret", hash));
}

INSTANTIATE_TEST_SUITE_P(Modes, TypeAhead,
                         testing::Values(mode_case{"WholeLines", starting_attributes()},
                                         mode_case{"ExternalProcessing", with_lflag(EXTPROC, 0)},
                                         mode_case{"NonCanonical", non_canonical()}),
                         row_name);

// A line longer than the entry takes is the run's all the same, up to its
// line feed: the rest is part of what the user typed, and the next reader of
// the terminal, the shell above all, must not get it. A line typed after it
// stays for that reader, whether the terminal hands over whole lines or bytes
// as they come (-icanon), where the rest is read a byte at a time. The
// lengths are those about the 1,023 bytes the entry keeps; lines of 512 bytes
// or more get no hash.
struct long_line_case {
    std::string name;
    termios attrs;
    size_t length;
};

std::vector<long_line_case> long_line_cases()
{
    const mode_case modes[] = {{"WholeLines", starting_attributes()}, {"NonCanonical", non_canonical()}};
    std::vector<long_line_case> cases;
    for (const mode_case &mode : modes) {
        for (size_t length : {1022u, 1023u, 1024u, 1500u})
            cases.push_back({std::string(mode.name) + "_" + std::to_string(length), mode.attrs, length});
    }
    return cases;
}

class LongLine : public testing::TestWithParam<long_line_case> {};

TEST_P(LongLine, LeavesTheNextReaderExactlyTheLineAfterIt)
{
    const long_line_case &c = GetParam();
    terminal_run run = start_at_prompt(in_a_script("\"$@\"; echo \"status=$?\"; head -n 1"), c.attrs);
    ASSERT_TRUE(run.ready) << run.seen.text;
    send(run.master, std::string(c.length, 'k') + "\nthe next command\n");
    read_to_end(run.master, run.seen);
    EXPECT_EQ(run.wait(), 0);
    const size_t prompted = run.seen.text.find(prompt);
    ASSERT_NE(prompted, std::string::npos) << run.seen.text;
    EXPECT_EQ(run.seen.text.substr(prompted + strlen(prompt)), "\r\nstatus=1\r\nthe next command\r\n");
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongLine, testing::ValuesIn(long_line_cases()), row_name);

// The other side goes away while half a line is typed: the read fails, and
// half a passphrase must not be hashed as if it were the whole.
TEST(Terminal, AReadErrorAfterPartOfALineEndsWithStatusOne)
{
    terminal_options options;
    options.controlling = false; // else the hang-up would end the run by SIGHUP
    options.output_to_pipe = true;
    terminal_run run = start_at_prompt(command(), starting_attributes(), options);
    ASSERT_TRUE(run.ready) << run.seen.text;
    send(run.master, "half a pass");
    run.master.reset();
    const int status = run.wait();
    read_to_end(run.output, run.seen);
    EXPECT_EQ(how_it_ended(status), "exited 1");
    EXPECT_EQ(run.seen.text.find(result_label), std::string::npos) << run.seen.text;
}

// ^D, the terminal's end-of-input key, as a reader of lines sees it: at the
// start of a line it ends the input, and there is no passphrase; after some
// bytes it hands them over without a line feed, and the line goes on. After
// the first 1,023 bytes of an overlong line, the first ^D ends the rest of
// the line and the second ends the input: the run must end, and hashes
// nothing, since libxcrypt refuses a passphrase that long; that the entry
// gave those bytes, not none, is seen in-process (entry_test.cpp). After a
// continue, which ends a read and has the run take the terminal again, a
// read of nothing is still the key's, not a read to make again.
struct end_of_input_case {
    const char *name;
    std::string typed;
    const char *passphrase; // hashed, or none
    bool continued_first = false;
};

class EndOfInput : public testing::TestWithParam<end_of_input_case> {};

TEST_P(EndOfInput, IsTakenAsAReaderOfLinesTakesIt)
{
    const end_of_input_case &c = GetParam();
    const termios before = starting_attributes();
    terminal_run run = start_at_prompt(command(), before);
    ASSERT_TRUE(run.ready) << run.seen.text;
    if (c.continued_first) {
        signal_child(run.pid, SIGCONT);
        ASSERT_TRUE(wait_until_signals_taken(run.pid));
    }
    send(run.master, c.typed);
    const int status = run.wait();
    read_to_end(run.master, run.seen);
    if (c.passphrase == nullptr) {
        EXPECT_EQ(how_it_ended(status), "exited 1");
        EXPECT_EQ(run.seen.text, std::string(prompt) + "\r\n");
    } else {
        EXPECT_EQ(how_it_ended(status), "exited 0");
        EXPECT_TRUE(verifies(c.passphrase, printed_hash(run.seen.text))) << run.seen.text;
    }
    EXPECT_TRUE(same_attributes(attributes(run.master), before));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, EndOfInput,
    testing::Values(end_of_input_case{"AtThePrompt", "\x04", nullptr},
                    end_of_input_case{"AfterSomeBytes", "part\x04 and the rest\n", "part and the rest"},
                    end_of_input_case{"TwiceAfterAnOverlongLine", std::string(1100, 'k') + "\x04\x04", nullptr},
                    end_of_input_case{"AtThePromptAfterAContinue", "\x04", nullptr, true},
                    end_of_input_case{"TwiceAfterSomeBytesAfterAContinue", "abc\x04\x04", "abc", true}),
    row_name);

// In the background of a process group that no one could continue (its
// shell has gone: an orphaned group), a read would stop nothing, and the
// terminal refuses it: so does the run, at once, with status 1, and it
// leaves the terminal to the shell in its foreground. The run starts only
// once the shell has the foreground back, told by a fifo; without job
// control an asynchronous command reads /dev/null, so the terminal is named.
TEST(Terminal, InTheBackgroundOfAGroupNoOneCanContinueTheReadFails)
{
    const termios before = starting_attributes();
    const temp_folder dir;
    const std::string script = std::string("set -m; go=$1; shift; mkfifo \"$go\"\n") +
                               "sh -c '( read go <\"$0\"; \"$@\" </dev/tty; echo \"status=$?\" ) &' \"$go\" \"$@\"\n" +
                               "echo go >\"$go\"; read end";
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh", dir.file("go")};
    const std::vector<std::string> run_it = command();
    argv.insert(argv.end(), run_it.begin(), run_it.end());
    terminal_run run = start_on_terminal(argv, before);
    EXPECT_TRUE(read_until(run.master, "status=1", run.seen)) << run.seen.text;
    EXPECT_TRUE(same_attributes(attributes(run.master), before));
}

// The same background, as of a program whose tracer leads the session, the
// run traced: nothing can ever give it the terminal, so it waits for
// nothing, neither input nor a time, before it ends with status 1. Every read
// of the terminal is refused there, the read of nothing too; a call that can
// wait counts unless it is asked to return at once. For an ordinary user
// strace cannot read the memory of a run that is not dumpable, and shows the
// address of a time rather than the time: there a wait for a signal that
// found none counts as asked to return at once, and the sleeps still count.
bool waits(const system_call &call)
{
    static const char *const waiting_calls[] = {
        "nanosleep",  "clock_nanosleep", "pause",        "rt_sigsuspend",   "select", "pselect6", "poll", "ppoll",
        "epoll_wait", "epoll_pwait",     "epoll_pwait2", "rt_sigtimedwait", "wait4",  "waitid",   "futex"};
    if (call.line.rfind("read(0, ", 0) == 0)
        return call.line.find("= -1 EIO") == std::string::npos;
    const bool times_unread = call.line.find("tv_sec") == std::string::npos;
    if (times_unread && call.name == "rt_sigtimedwait")
        return call.line.find("= -1 EAGAIN") == std::string::npos;
    for (const char *name : waiting_calls) {
        if (call.name == name)
            return call.line.find("{tv_sec=0, tv_nsec=0}") == std::string::npos;
    }
    return false;
}

TEST(Terminal, InTheBackgroundOfAGroupNoOneCanContinueTheRunWaitsForNothing)
{
    SKIP_WITHOUT_TRACING();
    const temp_folder dir;
    const std::string trace = dir.file("trace");
    job_options options;
    options.orphaned = true;
    options.background = true;
    options.attrs = starting_attributes();
    job_run job = start_as_job(traced_into(trace, command()), options);
    ASSERT_GT(job.pid, 0);
    EXPECT_EQ(next_event(job), "exited 1");
    const std::vector<system_call> calls = calls_in(trace);
    ASSERT_FALSE(calls.empty()) << "the trace never ended";
    for (const system_call &call : calls)
        EXPECT_FALSE(waits(call)) << "it waited: " << call.line;
    EXPECT_TRUE(same_attributes(attributes(job.master), options.attrs));
}

// A terminal whose file description an earlier program left non-blocking,
// as some runtimes and full-screen programs leave it when they end: the run
// waits for the line as at any terminal, asleep rather than spinning, and
// leaves the description's flags as they were, for the shell that shares it.
TEST(Terminal, LeftNonBlockingWaitsForTheLine)
{
    const termios before = starting_attributes();
    terminal_options options;
    options.nonblocking = true;
    terminal_run run = start_at_prompt(command(), before, options);
    ASSERT_TRUE(run.ready) << run.seen.text;
    const std::string stat = "/proc/" + std::to_string(run.pid) + "/stat";
    EXPECT_TRUE(wait_for([&] { return state_in(stat) == 'S'; })) << "not waiting: " << state_in(stat);
    send(run.master, "typed later\n");
    ASSERT_TRUE(read_result_line(run.master, run.seen)) << run.seen.text;
    EXPECT_EQ(how_it_ended(run.wait()), "exited 0");
    EXPECT_TRUE(verifies("typed later", printed_hash(run.seen.text))) << run.seen.text;
    EXPECT_TRUE(same_attributes(attributes(run.master), before));
}

// The terminal hangs up while the run waits for the line, with SIGHUP
// ignored, as under nohup: there is no line, and the run ends at once with
// status 1, rather than waiting on, or spinning, on a terminal that is gone.
TEST(Terminal, HungUpWhileWaitingEndsWithStatusOne)
{
    for (bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking ? "left non-blocking" : "blocking");
        terminal_options options;
        options.ignored = {SIGHUP};
        options.nonblocking = nonblocking;
        options.output_to_pipe = true;
        terminal_run run = start_at_prompt(command(), starting_attributes(), options);
        ASSERT_TRUE(run.ready) << run.seen.text;
        run.master.reset();
        EXPECT_EQ(how_it_ended(run.wait()), "exited 1");
        read_to_end(run.output, run.seen);
        EXPECT_EQ(run.seen.text, std::string(prompt) + "\n");
    }
}

// The same hang-up in the moment between letting the signals in and the
// read, after half a line was typed: a SIGSTOP, by strace, holds the run at
// the let-in just before a read of the line, and the terminal hangs up while
// it is stopped there, before it is continued. What was typed is no
// passphrase, whether the terminal still held it or had handed it over at
// ^D: the run ends with status 1 and hashes nothing. With the continue held
// back by the caller, the run makes the read it was about to make, on a
// terminal it found reading whole lines, and only the hang-up tells that
// read of nothing from the user's ^D.
struct hang_up_case {
    const char *name;
    const char *typed;
    const char *traced; // the same with the rest of the line, for the trace
    size_t read;        // which read of the line it is held before, from 0
    bool continue_held_back = false;
};

class HangUpBeforeTheRead : public testing::TestWithParam<hang_up_case> {};

TEST_P(HangUpBeforeTheRead, EndsWithStatusOneAndNoHash)
{
    SKIP_WITHOUT_TRACING();
    const hang_up_case &c = GetParam();
    std::vector<system_call> reads;
    system_call let_in;
    const std::vector<system_call> calls = calls_while_guarded(command(), c.traced, nullptr, true);
    for (size_t i = 1; i < calls.size(); ++i) {
        if (waits_for_input(calls[i]) && reads.size() <= c.read) {
            reads.push_back(calls[i]);
            let_in = calls[i - 1];
        }
    }
    ASSERT_EQ(reads.size(), c.read + 1) << "too few reads";
    ASSERT_EQ(let_in.place.rfind("rt_sigprocmask_SIG_SETMASK_", 0), 0U) << "not the let-in: " << let_in.line;

    terminal_options options;
    options.ignored = {SIGHUP};
    options.output_to_pipe = true;
    if (c.continue_held_back)
        options.pending = {SIGCONT};
    terminal_run run = start_on_terminal(with_signal_at(let_in, SIGSTOP, command()), starting_attributes(), options);
    send(run.master, c.typed);
    // The stop as its parent is told of it: under strace the run stops at
    // every call, and shows as stopped there too.
    ASSERT_TRUE(wait_for([&] {
        int status = 0;
        return waitpid(run.pid, &status, WNOHANG | WUNTRACED) == run.pid && WIFSTOPPED(status);
    })) << "never held at the let-in";
    run.master.reset();
    signal_child(run.pid, SIGCONT);
    EXPECT_EQ(how_it_ended(run.wait()), "exited 1");
    read_to_end(run.output, run.seen);
    EXPECT_EQ(run.seen.text, std::string(prompt) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Windows, HangUpBeforeTheRead,
                         testing::Values(hang_up_case{"HalfALineTyped", "partialSECRET", "partialSECRET\n", 0},
                                         hang_up_case{"HalfALineHandedOverAtCtrlD", "partial\x04", "partial\x04rest\n",
                                                      1},
                                         hang_up_case{"HalfALineHandedOverAtCtrlDWithTheContinueHeldBack",
                                                      "partial\x04", "partial\x04rest\n", 1, true}),
                         row_name);

// A signal sent while the run waits: typed on the terminal where there is a
// key for it, sent by another process otherwise, after part of the passphrase
// was typed when `typed` says so.
struct signal_case {
    std::string name;
    int signal;
    const char *key;
    bool output_to_pipe = false;
    const char *not_under_emulation = nullptr; // why it cannot apply there
    const char *typed = nullptr;
};

void deliver(const signal_case &c, int master, pid_t pid)
{
    if (c.key != nullptr)
        send(master, c.key);
    else
        signal_child(pid, c.signal);
}

const char *const qemu_fault_signals =
    "qemu-user at times ends the emulated program at once on a SIGILL or SIGFPE that another process "
    "sent, without running its handler (about 1 run in 40 here); the real processor's kernel never does";

// Signals that end the run. What was typed of the passphrase goes with it:
// the next reader of the terminal, the shell, must not get it as a command.
class EndingSignal : public testing::TestWithParam<signal_case> {};

TEST_P(EndingSignal, EndsTheRunByThatSignalWithTheTerminalBack)
{
    const signal_case &c = GetParam();
    if (c.not_under_emulation != nullptr)
        SKIP_UNDER_EMULATION(c.not_under_emulation);
    const termios before = starting_attributes();
    terminal_options options;
    options.output_to_pipe = c.output_to_pipe;
    terminal_run run = start_at_prompt(command(), before, options);
    ASSERT_TRUE(run.ready) << run.seen.text;
    run.held = keep_other_side_open(run.master);
    if (c.typed != nullptr)
        send(run.master, c.typed);

    deliver(c, run.master, run.pid);
    const int status = run.wait();

    EXPECT_EQ(how_it_ended(status), "killed by " + signal_name(c.signal));
    EXPECT_TRUE(same_attributes(attributes(run.master), before)) << "echo left off";
    EXPECT_EQ(pending_input(run.master, run.held), "") << "the next reader gets what was typed";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EndingSignal,
    testing::Values(signal_case{"InterruptKey", SIGINT, "\x03"}, signal_case{"QuitKey", SIGQUIT, "\x1c"},
                    signal_case{"InterruptKeyWithOutputElsewhere", SIGINT, "\x03", true},
                    signal_case{"HangUp", SIGHUP, nullptr}, signal_case{"Terminate", SIGTERM, nullptr},
                    signal_case{"Alarm", SIGALRM, nullptr}, signal_case{"BrokenPipe", SIGPIPE, nullptr},
                    signal_case{"User1", SIGUSR1, nullptr}, signal_case{"User2", SIGUSR2, nullptr},
                    signal_case{"VirtualAlarm", SIGVTALRM, nullptr}, signal_case{"Profiling", SIGPROF, nullptr},
                    signal_case{"CpuLimit", SIGXCPU, nullptr}, signal_case{"FileSizeLimit", SIGXFSZ, nullptr},
                    signal_case{"Io", SIGIO, nullptr}, signal_case{"Power", SIGPWR, nullptr},
                    signal_case{"StackFault", SIGSTKFLT, nullptr}, signal_case{"Abort", SIGABRT, nullptr},
                    signal_case{"Segfault", SIGSEGV, nullptr}, signal_case{"BusError", SIGBUS, nullptr},
                    signal_case{"FloatingPoint", SIGFPE, nullptr, false, qemu_fault_signals},
                    signal_case{"Illegal", SIGILL, nullptr, false, qemu_fault_signals},
                    signal_case{"Trap", SIGTRAP, nullptr}, signal_case{"BadSystemCall", SIGSYS, nullptr},
                    signal_case{"FirstRealTime", SIGRTMIN, nullptr},
                    signal_case{"LastRealTime", SIGRTMAX, nullptr, false,
                                "qemu-user keeps two of the machine's real-time signals for itself, so the "
                                "emulated program's last two have no signal to travel as"},
                    // Sent with kill, unlike the keys, which the terminal
                    // answers by discarding its input itself.
                    signal_case{"TerminateHalfTyped", SIGTERM, nullptr, false, nullptr, "partialSECRET"},
                    signal_case{"TerminateHalfTypedWithOutputElsewhere", SIGTERM, nullptr, true, nullptr,
                                "partialSECRET"},
                    signal_case{"HangUpHalfTyped", SIGHUP, nullptr, false, nullptr, "partialSECRET"},
                    signal_case{"InterruptHalfTyped", SIGINT, nullptr, false, nullptr, "partialSECRET"}),
    row_name);

// A signal discards what was typed, and only that: output on its way to the
// user stays, as on a serial line unsent output would be lost. In packet
// mode the terminal's other side hears of every discard, and of which kind.
TEST(Terminal, ASignalDiscardsTheInputAndNeverTheOutput)
{
    terminal_run run = start_at_prompt(command(), starting_attributes());
    ASSERT_TRUE(run.ready) << run.seen.text;
    run.held = keep_other_side_open(run.master);
    packet_mode(run.master, true);
    send(run.master, "partialSECRET");
    signal_child(run.pid, SIGTERM);
    EXPECT_EQ(how_it_ended(run.wait()), "killed by SIGTERM");

    int discards = 0;
    unsigned char packet[4096];
    pollfd p{run.master, POLLIN | POLLPRI, 0};
    while (poll(&p, 1, 0) > 0 && read(run.master, packet, sizeof packet) > 0)
        discards |= packet[0];
    EXPECT_NE(discards & TIOCPKT_FLUSHREAD, 0) << "what was typed was not discarded";
    EXPECT_EQ(discards & TIOCPKT_FLUSHWRITE, 0) << "output on its way to the user was discarded";
}

// Standard output on another terminal (`hashpass > /dev/pts/N`): the run
// takes only the terminal it reads, at the start and at a continue, and
// leaves the other one alone throughout.
TEST(Terminal, OutputOnAnotherTerminalIsLeftAlone)
{
    const termios before = starting_attributes();
    terminal_options options;
    options.output_to_other_terminal = true;
    terminal_run run = start_on_terminal(command(), before, options);
    termios others = attributes(run.output);
    others.c_lflag |= EXTPROC;
    ASSERT_EQ(tcsetattr(run.output, TCSANOW, &others), 0);
    packet_mode(run.output, true);
    ASSERT_TRUE(wait_for_echo(run.master, false)) << "echo never went off";

    signal_child(run.pid, SIGCONT);
    send(run.master, "typed in secret\n");
    EXPECT_EQ(how_it_ended(run.wait()), "exited 0");
    screen shown;
    EXPECT_FALSE(attributes_changed(run.output, shown)) << "the run changed the terminal it writes to";
    EXPECT_TRUE(same_attributes(attributes(run.output), others));
    EXPECT_TRUE(same_attributes(attributes(run.master), before));
    EXPECT_TRUE(verifies("typed in secret", printed_hash(shown.text))) << shown.text;
}

// The same, seen on the terminal the run reads: a continue that finds it as
// the run set it sets nothing there either, for the run knows it by what it
// read back from that terminal, not from the one it writes to. The terminal
// reports every change of its attributes.
TEST(Terminal, AContinueWithOutputOnAnotherTerminalSetsNothing)
{
    termios watched = starting_attributes();
    watched.c_lflag |= EXTPROC;
    terminal_options options;
    options.output_to_other_terminal = true;
    terminal_run run = start_at_prompt(command(), watched, options);
    ASSERT_TRUE(run.ready) << run.seen.text;
    packet_mode(run.master, true);
    screen typed;
    while (attributes_changed(run.master, typed)) {
    }

    signal_child(run.pid, SIGCONT);
    ASSERT_TRUE(wait_until_signals_taken(run.pid));
    EXPECT_FALSE(attributes_changed(run.master, typed)) << "the continue set the terminal";
    send(run.master, "typed in secret\n");
    // The line's end gives the terminal back: the first change it reports.
    EXPECT_TRUE(attributes_changed(run.master, typed, 20000)) << "the terminal was never put back";
    packet_mode(run.master, false);
    ASSERT_TRUE(read_result_line(run.output, run.seen)) << run.seen.text;
    EXPECT_EQ(how_it_ended(run.wait()), "exited 0");
    EXPECT_TRUE(verifies("typed in secret", printed_hash(run.seen.text))) << run.seen.text;
    EXPECT_TRUE(same_attributes(attributes(run.master), watched));
}

// With ECHO locked on (TIOCSLCKTRMIOS, which only root may set), the run
// cannot switch it off, and the terminal shows what is typed, as it would to
// any program: the run still reads and hashes the line, a continue sets
// nothing that harms it, and the terminal ends as the user had it. The lock
// is set before the program starts, while a shell reads the word to go on.
TEST(Terminal, WithEchoLockedOnTheLineIsHashedAndTheTerminalKept)
{
    const termios before = starting_attributes();
    terminal_run run = start_on_terminal(in_a_script("read go; \"$@\""), before);
    run.held = keep_other_side_open(run.master);
    termios lock{};
    lock.c_lflag = ECHO;
    if (ioctl(run.held, TIOCSLCKTRMIOS, &lock) != 0)
        GTEST_SKIP() << "the terminal's attributes cannot be locked here (" << strerror(errno)
                     << "): that takes root, and a kernel that knows the lock";
    send(run.master, "go\n");
    ASSERT_TRUE(read_until(run.master, prompt, run.seen)) << run.seen.text;
    for (int round = 0; round < 5; ++round)
        signal_child(run.pid, SIGCONT);
    send(run.master, "locked on\n");
    ASSERT_TRUE(read_result_line(run.master, run.seen)) << run.seen.text;
    EXPECT_NE(run.seen.text.find("locked on\r\n"), std::string::npos) << "echo was not locked on: " << run.seen.text;
    EXPECT_EQ(how_it_ended(run.wait()), "exited 0");
    EXPECT_TRUE(verifies("locked on", printed_hash(run.seen.text))) << run.seen.text;
    EXPECT_TRUE(same_attributes(attributes(run.master), before));
}

TEST(Terminal, ASignalTheCallerIgnoresStaysIgnored)
{
    const termios before = starting_attributes();
    terminal_options options;
    options.ignored = {SIGINT, SIGHUP, SIGALRM};
    terminal_run run = start_at_prompt(command(), before, options);
    ASSERT_TRUE(run.ready) << run.seen.text;

    // The terminal handles the key before the line typed after it.
    send(run.master, "\x03");
    signal_child(run.pid, SIGHUP);
    signal_child(run.pid, SIGALRM);
    send(run.master, "still here\n");
    const int status = run.wait();
    read_to_end(run.master, run.seen);

    EXPECT_EQ(how_it_ended(status), "exited 0");
    EXPECT_TRUE(verifies("still here", printed_hash(run.seen.text)));
    EXPECT_TRUE(same_attributes(attributes(run.master), before));
}

// Under nohup, which ignores SIGHUP: every other signal still gives the
// terminal back before it ends the run.
TEST(Terminal, WithASignalIgnoredTheOthersStillGiveTheTerminalBack)
{
    const termios before = starting_attributes();
    terminal_options options;
    options.ignored = {SIGHUP};
    terminal_run run = start_at_prompt(command(), before, options);
    ASSERT_TRUE(run.ready) << run.seen.text;
    run.held = keep_other_side_open(run.master);
    send(run.master, "partialSECRET");
    signal_child(run.pid, SIGTERM);

    EXPECT_EQ(how_it_ended(run.wait()), "killed by SIGTERM");
    EXPECT_TRUE(same_attributes(attributes(run.master), before)) << "echo left off";
    EXPECT_EQ(pending_input(run.master, run.held), "") << "the next reader gets what was typed";
}

// A caller may start the run with a signal blocked and already pending (the
// mask and the pending signal survive the exec). The run's own blocking and
// unblocking around the read must leave it blocked: let through, it would
// end the run.
TEST(Terminal, ASignalTheCallerLeftBlockedStaysBlocked)
{
    terminal_options options;
    options.pending = {SIGTERM};
    terminal_run run = start_at_prompt(command(), starting_attributes(), options);
    ASSERT_TRUE(run.ready) << run.seen.text;
    send(run.master, "still here\n");
    const int status = run.wait();
    read_to_end(run.master, run.seen);
    EXPECT_EQ(how_it_ended(status), "exited 0");
    EXPECT_TRUE(verifies("still here", printed_hash(run.seen.text)));
}

// After a signal the run reads again, with the signals let in: with SIGALRM
// ignored by the caller, a read made with every signal held back would wait
// for a line, and ^C after a continue must still end the run, echo on.
TEST(Terminal, WithTheAlarmIgnoredCtrlCAfterAContinueEndsTheRun)
{
    const termios before = starting_attributes();
    terminal_options options;
    options.ignored = {SIGALRM};
    terminal_run run = start_at_prompt(command(), before, options);
    ASSERT_TRUE(run.ready) << run.seen.text;
    signal_child(run.pid, SIGCONT);
    ASSERT_TRUE(wait_until_signals_taken(run.pid));
    send(run.master, "\x03");

    EXPECT_EQ(how_it_ended(run.wait()), "killed by SIGINT");
    EXPECT_TRUE(same_attributes(attributes(run.master), before)) << "echo left off";
}

// Signals that come and go without ending or stopping anything (a continue
// while not stopped, a window resized, a child ended, urgent data) leave the
// terminal and the read alone, however many come. The terminal reports every
// change of its attributes, so a needless one would show too.
TEST(Terminal, HarmlessSignalsAtThePromptChangeNothing)
{
    termios watched = starting_attributes();
    watched.c_lflag |= EXTPROC;
    terminal_run run = start_at_prompt(command(), watched);
    ASSERT_TRUE(run.ready) << run.seen.text;
    const termios waiting = attributes(run.master);
    packet_mode(run.master, true);
    screen shown;
    while (attributes_changed(run.master, shown)) {
    }

    for (int round = 0; round < 50; ++round) {
        for (int sig : {SIGCONT, SIGWINCH, SIGCHLD, SIGURG})
            signal_child(run.pid, sig);
    }
    // Every change is reported as it is made: once the run has taken all the
    // signals, any change they made is there to see.
    ASSERT_TRUE(wait_until_signals_taken(run.pid));
    EXPECT_FALSE(attributes_changed(run.master, shown)) << "a signal set the terminal";
    send(run.master, "typed in secret\n");
    // The line's end gives the terminal back: the first change it reports.
    ASSERT_TRUE(attributes_changed(run.master, shown, 20000)) << "the terminal was never put back";
    EXPECT_TRUE(same_attributes(attributes(run.master), watched)) << "a signal changed the terminal";
    packet_mode(run.master, false);
    read_result_line(run.master, shown);
    const int status = run.wait();
    EXPECT_EQ(how_it_ended(status), "exited 0");
    const std::string hash = printed_hash(shown.text);
    EXPECT_TRUE(verifies("typed in secret", hash)) << "the line was cut or lost";
    EXPECT_TRUE(same_attributes(waiting, watched, true));
}

// The timer that bounds the read (see enter_passphrase.cpp): its signal is
// the first real-time one the caller leaves at its default action and does
// not block, its ticks carry the run's mark, and a signal that comes after
// the run's last look at what it recorded, just before the read, ends the
// read at the next tick.

// A signal of the tick's own number, or SIGALRM, queued by another process
// as a timer's (SI_TIMER) but without the run's mark, which no other process
// knows: it is no tick, and ends the run by that signal, as any other does.
struct forged_tick_case {
    const char *name;
    int signal;
    bool the_ticks_own;
};

class ForgedTick : public testing::TestWithParam<forged_tick_case> {};

TEST_P(ForgedTick, EndsTheRunByThatSignalWithTheTerminalBack)
{
    const forged_tick_case &c = GetParam();
    const termios before = starting_attributes();
    terminal_run run = start_at_prompt(command(), before);
    ASSERT_TRUE(run.ready) << run.seen.text;
    // The control: the signal forged is the tick's, where the timers can be seen.
    const std::optional<std::vector<int>> timers = timer_signals(run.pid);
    if (c.the_ticks_own && !emulated && timers.has_value()) {
        ASSERT_EQ(*timers, std::vector<int>{c.signal}) << "the tick is on another signal";
    }

    siginfo_t forged{};
    forged.si_signo = c.signal;
    forged.si_code = SI_TIMER;
    forged.si_pid = getpid();
    forged.si_uid = getuid();
    forged.si_value.sival_ptr = nullptr;
    ASSERT_EQ(syscall(SYS_rt_sigqueueinfo, static_cast<pid_t>(run.pid), c.signal, &forged), 0) << strerror(errno);

    EXPECT_EQ(how_it_ended(run.wait()), "killed by " + signal_name(c.signal));
    EXPECT_TRUE(same_attributes(attributes(run.master), before)) << "echo left off";
}

INSTANTIATE_TEST_SUITE_P(Signals, ForgedTick,
                         testing::Values(forged_tick_case{"TheTicksOwnSignal", SIGRTMIN, true},
                                         // Not the tick's signal, but a caller's alarm may come from a timer.
                                         forged_tick_case{"Alarm", SIGALRM, false}),
                         row_name);

// The signals pending for a process, for it or its thread group, a bit for
// each (signal N is bit N - 1) as /proc/PID/status shows them; ~0 when that
// cannot be read.
unsigned long long pending_signals(pid_t pid)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
    if (f == nullptr)
        return ~0ULL;
    unsigned long long pending = 0;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        unsigned long long mask = 0;
        if (sscanf(line, "SigPnd: %llx", &mask) == 1 || sscanf(line, "ShdPnd: %llx", &mask) == 1)
            pending |= mask;
    }
    fclose(f);
    return pending;
}

// A caller that blocks the real-time signal the timer would take first, and
// SIGALRM, the usual signal of a timer; one of each comes while the run waits,
// and then a continue, which starts the timer. Neither may be the tick nor be
// taken for one: they stay pending, blocked, and the line is hashed. At a
// terminal that hands over bytes as they come, the run acts on what it
// recorded after every byte, before the line is done, where one of the
// caller's signals taken with the ticks would end it.
TEST(Terminal, SignalsTheCallerBlocksAreNeitherTheTickNorTakenForIt)
{
    const termios before = non_canonical();
    terminal_options options;
    options.blocked = {SIGRTMIN, SIGALRM};
    terminal_run run = start_at_prompt(command(), before, options);
    ASSERT_TRUE(run.ready) << run.seen.text;
    // The control, where the timers can be seen: the run has one, for the
    // continue to start, on neither signal.
    const std::optional<std::vector<int>> timers = timer_signals(run.pid);
    if (!emulated && timers.has_value()) {
        EXPECT_EQ(timers->size(), 1U) << "the run has no timer, or more than one";
        for (int sig : *timers)
            EXPECT_TRUE(sig != SIGRTMIN && sig != SIGALRM) << "the tick is on " << signal_name(sig) << ", blocked";
    }

    for (int sig : {SIGRTMIN, SIGALRM, SIGCONT})
        ASSERT_EQ(signal_child(run.pid, sig), 0);
    // Under an emulator the signals wait in the emulator, not in the kernel.
    if (!emulated) {
        const unsigned long long blocked = 1ULL << (SIGRTMIN - 1) | 1ULL << (SIGALRM - 1);
        const std::string stat = "/proc/" + std::to_string(run.pid) + "/stat";
        EXPECT_TRUE(wait_for([&] { return pending_signals(run.pid) == blocked && state_in(stat) == 'S'; }))
            << "the blocked signals did not stay pending, or the continue was not taken: pending " << std::hex
            << pending_signals(run.pid);
    }
    send(run.master, "typed in secret\n");
    ASSERT_TRUE(read_result_line(run.master, run.seen)) << run.seen.text;
    EXPECT_EQ(how_it_ended(run.wait()), "exited 0");
    EXPECT_TRUE(verifies("typed in secret", printed_hash(run.seen.text))) << run.seen.text;
    EXPECT_TRUE(same_attributes(attributes(run.master), before));
}

// LD_PRELOAD naming a library by a descriptor that the run inherits, as the
// loader splits LD_PRELOAD at blanks and a build tree's path may hold one;
// empty when the library cannot be opened.
std::string preloading(const char *library)
{
    const int kept = open(library, O_RDONLY);
    return kept < 0 ? "" : "LD_PRELOAD=/proc/self/fd/" + std::to_string(kept);
}

// The run's timer_create, among the calls of a traced run.
system_call the_timers_creation()
{
    for (const system_call &call : calls_while_guarded(command(), "line\n")) {
        if (call.name == "timer_create")
            return call;
    }
    return {};
}

// No timer at all: the system gives none (timer_create refused, by strace),
// or the caller leaves no real-time signal at its default action and
// unblocked. The run reads all the same, with echo off, and its signals act
// as ever.
enum class no_timer {
    refused,
    every_real_time_signal_blocked,
    every_real_time_signal_ignored,
    every_real_time_signal_handled
};

struct no_timer_case {
    const char *name;
    no_timer why;
};

class NoTimer : public testing::TestWithParam<no_timer_case> {
protected:
    void SetUp() override
    {
        switch (GetParam().why) {
        case no_timer::refused: {
            SKIP_WITHOUT_TRACING();
            const system_call creation = the_timers_creation();
            ASSERT_GT(creation.ordinal, 0) << "the run makes no timer";
            argv = with_errors_and_signals_at({{creation, "EAGAIN"}}, {}, command());
            break;
        }
        case no_timer::every_real_time_signal_blocked: options.blocked = real_time_signals(); break;
        case no_timer::every_real_time_signal_ignored: options.ignored = real_time_signals(); break;
        case no_timer::every_real_time_signal_handled: {
            static const std::string handled = preloading(REAL_TIME_HANDLED);
            ASSERT_FALSE(handled.empty()) << REAL_TIME_HANDLED;
            options.env = {handled};
            break;
        }
        }
    }

    // At the prompt with echo off, and, where the timers can be seen, with none.
    void start()
    {
        run = start_at_prompt(argv, before, options);
        ASSERT_TRUE(run.ready) << run.seen.text;
        const std::optional<std::vector<int>> timers = timer_signals(run.pid);
        if (!emulated && timers.has_value()) {
            ASSERT_TRUE(timers->empty()) << "the run has a timer: not the case of this row";
        }
    }

    std::vector<std::string> argv = command();
    terminal_options options;
    const termios before = starting_attributes();
    terminal_run run;
};

TEST_P(NoTimer, TheLineIsReadWithEchoOffAndHashed)
{
    ASSERT_NO_FATAL_FAILURE(start());
    send(run.master, "typed in secret\n");
    ASSERT_TRUE(read_result_line(run.master, run.seen)) << run.seen.text;
    EXPECT_EQ(how_it_ended(run.wait()), "exited 0");
    EXPECT_EQ(run.seen.text.find("secret"), std::string::npos) << "the passphrase was shown";
    EXPECT_TRUE(verifies("typed in secret", printed_hash(run.seen.text))) << run.seen.text;
    EXPECT_TRUE(same_attributes(attributes(run.master), before));
}

TEST_P(NoTimer, CtrlCEndsTheRunWithTheTerminalBack)
{
    ASSERT_NO_FATAL_FAILURE(start());
    run.held = keep_other_side_open(run.master);
    send(run.master, "\x03");
    EXPECT_EQ(how_it_ended(run.wait()), "killed by SIGINT");
    EXPECT_TRUE(same_attributes(attributes(run.master), before)) << "echo left off";
    EXPECT_EQ(pending_input(run.master, run.held), "");
}

INSTANTIATE_TEST_SUITE_P(
    Timers, NoTimer,
    testing::Values(no_timer_case{"Refused", no_timer::refused},
                    no_timer_case{"EveryRealTimeSignalBlocked", no_timer::every_real_time_signal_blocked},
                    no_timer_case{"EveryRealTimeSignalIgnored", no_timer::every_real_time_signal_ignored},
                    no_timer_case{"EveryRealTimeSignalHandled", no_timer::every_real_time_signal_handled}),
    row_name);

// A SIGTERM that comes just before the read of the line. Landed by strace
// at the call that lets the signals in, the last call before the read, it is
// taken as that call returns, and the run, which looks at what it recorded
// before it reads, ends at once, with no timer too. Sent by the run itself
// after that look (see signal_before_read.c), where the run makes no call of
// its own, it is seen only once the read returns: the tick of the timer it
// started ends the read. With no timer, the limit the man page gives, it
// waits for the next key, and then acts, whether the key ends a line or the
// terminal hands it over at once. A caller that blocks SIGALRM leaves the
// timer as it is: its tick is not SIGALRM.
struct before_the_read_case {
    const char *name;
    bool after_the_check; // sent by the run itself, else landed by strace
    bool timer_refused;
    termios attrs;
    const char *typed = nullptr; // once the run waits in its read with the signal taken
    std::vector<int> blocked = {};
};

class SignalJustBeforeTheRead : public testing::TestWithParam<before_the_read_case> {};

TEST_P(SignalJustBeforeTheRead, EndsTheRunByThatSignalWithTheTerminalBack)
{
    const before_the_read_case &c = GetParam();
    std::vector<std::pair<system_call, std::string>> failures;
    std::vector<std::pair<system_call, int>> landings;
    terminal_options options;
    options.blocked = c.blocked;
    if (c.timer_refused || !c.after_the_check) {
        SKIP_WITHOUT_TRACING();
        const std::vector<system_call> calls = calls_while_guarded(command(), "line\n", &c.attrs);
        size_t read = 0;
        while (read < calls.size() && !waits_for_input(calls[read]))
            ++read;
        ASSERT_TRUE(read > 0 && read < calls.size()) << "the run never read its line";
        ASSERT_EQ(calls[read - 1].place.rfind("rt_sigprocmask_SIG_SETMASK_", 0), 0)
            << "the call before the read does not let the signals in: " << calls[read - 1].line;
        if (!c.after_the_check)
            landings.emplace_back(calls[read - 1], SIGTERM);
        if (c.timer_refused) {
            const system_call creation = the_timers_creation();
            ASSERT_GT(creation.ordinal, 0) << "the run makes no timer";
            failures.emplace_back(creation, "EAGAIN");
        }
    }
    if (c.after_the_check) {
        static const std::string before_read = preloading(SIGNAL_BEFORE_READ);
        ASSERT_FALSE(before_read.empty()) << SIGNAL_BEFORE_READ;
        options.env = {before_read};
    }
    const std::vector<std::string> argv =
        failures.empty() && landings.empty() ? command() : with_errors_and_signals_at(failures, landings, command());

    terminal_run run;
    if (c.typed != nullptr) {
        run = start_at_prompt(argv, c.attrs, options);
        ASSERT_TRUE(run.ready) << run.seen.text;
        // Asleep once its handler has taken the signal: in the read.
        ASSERT_TRUE(wait_until_signals_taken(run.pid)) << "the run never waited in its read";
        run.held = keep_other_side_open(run.master);
        send(run.master, c.typed);
    } else {
        // It may end before echo is seen off.
        run = start_on_terminal(argv, c.attrs, options);
        run.held = keep_other_side_open(run.master);
    }
    EXPECT_EQ(how_it_ended(run.wait()), "killed by SIGTERM");
    EXPECT_TRUE(same_attributes(attributes(run.master), c.attrs)) << "echo left off";
    EXPECT_EQ(pending_input(run.master, run.held), "") << "the next reader gets what was typed";
}

INSTANTIATE_TEST_SUITE_P(
    Timers, SignalJustBeforeTheRead,
    testing::Values(before_the_read_case{"AtTheUnblockWithNoTimer", false, true, starting_attributes()},
                    before_the_read_case{"AfterTheCheck", true, false, starting_attributes()},
                    before_the_read_case{
                        "AfterTheCheckWithTheAlarmBlocked", true, false, starting_attributes(), nullptr, {SIGALRM}},
                    before_the_read_case{"AfterTheCheckWithNoTimerThenALine", true, true, starting_attributes(),
                                         "typed in secret\n"},
                    before_the_read_case{"AfterTheCheckWithNoTimerThenAKey", true, true, non_canonical(), "k"}),
    row_name);

// How many times the process has gone to sleep, as /proc/PID/status counts
// them (its voluntary context switches); -1 when that cannot be read.
long voluntary_switches(pid_t pid)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
    if (f == nullptr)
        return -1;
    long switches = -1;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr && sscanf(line, "voluntary_ctxt_switches: %ld", &switches) != 1) {
    }
    fclose(f);
    return switches;
}

// A continue starts the timer, as every guarded signal does, and the run
// stops it once it has acted: waiting at the prompt again, it sleeps in its
// read and never wakes, where a timer left going would wake it at every
// tick, a tenth of a second apart. The window is a measurement of a few
// ticks, not a wait for a state, and is scaled as every wait is. The process
// shows as asleep a moment before it has switched away, which counts once:
// a wake is a second count, as a tick would give at least three.
TEST(Terminal, AfterAContinueTheWaitingRunDoesNotWake)
{
    const termios before = starting_attributes();
    terminal_run run = start_at_prompt(command(), before);
    ASSERT_TRUE(run.ready) << run.seen.text;
    ASSERT_EQ(signal_child(run.pid, SIGCONT), 0);
    ASSERT_TRUE(wait_until_signals_taken(run.pid)) << "the continue was never taken";
    const long asleep = voluntary_switches(run.pid);
    ASSERT_GE(asleep, 0);
    const int a_few_ticks_ms = 350;
    EXPECT_FALSE(wait_for([&] { return voluntary_switches(run.pid) > asleep + 1; }, a_few_ticks_ms))
        << "the waiting run woke " << voluntary_switches(run.pid) - asleep << " times: its timer still goes";

    send(run.master, "typed in secret\n");
    ASSERT_TRUE(read_result_line(run.master, run.seen)) << run.seen.text;
    EXPECT_EQ(how_it_ended(run.wait()), "exited 0");
    EXPECT_TRUE(verifies("typed in secret", printed_hash(run.seen.text))) << run.seen.text;
    EXPECT_TRUE(same_attributes(attributes(run.master), before));
}

} // namespace
