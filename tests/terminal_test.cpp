// The command on a pseudo-terminal: what the user sees, and what becomes of
// the terminal's attributes while it waits, after it is done, and when a
// signal ends or stops it.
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

std::string expected_screen(const std::string &hash)
{
    return std::string(prompt) + "\r\n" + result_label + hash + "\r\n";
}

TEST(Terminal, ReadsWithEchoOffAndPutsTheTerminalBack)
{
    const termios before = starting_attributes();
    terminal_run run = start_on_terminal({binary}, before);
    std::string screen;

    ASSERT_TRUE(read_until(run.master, prompt, screen));
    ASSERT_TRUE(wait_for_echo(run.master, false)) << "echo never went off";
    EXPECT_TRUE(same_attributes(attributes(run.master), before, true))
        << "more than ECHO changed while waiting";

    send(run.master, "typed in secret\n");
    ASSERT_TRUE(read_result_line(run.master, screen));
    read_for(run.master, screen, 100);

    const int status = wait_end(run.pid);
    const std::string hash = printed_hash(screen);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(screen, expected_screen(hash));
    EXPECT_EQ(screen.find("secret"), std::string::npos) << "the passphrase was shown";
    EXPECT_EQ(crypt_of("typed in secret", hash), hash);
    EXPECT_TRUE(same_attributes(attributes(run.master), before)) << "the terminal was not put back";
    close(run.master);
}

TEST(Terminal, AnEmptyLineEndsWithStatusOneAndTheTerminalBack)
{
    const termios before = starting_attributes();
    terminal_run run = start_on_terminal({binary}, before);
    std::string screen;
    ASSERT_TRUE(read_until(run.master, prompt, screen));
    ASSERT_TRUE(wait_for_echo(run.master, false));
    send(run.master, "\n");
    const int status = wait_end(run.pid);
    read_for(run.master, screen, 100);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(screen, std::string(prompt) + "\r\n");
    EXPECT_TRUE(same_attributes(attributes(run.master), before));
    close(run.master);
}

// A signal sent while the run waits: typed on the terminal where there is a
// key for it, sent by another process otherwise.
struct signal_case {
    const char *name;
    int signal;
    const char *key;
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

// Signals that end the run.
class EndingSignal : public testing::TestWithParam<signal_case> {};

TEST_P(EndingSignal, EndsTheRunByThatSignalWithTheTerminalBack)
{
    const signal_case &c = GetParam();
    const termios before = starting_attributes();
    terminal_run run = start_on_terminal({binary}, before);
    std::string screen;
    ASSERT_TRUE(read_until(run.master, prompt, screen));
    ASSERT_TRUE(wait_for_echo(run.master, false));

    deliver(c, run.master, run.pid);
    const int status = wait_end(run.pid);

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "wait status " << status;
    EXPECT_TRUE(same_attributes(attributes(run.master), before)) << "echo left off";
    close(run.master);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal,
                         testing::Values(signal_case{"InterruptKey", SIGINT, "\x03"},
                                         signal_case{"QuitKey", SIGQUIT, "\x1c"},
                                         signal_case{"Terminate", SIGTERM, nullptr},
                                         signal_case{"HangUp", SIGHUP, nullptr}),
                         case_name);

TEST(Terminal, ASignalTheCallerIgnoresStaysIgnored)
{
    const termios before = starting_attributes();
    terminal_run run = start_on_terminal({binary}, before, {}, {SIGINT, SIGHUP});
    std::string screen;
    ASSERT_TRUE(read_until(run.master, prompt, screen));
    ASSERT_TRUE(wait_for_echo(run.master, false));

    send(run.master, "\x03");
    kill(run.pid, SIGHUP);
    usleep(100000);
    send(run.master, "still here\n");
    const int status = wait_end(run.pid);
    read_for(run.master, screen, 100);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(crypt_of("still here", printed_hash(screen)), printed_hash(screen));
    EXPECT_TRUE(same_attributes(attributes(run.master), before));
    close(run.master);
}

// Signals that stop the run, under a job-control parent, before it is continued.
class StoppingSignal : public testing::TestWithParam<signal_case> {};

TEST_P(StoppingSignal, StopsWithEchoOnAndGoesOnWithEchoOff)
{
    const signal_case &c = GetParam();
    const termios before = fresh_attributes();
    job_run job = start_as_job({binary});
    ASSERT_GT(job.pid, 0);
    std::string screen;
    ASSERT_TRUE(read_until(job.master, prompt, screen));
    ASSERT_TRUE(wait_for_echo(job.master, false));

    deliver(c, job.master, job.pid);
    EXPECT_EQ(next_event(job), "stopped " + std::to_string(c.signal));
    EXPECT_TRUE(same_attributes(attributes(job.master), before)) << "stopped with echo off";

    kill(job.pid, SIGCONT);
    EXPECT_EQ(next_event(job), "continued");
    ASSERT_TRUE(wait_for_echo(job.master, false)) << "continued with echo on";
    EXPECT_TRUE(same_attributes(attributes(job.master), before, true));

    send(job.master, "typed after continuing\n");
    ASSERT_TRUE(read_result_line(job.master, screen));
    EXPECT_EQ(next_event(job), "exited 0");
    read_for(job.master, screen, 100);

    const std::string hash = printed_hash(screen);
    EXPECT_EQ(screen.find("typed"), std::string::npos) << "the passphrase was shown";
    EXPECT_EQ(crypt_of("typed after continuing", hash), hash);
    EXPECT_TRUE(same_attributes(attributes(job.master), before));
    close(job.master);
    close(job.events);
    waitpid(job.parent, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppingSignal,
                         testing::Values(signal_case{"SuspendKey", SIGTSTP, "\x1a"},
                                         signal_case{"TerminalInput", SIGTTIN, nullptr},
                                         signal_case{"TerminalOutput", SIGTTOU, nullptr}),
                         case_name);

} // namespace
