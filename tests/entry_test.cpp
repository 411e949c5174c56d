// SPDX-License-Identifier: MIT
// The entry called in this process with standard input on a pseudo-terminal:
// whatever signal handling and signal mask the caller had are there again
// once the line has been read, and are in force inside the call for every
// signal the entry does not guard.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "entry_call.h"
#include "harness.h"
#include "input_gone.h"

namespace {

using harness::PrintTo;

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

// A pseudo-terminal for the entry to read, closed when the test ends.
struct terminal {
    harness::owned_fd master;
    harness::owned_fd slave;
    terminal()
    {
        int master_fd = -1;
        int slave_fd = -1;
        if (openpty(&master_fd, &slave_fd, nullptr, nullptr, nullptr) != 0)
            abort();
        master = master_fd;
        slave = slave_fd;
    }
};

// The caller's handler on a signal the entry does not guard, and put back
// when the test ends.
struct callers_handler_on {
    int sig;
    struct sigaction before {};
    callers_handler_on(int s, int flags) : sig(s)
    {
        struct sigaction own {};
        own.sa_handler = callers_handler;
        sigemptyset(&own.sa_mask);
        own.sa_flags = flags;
        sigaction(sig, &own, &before);
        callers_handler_ran = 0;
    }
    callers_handler_on(const callers_handler_on &) = delete;
    callers_handler_on &operator=(const callers_handler_on &) = delete;
    ~callers_handler_on() { sigaction(sig, &before, nullptr); }
};

// A signal ignored, as a caller may have it, and put back when the test ends.
struct ignored {
    int sig;
    struct sigaction before {};
    explicit ignored(int s) : sig(s)
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(sig, &ignore, &before);
    }
    ignored(const ignored &) = delete;
    ignored &operator=(const ignored &) = delete;
    ~ignored() { sigaction(sig, &before, nullptr); }
};

// A signal blocked, as a caller may have it, and the mask put back when the
// test ends.
struct blocked {
    sigset_t before{};
    explicit blocked(int sig)
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &before);
    }
    blocked(const blocked &) = delete;
    blocked &operator=(const blocked &) = delete;
    ~blocked() { sigprocmask(SIG_SETMASK, &before, nullptr); }
};

// Waits until the terminal holds a complete line for its reader; false when
// the time is up.
bool line_queued(int slave)
{
    return harness::wait_for([slave] {
        int queued = 0;
        return ioctl(slave, FIONREAD, &queued) == 0 && queued > 0;
    });
}

TEST(EntryCall, PutsBackTheCallersSignalHandlingAndMask)
{
    terminal t;
    callers_handler_on own(SIGINT, SA_RESTART);
    const ignored hang_up(SIGHUP);
    const blocked user1(SIGUSR1);
    sigset_t expected_mask;
    sigprocmask(SIG_BLOCK, nullptr, &expected_mask);
    const dispositions expected = current();

    // The line is waiting on the terminal before the entry reads it. Should
    // the entry flush the terminal's input, the read would wait for ever:
    // the alarm ends this test instead.
    harness::send(t.master, "in process\n");
    ASSERT_TRUE(line_queued(t.slave)) << "the typed line never reached the terminal";
    (void)alarm(60);
    const entry_call::outcome got = entry_call::enter_on(t.slave);
    (void)alarm(0);

    ASSERT_TRUE(got.passphrase.has_value());
    EXPECT_EQ(*got.passphrase, "in process");
    const dispositions after = current();
    for (int sig = 1; sig < NSIG; ++sig) {
        EXPECT_EQ(after.of[sig].sa_handler, expected.of[sig].sa_handler) << "signal " << sig;
        // Only the flags a caller sets: the C library adds one of its own to
        // whatever it installs.
        const auto callers = static_cast<unsigned>(SA_RESTART | SA_NODEFER | SA_RESETHAND | SA_SIGINFO | SA_ONSTACK);
        EXPECT_EQ(static_cast<unsigned>(after.of[sig].sa_flags) & callers,
                  static_cast<unsigned>(expected.of[sig].sa_flags) & callers)
            << "signal " << sig;
    }
    sigset_t mask_after;
    sigprocmask(SIG_BLOCK, nullptr, &mask_after);
    for (int sig = 1; sig < NSIG; ++sig)
        EXPECT_EQ(sigismember(&mask_after, sig), sigismember(&expected_mask, sig)) << "signal " << sig;

    raise(SIGINT);
    EXPECT_EQ(callers_handler_ran, 1) << "the caller's handler is not in place";
}

// A signal the caller blocked, and that is already pending, must not slip
// through inside the call, while the entry blocks and unblocks its own.
TEST(EntryCall, ABlockedSignalItDoesNotGuardStaysBlockedInside)
{
    terminal t;
    callers_handler_on own(SIGWINCH, SA_RESTART);
    std::optional<blocked> window_change(SIGWINCH);
    raise(SIGWINCH);

    harness::send(t.master, "in process\n");
    ASSERT_TRUE(line_queued(t.slave)) << "the typed line never reached the terminal";
    (void)alarm(60);
    const entry_call::outcome got = entry_call::enter_on(t.slave);
    (void)alarm(0);
    EXPECT_EQ(got.passphrase.value_or("(none)"), "in process");
    EXPECT_EQ(callers_handler_ran, 0) << "the blocked signal was let through inside the call";

    // The control: it was pending, and arrives once the caller unblocks it.
    window_change.reset();
    EXPECT_EQ(callers_handler_ran, 1) << "the signal was never pending";
}

// The caller's handler, installed without SA_RESTART, interrupts the read
// half way through the line: the read must go on and keep the whole line.
TEST(EntryCall, AReadInterruptedByTheCallersHandlerKeepsTheWholeLine)
{
    terminal t;
    callers_handler_on own(SIGWINCH, 0);
    const std::string reader = "/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/stat";
    const pthread_t reading_thread = pthread_self();
    std::atomic<bool> interrupted{false};

    // The typist: half the line, then the signal once the entry waits in its
    // read, then the rest once the handler has run.
    std::thread typist([&] {
        harness::send(t.master, "in pro");
        const bool waiting = harness::wait_for_attributes(t.master, [&](const termios &a) {
            // Echo off, then asleep: waiting in the entry's read.
            return (a.c_lflag & ECHO) == 0 && harness::state_in(reader) == 'S';
        });
        if (waiting) {
            pthread_kill(reading_thread, SIGWINCH);
            harness::wait_for([] { return callers_handler_ran == 1; });
            interrupted = callers_handler_ran == 1;
        }
        harness::send(t.master, "cess\n");
    });
    (void)alarm(60);
    const entry_call::outcome got = entry_call::enter_on(t.slave);
    (void)alarm(0);
    typist.join();

    ASSERT_TRUE(interrupted) << "the read was never interrupted";
    EXPECT_EQ(got.passphrase.value_or("(none)"), "in process");
}

// The system call a thread sleeps in, from /proc, or -1.
long sleeps_in(const std::string &task)
{
    std::ifstream in(task + "/syscall");
    long call = -1;
    in >> call;
    return call;
}

// The line typed ahead is gone by the read, as when a signal key typed just
// before discards it, and the read waits for the next line, with the
// caller's SIGALRM blocked. The caller's handler, installed without
// SA_RESTART, interrupts it half way through the next line: the read must go
// on, and keep that line whole.
TEST(EntryCall, AReadWhoseInputWentInterruptedByTheCallersHandlerKeepsTheNextLine)
{
    terminal t;
    callers_handler_on own(SIGWINCH, 0);
    const blocked alarms(SIGALRM);
    const std::string reader = "/proc/self/task/" + std::to_string(syscall(SYS_gettid));
    const pthread_t reading_thread = pthread_self();
    std::atomic<bool> interrupted{false};
    harness::send(t.master, "gone\n");
    ASSERT_TRUE(line_queued(t.slave)) << "the typed line never reached the terminal";
    discard_the_input_at_the_next_read();

    std::thread typist([&] {
        const bool reading = harness::wait_for_attributes(t.master, [](const termios &a) {
            // Echo off: the entry waits for its line.
            return (a.c_lflag & ECHO) == 0;
        });
        // Asleep once the input went: in the read. Under a user-mode
        // emulator /proc names the host's calls, not the program's.
        const auto in_the_read = [&] { return harness::emulated || sleeps_in(reader) == SYS_read; };
        const bool waiting =
            reading && harness::wait_for([&] {
                return the_input_was_discarded() != 0 && harness::state_in(reader + "/stat") == 'S' && in_the_read();
            });
        harness::send(t.master, "in pro");
        if (waiting) {
            pthread_kill(reading_thread, SIGWINCH);
            harness::wait_for([] { return callers_handler_ran == 1; });
            interrupted = callers_handler_ran == 1;
        }
        harness::send(t.master, "cess\n");
    });
    const entry_call::outcome got = entry_call::enter_on(t.slave);
    typist.join();

    ASSERT_TRUE(interrupted) << "the read whose input went was never interrupted";
    EXPECT_EQ(got.passphrase.value_or("(none)"), "in process");
}

// The longest line the entry keeps, typed at a terminal: it comes back whole.
TEST(EntryCall, TheLongestLineAtATerminalComesBackWhole)
{
    terminal t;
    const std::string longest(entry_size - 1, 'w');
    harness::send(t.master, longest + "\n");
    ASSERT_TRUE(line_queued(t.slave)) << "the typed line never reached the terminal";
    (void)alarm(60);
    const entry_call::outcome got = entry_call::enter_on(t.slave);
    (void)alarm(0);
    EXPECT_EQ(got.passphrase.value_or("(none)"), longest);
}

// The entry makes a timer, and opens nothing of its own: called twice in one
// process, at a terminal, it leaves behind no descriptor.
size_t open_descriptors()
{
    size_t count = 0;
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        abort();
    for (dirent *entry = readdir(fds); entry != nullptr; entry = readdir(fds))
        count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(fds);
    return count;
}

TEST(EntryCall, CalledTwiceLeavesNoDescriptorBehind)
{
    terminal t;
    const size_t before = open_descriptors();
    for (const char *line : {"first\n", "second\n"}) {
        harness::send(t.master, line);
        ASSERT_TRUE(line_queued(t.slave)) << "the typed line never reached the terminal";
        (void)alarm(60);
        const entry_call::outcome got = entry_call::enter_on(t.slave);
        (void)alarm(0);
        EXPECT_TRUE(got.passphrase.has_value()) << line;
    }
    EXPECT_EQ(open_descriptors(), before);
}

// ^D twice after an overlong line: the first hands over the rest of the
// line, which is read and dropped, and the second ends the input, with the
// line's first 1,023 bytes the passphrase. A run ends with status 1 on these
// as on no passphrase, for libxcrypt refuses a passphrase that long: only the
// entry's answer tells them apart.
TEST(EntryCall, EndOfInputTwiceAfterAnOverlongLineGivesItsFirst1023Bytes)
{
    terminal t;
    const std::string line(1100, 'k');
    harness::send(t.master, line + "\x04\x04");
    ASSERT_TRUE(line_queued(t.slave)) << "the typed line never reached the terminal";
    (void)alarm(60);
    const entry_call::outcome got = entry_call::enter_on(t.slave);
    (void)alarm(0);
    EXPECT_EQ(got.passphrase.value_or("(none)"), line.substr(0, entry_size - 1));
    int left = -1;
    EXPECT_EQ(ioctl(t.slave, FIONREAD, &left), 0);
    EXPECT_EQ(left, 0) << "the rest of the line was left for the next reader";
}

// The same on a pipe: the caller's handler, installed without SA_RESTART,
// interrupts the read half way through the line, and the line is kept whole,
// also where it ends at the end of input rather than at a line feed (the
// interrupted read's EINTR is still in errno then).
struct pipe_rest {
    const char *name;
    const char *rest;
    bool then_closed;
};

class InterruptedPipeRead : public testing::TestWithParam<pipe_rest> {};

TEST_P(InterruptedPipeRead, KeepsTheWholeLine)
{
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const harness::owned_fd read_end{pipe_ends[0]};
    harness::owned_fd write_end{pipe_ends[1]};
    callers_handler_on own(SIGWINCH, 0);
    const std::string reader = "/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/stat";
    const pthread_t reading_thread = pthread_self();
    std::atomic<bool> interrupted{false};

    std::thread writer([&] {
        harness::send(write_end, "in pro");
        // Asleep with the pipe empty: waiting in the entry's read.
        const bool waiting = harness::wait_for([&] {
            int queued = -1;
            return ioctl(read_end, FIONREAD, &queued) == 0 && queued == 0 && harness::state_in(reader) == 'S';
        });
        if (waiting) {
            pthread_kill(reading_thread, SIGWINCH);
            harness::wait_for([] { return callers_handler_ran == 1; });
            interrupted = callers_handler_ran == 1;
        }
        harness::send(write_end, GetParam().rest);
        if (GetParam().then_closed)
            write_end.reset();
    });
    (void)alarm(60);
    const entry_call::outcome got = entry_call::enter_on(read_end);
    (void)alarm(0);
    writer.join();

    ASSERT_TRUE(interrupted) << "the read was never interrupted";
    EXPECT_EQ(got.passphrase.value_or("(none)"), "in process");
}

INSTANTIATE_TEST_SUITE_P(Pipes, InterruptedPipeRead,
                         testing::Values(pipe_rest{"EndingAtALineFeed", "cess\n", false},
                                         pipe_rest{"EndingAtTheEndOfInput", "cess", true}),
                         harness::row_name);

} // namespace
