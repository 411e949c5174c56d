// SPDX-License-Identifier: MIT
// The command on a pseudo-terminal: what the user sees, and what becomes of
// the terminal's attributes while it waits, after it is done, and when a
// signal ends or stops it, in the foreground and in the background.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

using namespace harness;

namespace {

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

// How the terminal is set when the run starts, and what it shows of the Enter
// key: with ECHONL the line feed is echoed even with echo off.
struct start_case {
    const char *name;
    termios attrs;
    bool line_feed_echoed;
    bool controlling = true;
};

void PrintTo(const start_case &c, std::ostream *os) { *os << c.name; }

class Start : public testing::TestWithParam<start_case> {};

TEST_P(Start, ReadsWithEchoOffAndPutsTheTerminalBack)
{
    const start_case &c = GetParam();
    terminal_options options;
    options.controlling = c.controlling;
    terminal_run run = start_on_terminal(command(), c.attrs, options);
    screen shown;

    ASSERT_TRUE(read_until(run.master, prompt, shown));
    ASSERT_TRUE(wait_for_echo(run.master, false)) << "echo never went off";
    EXPECT_TRUE(same_attributes(attributes(run.master), c.attrs, true)) << "more than ECHO changed while waiting";

    send(run.master, "typed in secret\n");
    ASSERT_TRUE(read_result_line(run.master, shown));
    const int status = wait_end(run.pid);
    read_to_end(run.master, shown);

    const std::string hash = printed_hash(shown.text);
    const std::string enter = c.line_feed_echoed ? "\r\n" : "";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(shown.text, std::string(prompt) + enter + "\r\n" + result_label + hash + "\r\n");
    EXPECT_EQ(shown.text.find("secret"), std::string::npos) << "the passphrase was shown";
    EXPECT_EQ(crypt_of("typed in secret", hash), hash);
    EXPECT_TRUE(same_attributes(attributes(run.master), c.attrs)) << "the terminal was not put back";
    close(run.master);
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, Start,
    testing::Values(start_case{"AsFound", starting_attributes(), false},
                    // A script that ran `stty -echo` first: echo stays off throughout.
                    start_case{"EchoAlreadyOff", with_lflag(0, ECHO), false},
                    start_case{"EchoNl", with_lflag(ECHONL, 0), true},
                    // Standard input a terminal of no job control, as for a
                    // program started with no controlling terminal.
                    start_case{"NotTheControllingTerminal", starting_attributes(), false, false}),
    [](const testing::TestParamInfo<start_case> &p) { return p.param.name; });

TEST(Terminal, AnEmptyLineEndsWithStatusOneAndTheTerminalBack)
{
    const termios before = starting_attributes();
    terminal_run run = start_on_terminal(command(), before);
    screen shown;
    ASSERT_TRUE(read_until(run.master, prompt, shown));
    ASSERT_TRUE(wait_for_echo(run.master, false));
    send(run.master, "\n");
    const int status = wait_end(run.pid);
    read_to_end(run.master, shown);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(shown.text, std::string(prompt) + "\r\n");
    EXPECT_TRUE(same_attributes(attributes(run.master), before));
    close(run.master);
}

// Standard output redirected while standard input is the terminal, as with
// `hashpass > hash.txt` typed at a prompt: the prompt must reach the output
// before the read waits, since nothing else would flush it.
TEST(Terminal, OutputElsewhereStillReadsWithEchoOff)
{
    const termios before = starting_attributes();
    terminal_options options;
    options.output_to_pipe = true;
    terminal_run run = start_on_terminal(command(), before, options);
    screen output;
    ASSERT_TRUE(read_until(run.output, prompt, output)) << "the prompt was not flushed before the read";
    ASSERT_TRUE(wait_for_echo(run.master, false));
    EXPECT_TRUE(same_attributes(attributes(run.master), before, true));

    send(run.master, "typed in secret\n");
    ASSERT_TRUE(read_result_line(run.output, output, "\n"));
    const int status = wait_end(run.pid);
    read_to_end(run.output, output);
    screen terminal;
    read_to_end(run.master, terminal);

    const std::string hash = printed_hash(output.text);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(output.text, std::string(prompt) + "\n" + result_label + hash + "\n");
    EXPECT_EQ(crypt_of("typed in secret", hash), hash);
    EXPECT_EQ(terminal.text, "") << "the terminal showed what was typed";
    EXPECT_TRUE(same_attributes(attributes(run.master), before));
    close(run.output);
    close(run.master);
}

// A signal sent while the run waits: typed on the terminal where there is a
// key for it, sent by another process otherwise.
struct signal_case {
    std::string name;
    int signal;
    const char *key;
    bool output_to_pipe = false;
    const char *not_under_emulation = nullptr;  // why it cannot apply there
};

void PrintTo(const signal_case &c, std::ostream *os) { *os << c.name; }

void deliver(const signal_case &c, int master, pid_t pid)
{
    if (c.key != nullptr)
        send(master, c.key);
    else
        kill(pid, c.signal);
}

std::string case_name(const testing::TestParamInfo<signal_case> &p) { return p.param.name; }

const char *const qemu_fault_signals =
    "qemu-user at times ends the emulated program at once on a SIGILL or SIGFPE that another process "
    "sent, without running its handler (about 1 run in 40 here); the real processor's kernel never does";

// Signals that end the run.
class EndingSignal : public testing::TestWithParam<signal_case> {};

TEST_P(EndingSignal, EndsTheRunByThatSignalWithTheTerminalBack)
{
    const signal_case &c = GetParam();
    if (emulated && c.not_under_emulation != nullptr)
        GTEST_SKIP() << c.not_under_emulation;
    const termios before = starting_attributes();
    terminal_options options;
    options.output_to_pipe = c.output_to_pipe;
    terminal_run run = start_on_terminal(command(), before, options);
    screen shown;
    ASSERT_TRUE(read_until(c.output_to_pipe ? run.output : run.master, prompt, shown));
    ASSERT_TRUE(wait_for_echo(run.master, false));

    deliver(c, run.master, run.pid);
    const int status = wait_end(run.pid);

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "wait status " << status;
    EXPECT_TRUE(same_attributes(attributes(run.master), before)) << "echo left off";
    if (run.output >= 0)
        close(run.output);
    close(run.master);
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
                                "emulated program's last two have no signal to travel as"}),
    case_name);

TEST(Terminal, ASignalTheCallerIgnoresStaysIgnored)
{
    const termios before = starting_attributes();
    terminal_options options;
    options.ignored = {SIGINT, SIGHUP, SIGALRM};
    terminal_run run = start_on_terminal(command(), before, options);
    screen shown;
    ASSERT_TRUE(read_until(run.master, prompt, shown));
    ASSERT_TRUE(wait_for_echo(run.master, false));

    // The terminal handles the key before the line typed after it.
    send(run.master, "\x03");
    kill(run.pid, SIGHUP);
    kill(run.pid, SIGALRM);
    send(run.master, "still here\n");
    const int status = wait_end(run.pid);
    read_to_end(run.master, shown);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(crypt_of("still here", printed_hash(shown.text)), printed_hash(shown.text));
    EXPECT_TRUE(same_attributes(attributes(run.master), before));
    close(run.master);
}

// `fg`: the job goes on in the foreground, and echo goes off before its read does.
void bring_to_foreground(job_run &job, const termios &before)
{
    job_command(job, "fg");
    ASSERT_EQ(next_event(job), "continued");
    ASSERT_TRUE(wait_for_echo(job.master, false)) << "continued with echo on";
    EXPECT_TRUE(same_attributes(attributes(job.master), before, true)) << "more than ECHO changed";
}

// Types the passphrase at the job's read: it is hashed, the terminal does not
// show it, and the terminal is as it was before.
void type_and_finish(job_run &job, const termios &before, screen &shown)
{
    send(job.master, "typed after fg\n");
    const bool output_elsewhere = job.output >= 0;
    screen output;
    screen &result = output_elsewhere ? output : shown;
    ASSERT_TRUE(read_result_line(output_elsewhere ? job.output : job.master, result, output_elsewhere ? "\n" : "\r\n"));
    EXPECT_EQ(next_event(job), "exited 0");
    read_to_end(job.master, shown);

    const std::string hash = printed_hash(result.text);
    EXPECT_EQ(shown.text.find("typed"), std::string::npos) << "the passphrase was shown";
    EXPECT_EQ(crypt_of("typed after fg", hash), hash);
    EXPECT_TRUE(same_attributes(attributes(job.master), before));
}

// Signals that stop the run, under a job-control parent: stopped twice and
// brought back with `fg` each time, it restores the terminal at each stop and
// switches echo off again before the read goes on.
class StoppingSignal : public testing::TestWithParam<signal_case> {};

TEST_P(StoppingSignal, StopsWithEchoOnAndGoesOnWithEchoOff)
{
    const signal_case &c = GetParam();
    const termios before = fresh_attributes();
    job_run job = start_as_job(command());
    ASSERT_GT(job.pid, 0);
    screen shown;
    ASSERT_TRUE(read_until(job.master, prompt, shown));
    ASSERT_TRUE(wait_for_echo(job.master, false));

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("stop " + std::to_string(round));
        deliver(c, job.master, job.pid);
        ASSERT_EQ(next_event(job), "stopped " + std::to_string(c.signal));
        EXPECT_TRUE(same_attributes(attributes(job.master), before)) << "stopped with echo off";
        bring_to_foreground(job, before);
    }
    type_and_finish(job, before, shown);
    finish_job(job);
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppingSignal,
                         testing::Values(signal_case{"SuspendKey", SIGTSTP, "\x1a"},
                                         signal_case{"TerminalInput", SIGTTIN, nullptr},
                                         signal_case{"TerminalOutput", SIGTTOU, nullptr}),
                         case_name);

// Standard output redirected, as a foreground job that is stopped and brought back.
TEST(Job, OutputElsewhereKeepsEchoOffAcrossAStop)
{
    const termios before = fresh_attributes();
    job_options options;
    options.output_to_pipe = true;
    job_run job = start_as_job(command(), options);
    ASSERT_GT(job.pid, 0);
    screen output;
    ASSERT_TRUE(read_until(job.output, prompt, output)) << "the prompt was not flushed before the read";
    ASSERT_TRUE(wait_for_echo(job.master, false));

    send(job.master, "\x1a");
    ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGTSTP));
    EXPECT_TRUE(same_attributes(attributes(job.master), before)) << "stopped with echo off";
    bring_to_foreground(job, before);
    screen terminal;
    type_and_finish(job, before, terminal);
    finish_job(job);
}

// A terminal on which the test sees every change of the attributes, made by
// anyone: what a shell has set up for itself must not be touched by a job in
// the background.
termios watched_attributes()
{
    termios t = fresh_attributes();
    t.c_lflag |= EXTPROC;
    return t;
}

TEST(Job, StartedInTheBackgroundLeavesTheTerminalAlone)
{
    job_options options;
    options.background = true;
    options.packet_mode = true;
    options.attrs = watched_attributes();
    job_run job = start_as_job(command(), options);
    ASSERT_GT(job.pid, 0);

    // Its read from the background stops it, as the terminal must.
    ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGTTIN));
    screen shown;
    EXPECT_FALSE(attributes_changed(job.master, shown)) << "a background job changed the terminal";
    EXPECT_TRUE(same_attributes(attributes(job.master), options.attrs));
    packet_mode(job.master, false);

    bring_to_foreground(job, options.attrs);
    type_and_finish(job, options.attrs, shown);
    EXPECT_NE(shown.text.find(prompt), std::string::npos) << shown.text;
    finish_job(job);
}

// A shell sets the terminal up for itself while the job is stopped; the job
// continued in the background must leave that alone.
TEST(Job, ContinuedInTheBackgroundLeavesTheTerminalAlone)
{
    const termios before = fresh_attributes();
    job_run job = start_as_job(command());
    ASSERT_GT(job.pid, 0);
    screen shown;
    ASSERT_TRUE(read_until(job.master, prompt, shown));
    ASSERT_TRUE(wait_for_echo(job.master, false));
    send(job.master, "\x1a");
    ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGTSTP));

    termios shells = watched_attributes();
    shells.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    ASSERT_EQ(tcsetattr(job.master, TCSANOW, &shells), 0);
    packet_mode(job.master, true);
    job_command(job, "bg");
    // It continues, reads from the background and is stopped for it; the
    // parent may see only the stop when the two come close together.
    std::string event = next_event(job);
    if (event == "continued")
        event = next_event(job);
    ASSERT_EQ(event, "stopped " + std::to_string(SIGTTIN));
    EXPECT_FALSE(attributes_changed(job.master, shown)) << "a background job changed the terminal";
    EXPECT_TRUE(same_attributes(attributes(job.master), shells));
    packet_mode(job.master, false);

    // As a shell does before `fg`, the terminal is put back as the job left it.
    ASSERT_EQ(tcsetattr(job.master, TCSANOW, &before), 0);
    bring_to_foreground(job, before);
    type_and_finish(job, before, shown);
    finish_job(job);
}

} // namespace
