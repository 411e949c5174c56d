// SPDX-License-Identifier: MIT
// The entry called in this process with standard input on a pseudo-terminal:
// whatever signal handling and signal mask the caller had are there again
// once the line has been read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "enter_passphrase.h"
#include "harness.h"

namespace {

volatile sig_atomic_t callers_handler_ran = 0;
void callers_handler(int) { callers_handler_ran = 1; }

struct dispositions {
    struct sigaction of[NSIG];
};

dispositions current()
{
    dispositions d{};
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, nullptr, &d.of[sig]);
    return d;
}

// Waits until the terminal holds a complete line for its reader; false when
// the time is up.
bool line_queued(int slave)
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int queued = 0;
        if (ioctl(slave, FIONREAD, &queued) == 0 && queued > 0)
            return true;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > 20)
            return false;
        usleep(1000);
    }
}

TEST(Entry, PutsBackTheCallersSignalHandlingAndMask)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);

    struct sigaction own {};
    own.sa_handler = callers_handler;
    sigemptyset(&own.sa_mask);
    own.sa_flags = SA_RESTART;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction before_int {}, before_hup {};
    sigaction(SIGINT, &own, &before_int);
    sigaction(SIGHUP, &ignore, &before_hup);
    sigset_t mask_before, usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &mask_before);
    sigset_t expected_mask;
    sigprocmask(SIG_BLOCK, nullptr, &expected_mask);
    const dispositions expected = current();

    // The line is waiting on the terminal before the entry reads it. Should
    // the entry flush the terminal's input, the read would wait for ever:
    // the alarm ends this test instead.
    harness::send(master, "in process\n");
    ASSERT_TRUE(line_queued(slave)) << "the typed line never reached the terminal";
    fflush(stdout);
    const int saved_stdin = dup(0);
    const int saved_stdout = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(slave, 0);
    dup2(null, 1);
    clearerr(stdin);

    char entry[entry_size];
    (void)alarm(60);
    const char *passphrase = enter_passphrase(entry);
    (void)alarm(0);

    fflush(stdout);
    dup2(saved_stdin, 0);
    dup2(saved_stdout, 1);
    close(saved_stdin);
    close(saved_stdout);
    close(null);

    ASSERT_NE(passphrase, nullptr);
    EXPECT_STREQ(passphrase, "in process");
    const dispositions after = current();
    for (int sig = 1; sig < NSIG; ++sig) {
        EXPECT_EQ(after.of[sig].sa_handler, expected.of[sig].sa_handler) << "signal " << sig;
        // Only the flags a caller sets: the C library adds one of its own to
        // whatever it installs.
        const auto callers = static_cast<unsigned>(SA_RESTART | SA_NODEFER | SA_RESETHAND | SA_SIGINFO | SA_ONSTACK);
        EXPECT_EQ(static_cast<unsigned>(after.of[sig].sa_flags) & callers, static_cast<unsigned>(expected.of[sig].sa_flags) & callers) << "signal " << sig;
    }
    sigset_t mask_after;
    sigprocmask(SIG_BLOCK, nullptr, &mask_after);
    for (int sig = 1; sig < NSIG; ++sig)
        EXPECT_EQ(sigismember(&mask_after, sig), sigismember(&expected_mask, sig)) << "signal " << sig;

    raise(SIGINT);
    EXPECT_EQ(callers_handler_ran, 1) << "the caller's handler is not in place";

    sigprocmask(SIG_SETMASK, &mask_before, nullptr);
    sigaction(SIGINT, &before_int, nullptr);
    sigaction(SIGHUP, &before_hup, nullptr);
    close(slave);
    close(master);
}

} // namespace
