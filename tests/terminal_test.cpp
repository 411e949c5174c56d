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

// A signal that ends the run while it waits: typed on the terminal where
// there is a key for it, sent by another process otherwise.
struct ending_case {
    const char *name;
    int signal;
    const char *key;
};

void PrintTo(const ending_case &c, std::ostream *os) { *os << c.name; }

class EndingSignal : public testing::TestWithParam<ending_case> {};

TEST_P(EndingSignal, EndsTheRunByThatSignalWithTheTerminalBack)
{
    const ending_case &c = GetParam();
    const termios before = starting_attributes();
    terminal_run run = start_on_terminal({binary}, before);
    std::string screen;
    ASSERT_TRUE(read_until(run.master, prompt, screen));
    ASSERT_TRUE(wait_for_echo(run.master, false));

    if (c.key != nullptr)
        send(run.master, c.key);
    else
        kill(run.pid, c.signal);
    const int status = wait_end(run.pid);

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "wait status " << status;
    EXPECT_TRUE(same_attributes(attributes(run.master), before)) << "echo left off";
    close(run.master);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal,
                         testing::Values(ending_case{"InterruptKey", SIGINT, "\x03"},
                                         ending_case{"QuitKey", SIGQUIT, "\x1c"},
                                         ending_case{"Terminate", SIGTERM, nullptr},
                                         ending_case{"HangUp", SIGHUP, nullptr}),
                         [](const testing::TestParamInfo<ending_case> &p) { return p.param.name; });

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

// A signal that stops the run while it waits, and the run continued after it.
struct stopping_case {
    const char *name;
    int signal;
    const char *key;
};

void PrintTo(const stopping_case &c, std::ostream *os) { *os << c.name; }

class StoppingSignal : public testing::TestWithParam<stopping_case> {};

TEST_P(StoppingSignal, StopsWithEchoOnAndGoesOnWithEchoOff)
{
    const stopping_case &c = GetParam();
    const termios before = fresh_attributes();
    job_run job = start_as_job({binary});
    ASSERT_GT(job.pid, 0);
    std::string screen;
    ASSERT_TRUE(read_until(job.master, prompt, screen));
    ASSERT_TRUE(wait_for_echo(job.master, false));

    if (c.key != nullptr)
        send(job.master, c.key);
    else
        kill(job.pid, c.signal);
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
                         testing::Values(stopping_case{"SuspendKey", SIGTSTP, "\x1a"},
                                         stopping_case{"TerminalInput", SIGTTIN, nullptr},
                                         stopping_case{"TerminalOutput", SIGTTOU, nullptr}),
                         [](const testing::TestParamInfo<stopping_case> &p) { return p.param.name; });

} // namespace
