// SPDX-License-Identifier: MIT
// What stands behind standard input decides how the line is read: the user's
// terminal, however it was opened, is read with echo off, and the run reads
// the very terminal it switched echo off on; anything else that answers
// terminal calls (the master side of a pair, a descriptor open for writing
// alone) is read as any reader reads it. Each terminal mode gives the line at
// its Enter, and only the user's Enter or end-of-file key ends a passphrase.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "harness.h"

using namespace harness;

namespace {

using harness::PrintTo;

// A child whose standard input `arrange` sets up, in a session of its own,
// with its output on a pipe. The handle owns the child and the pipe; the
// descriptors `arrange` uses are the test's.
terminal_run start_arranged(const std::function<void()> &arrange, const std::vector<std::string> &argv = command())
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        abort();
    terminal_run run;
    const pid_t pid = fork();
    if (pid == 0) {
        reset_child();
        setsid();
        dup2(out[1], STDOUT_FILENO);
        arrange();
        exec_child(argv, {});
    }
    close(out[1]);
    run.pid = pid;
    run.output = out[0];
    return run;
}

// The bytes queued for the terminal's reader, seen from its other side.
bool input_taken(int slave)
{
    return wait_for([&] {
        int queued = -1;
        return ioctl(slave, FIONREAD, &queued) == 0 && queued == 0;
    });
}

// A program that drives a terminal holds its master side, and may hand that
// to the run as standard input: it is no user's terminal, but the stream of
// what the program on the other side writes. The run reads it as a pipe,
// changes nothing of the pair, and sleeps while it waits.
TEST(StandardInput, TheMasterSideOfAPairIsReadAsAStream)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const owned_fd owned_master{master};
    const owned_fd other_side{slave};
    termios sent = attributes(master);
    sent.c_oflag &= ~static_cast<tcflag_t>(OPOST); // the line arrives as written
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &sent), 0);
    terminal_run run = start_arranged([&] { dup2(master, STDIN_FILENO); });
    ASSERT_TRUE(read_until(run.output, prompt, run.seen)) << run.seen.text;
    const std::string stat = "/proc/" + std::to_string(run.pid) + "/stat";
    EXPECT_TRUE(wait_for([&] { return state_in(stat) == 'S'; })) << "not waiting: " << state_in(stat);
    send(slave, "from the program\n");
    EXPECT_EQ(how_it_ended(run.wait()), "exited 0");
    read_to_end(run.output, run.seen);
    EXPECT_TRUE(verifies("from the program", printed_hash(run.seen.text))) << run.seen.text;
    EXPECT_TRUE(same_attributes(attributes(master), sent)) << "the pair's attributes were changed";
}

// Standard input opened as /dev/tty, after which the controlling terminal
// changed (`exec 3</dev/tty`, then the run under `script` with <&3): opening
// /dev/tty again would reach the new terminal. The run must read the one it
// switched echo off on, and leave the other alone.
TEST(StandardInput, OpenedThroughDevTtyBeforeTheControllingTerminalChanged)
{
    int first_master = -1;
    int first = -1;
    int second_master = -1;
    int second = -1;
    ASSERT_EQ(openpty(&first_master, &first, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(openpty(&second_master, &second, nullptr, nullptr, nullptr), 0);
    const owned_fd owned[] = {owned_fd{first_master}, owned_fd{first}, owned_fd{second_master}, owned_fd{second}};
    const termios before = attributes(first_master);
    const std::vector<std::string> argv = command();
    terminal_run run = start_arranged([&] {
        ioctl(first, TIOCSCTTY, 0);
        const int through_dev_tty = open("/dev/tty", O_RDWR);
        // A session of its own, whose controlling terminal is the second.
        const pid_t run_it = fork();
        if (run_it != 0) {
            int status = 0;
            waitpid(run_it, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        setsid();
        ioctl(second, TIOCSCTTY, 0);
        dup2(through_dev_tty, STDIN_FILENO);
    });
    ASSERT_TRUE(read_until(run.output, prompt, run.seen)) << run.seen.text;
    ASSERT_TRUE(wait_for_echo(first_master, false)) << "echo never went off on standard input's terminal";
    send(first_master, "typed on standard input\n");
    EXPECT_EQ(how_it_ended(run.wait()), "exited 0");
    read_to_end(run.output, run.seen);
    EXPECT_TRUE(verifies("typed on standard input", printed_hash(run.seen.text))) << run.seen.text;
    EXPECT_TRUE(same_attributes(attributes(first_master), before));
    EXPECT_TRUE(same_attributes(attributes(second_master), before)) << "the other terminal was changed";
}

// A terminal of a devpts instance of its own, as a container's /dev/pts,
// with the number `number`: both sides, or what went wrong. The instance is
// mounted nowhere (fsmount's mount stays detached), so it reaches no other
// process, needs no mount namespace and no mount point (a package build's
// chroot has none), and goes with the last of its terminals.
testing::AssertionResult terminal_of_a_new_instance(unsigned number, owned_fd &master, owned_fd &slave)
{
    const owned_fd context{fsopen("devpts", FSOPEN_CLOEXEC)};
    if (context < 0 || fsconfig(context, FSCONFIG_SET_STRING, "ptmxmode", "0666", 0) != 0 ||
        fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
        return testing::AssertionFailure() << "no devpts instance of its own: " << strerror(errno);
    const owned_fd instance{fsmount(context, FSMOUNT_CLOEXEC, 0)};
    if (instance < 0)
        return testing::AssertionFailure() << "the new devpts instance: " << strerror(errno);
    // Each number below it stays taken while its terminal is open.
    std::vector<owned_fd> below;
    for (;;) {
        owned_fd opened{openat(instance, "ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC)};
        unsigned got = 0;
        if (opened < 0 || ioctl(opened, TIOCGPTN, &got) != 0)
            return testing::AssertionFailure() << "a terminal of the new instance: " << strerror(errno);
        if (got > number)
            return testing::AssertionFailure() << "the new instance has no terminal " << number << " free";
        if (got == number) {
            if (unlockpt(opened) != 0)
                return testing::AssertionFailure() << "unlockpt: " << strerror(errno);
            slave = owned_fd{ioctl(opened, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC)};
            if (slave < 0)
                return testing::AssertionFailure() << "TIOCGPTPEER: " << strerror(errno);
            master = std::move(opened);
            return testing::AssertionSuccess();
        }
        below.push_back(std::move(opened));
    }
}

// The device that TIOCGDEV names for a terminal: all a program can compare.
dev_t device_of(int terminal)
{
    unsigned int device = 0;
    return ioctl(terminal, TIOCGDEV, &device) == 0 ? static_cast<dev_t>(device) : 0;
}

// Standard input opened as /dev/tty, after which the controlling terminal
// became one of another devpts instance (a container's) with the same
// number: TIOCGDEV names both alike, (136, N), and /dev/tty opened again
// would be the new one. The run must read the one it switched echo off on,
// and nothing of the other: what was typed there stays for its own reader.
TEST(StandardInput, OpenedThroughDevTtyBeforeTheSameNumberOfAnotherDevptsTookOver)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a devpts instance of its own needs root";
    SKIP_UNDER_EMULATION("qemu-user does not pass fsopen on");
    int first_master = -1;
    int first = -1;
    ASSERT_EQ(openpty(&first_master, &first, nullptr, nullptr, nullptr), 0);
    const owned_fd owned[] = {owned_fd{first_master}, owned_fd{first}};
    fcntl(first, F_SETFD, FD_CLOEXEC);
    unsigned number = 0;
    ASSERT_EQ(ioctl(first_master, TIOCGPTN, &number), 0);
    owned_fd second_master;
    owned_fd second;
    ASSERT_TRUE(terminal_of_a_new_instance(number, second_master, second));
    const termios before = attributes(first_master);
    terminal_run run = start_arranged([&] {
        ioctl(first, TIOCSCTTY, 0);
        const int through_dev_tty = open("/dev/tty", O_RDWR);
        const pid_t parent = getpid();
        const pid_t run_it = fork();
        if (run_it != 0) {
            int status = 0;
            waitpid(run_it, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        // It ends with the process the handle owns, however the test ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(126);
        setsid();
        if (ioctl(second, TIOCSCTTY, 0) != 0)
            _exit(126);
        dup2(through_dev_tty, STDIN_FILENO);
    });
    const dev_t standard_input = device_of(first);
    ASSERT_NE(standard_input, 0u);
    ASSERT_EQ(device_of(second), standard_input) << "the two terminals must look alike to the run";
    ASSERT_TRUE(read_until(run.output, prompt, run.seen)) << run.seen.text;
    EXPECT_TRUE(wait_for_echo(first_master, false)) << "echo never went off on standard input's terminal";
    send(second_master, "typed on the other instance\n");
    send(first_master, "typed on standard input\n");
    EXPECT_EQ(how_it_ended(run.wait()), "exited 0");
    read_to_end(run.output, run.seen);
    EXPECT_TRUE(verifies("typed on standard input", printed_hash(run.seen.text))) << run.seen.text;
    EXPECT_EQ(pending_input(first_master, first), "") << "the passphrase was left for the next reader";
    EXPECT_EQ(pending_input(second_master, second), "typed on the other instance\n") << "read from the other terminal";
    EXPECT_TRUE(same_attributes(attributes(first_master), before));
    EXPECT_TRUE(same_attributes(attributes(second_master), fresh_attributes())) << "the other terminal was changed";
}

// A terminal open for writing alone cannot be read: as for any reader, there
// is no line, and the run ends with status 1 without waiting for one.
TEST(StandardInput, ATerminalOpenForWritingOnlyGivesNoPassphrase)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const owned_fd owned[] = {owned_fd{master}, owned_fd{slave}};
    const termios before = attributes(master);
    const char *name = ptsname(master);
    ASSERT_NE(name, nullptr);
    const std::string path = name;
    terminal_run run = start_arranged([&] {
        const int write_only = open(path.c_str(), O_WRONLY);
        dup2(write_only, STDIN_FILENO);
    });
    ASSERT_TRUE(read_until(run.output, prompt, run.seen)) << run.seen.text;
    send(master, "typed all the same\n");
    EXPECT_EQ(how_it_ended(run.wait()), "exited 1");
    read_to_end(run.output, run.seen);
    EXPECT_EQ(run.seen.text, std::string(prompt) + "\n");
    EXPECT_TRUE(same_attributes(attributes(master), before));
}

// `stty -icanon min 4 time 0`: the terminal would report input only once
// four bytes are there. Typed a key at a time, each key is taken as it
// comes and the line ends at its Enter; pasted, the line after it stays for
// the next reader. The terminal ends with the minimum the user set.
termios minimum_of_four()
{
    termios t = fresh_attributes();
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    t.c_cc[VMIN] = 4;
    t.c_cc[VTIME] = 0;
    return t;
}

TEST(NonCanonical, WithAMinimumALineTypedAKeyAtATimeEndsAtItsEnter)
{
    const termios before = minimum_of_four();
    terminal_run run = start_at_prompt(command(), before);
    ASSERT_TRUE(run.ready) << run.seen.text;
    run.held = keep_other_side_open(run.master);
    for (char key : std::string("secret")) {
        send(run.master, std::string(1, key));
        ASSERT_TRUE(input_taken(run.held)) << "the key " << key << " was not taken";
    }
    send(run.master, "\n");
    ASSERT_TRUE(read_result_line(run.master, run.seen)) << run.seen.text;
    EXPECT_EQ(how_it_ended(run.wait()), "exited 0");
    EXPECT_TRUE(verifies("secret", printed_hash(run.seen.text))) << run.seen.text;
    EXPECT_TRUE(same_attributes(attributes(run.master), before));
}

TEST(NonCanonical, WithAMinimumAPastedLineLeavesTheNextOne)
{
    const termios before = minimum_of_four();
    std::vector<std::string> argv = {"/bin/sh", "-c", "\"$@\"; head -n 1", "sh"};
    const std::vector<std::string> run_it = command();
    argv.insert(argv.end(), run_it.begin(), run_it.end());
    terminal_run run = start_at_prompt(argv, before);
    ASSERT_TRUE(run.ready) << run.seen.text;
    send(run.master, "pasted in secret\nthe next command\n");
    ASSERT_TRUE(read_result_line(run.master, run.seen)) << run.seen.text;
    EXPECT_TRUE(read_until(run.master, "the next command\r\n", run.seen)) << run.seen.text;
    EXPECT_EQ(how_it_ended(run.wait()), "exited 0");
    EXPECT_TRUE(verifies("pasted in secret", printed_hash(run.seen.text))) << run.seen.text;
}

// A minimum and a time not the run's own. However the terminal was found,
// the run reads it with a minimum of one byte and no time, so that a read
// never ends by time, for a read of nothing would be the end of the input;
// the terminal ends with the minimum and the time found. Another process that
// sets a minimum of its own while the run reads (echo left off, the rest as
// found) is the user's: each byte typed after it still ends the run's read,
// so the line ends at its Enter, and the terminal ends with that minimum,
// echo on.
struct minimum_case {
    const char *name;
    cc_t minimum;
    cc_t time;
    int set_while_reading = -1; // the other process's minimum, or none
};

class MinimumAndTime : public testing::TestWithParam<minimum_case> {};

TEST_P(MinimumAndTime, ReadAsTheyComeAndPutBack)
{
    const minimum_case &c = GetParam();
    termios before = fresh_attributes();
    before.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    before.c_cc[VMIN] = c.minimum;
    before.c_cc[VTIME] = c.time;
    terminal_run run = start_at_prompt(command(), before);
    ASSERT_TRUE(run.ready) << run.seen.text;
    // In its read: the take is done, so the other process's minimum is not
    // found by it and taken for the run's own.
    ASSERT_TRUE(wait_until_signals_taken(run.pid));
    run.held = keep_other_side_open(run.master);
    termios runs_own = before;
    runs_own.c_cc[VMIN] = 1;
    runs_own.c_cc[VTIME] = 0;
    EXPECT_TRUE(same_attributes(attributes(run.master), runs_own, true)) << "not read a byte at a time, untimed";

    send(run.master, "sec");
    ASSERT_TRUE(input_taken(run.held)) << "the run did not read what was typed";
    termios expected = before;
    if (c.set_while_reading >= 0) {
        termios others = attributes(run.master);
        others.c_cc[VMIN] = static_cast<cc_t>(c.set_while_reading);
        ASSERT_EQ(tcsetattr(run.master, TCSANOW, &others), 0);
        expected.c_cc[VMIN] = others.c_cc[VMIN];
    }
    send(run.master, "ret\n");
    ASSERT_TRUE(read_result_line(run.master, run.seen)) << "the line's end did not end the read: " << run.seen.text;
    EXPECT_EQ(how_it_ended(run.wait()), "exited 0");
    EXPECT_TRUE(verifies("secret", printed_hash(run.seen.text))) << run.seen.text;
    EXPECT_TRUE(same_attributes(attributes(run.master), expected));
}

INSTANTIATE_TEST_SUITE_P(NonCanonical, MinimumAndTime,
                         testing::Values(minimum_case{"MinimumOfFiveSetWhileReading", 1, 0, 5},
                                         minimum_case{"NoMinimumAndATime", 0, 5}),
                         row_name);

// At a terminal that hands over bytes as they come, the terminal hangs up
// after part of a line, with SIGHUP ignored as under nohup: the bytes read so
// far are not a passphrase, and nothing is hashed.
TEST(NonCanonical, AHangUpAfterSomeBytesGivesNoPassphrase)
{
    termios before = fresh_attributes();
    before.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    before.c_cc[VMIN] = 1;
    before.c_cc[VTIME] = 0;
    terminal_options options;
    options.ignored = {SIGHUP};
    options.output_to_pipe = true;
    terminal_run run = start_at_prompt(command(), before, options);
    ASSERT_TRUE(run.ready) << run.seen.text;
    {
        const owned_fd other_side{keep_other_side_open(run.master)};
        send(run.master, "sec");
        ASSERT_TRUE(input_taken(other_side)) << "the run did not read what was typed";
    }
    run.master.reset();
    EXPECT_EQ(how_it_ended(run.wait()), "exited 1");
    read_to_end(run.output, run.seen);
    EXPECT_EQ(run.seen.text, std::string(prompt) + "\n");
}

// A terminal that is not the run's controlling terminal (the run in a
// session of its own, as `setsid hashpass </dev/pts/N`): a continue changes
// nothing, and the line typed after it is read and hashed.
TEST(StandardInput, AContinueAtATerminalThatDoesNotControlTheRunChangesNothing)
{
    const termios before = fresh_attributes();
    terminal_options options;
    options.controlling = false;
    options.output_to_pipe = true;
    terminal_run run = start_at_prompt(command(), before, options);
    ASSERT_TRUE(run.ready) << run.seen.text;
    signal_child(run.pid, SIGCONT);
    ASSERT_TRUE(wait_until_signals_taken(run.pid));
    send(run.master, "typed after the continue\n");
    EXPECT_EQ(how_it_ended(run.wait()), "exited 0");
    read_to_end(run.output, run.seen);
    EXPECT_TRUE(verifies("typed after the continue", printed_hash(run.seen.text))) << run.seen.text;
    EXPECT_TRUE(same_attributes(attributes(run.master), before));
}

// A read of the terminal that fails (EIO, as from a terminal whose other side
// has gone) ends the run with status 1 and no hash: at the first read, and
// at a terminal that hands over bytes as they come, after some of the line.
struct read_error_case {
    const char *name;
    bool canonical;
    size_t failing_read; // counted from the first read of input while the handlers are in place
};

void PrintTo(const read_error_case &c, std::ostream *os) { *os << c.name; }

class ReadError : public testing::TestWithParam<read_error_case> {};

TEST_P(ReadError, EndsWithStatusOneAndNoHash)
{
    SKIP_WITHOUT_TRACING();
    const read_error_case &c = GetParam();
    termios before = fresh_attributes();
    if (!c.canonical) {
        before.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        before.c_cc[VMIN] = 1;
        before.c_cc[VTIME] = 0;
    }
    const std::string typed = "half of it\n";
    std::vector<system_call> reads;
    for (const system_call &call : calls_while_guarded(command(), typed, &before)) {
        if (waits_for_input(call))
            reads.push_back(call);
    }
    ASSERT_GT(reads.size(), c.failing_read) << "too few reads";
    terminal_options options;
    options.output_to_pipe = true;
    terminal_run run = start_on_terminal(with_error_at(reads[c.failing_read], "EIO", command()), before, options);
    send(run.master, typed);
    EXPECT_EQ(how_it_ended(run.wait()), "exited 1");
    read_to_end(run.output, run.seen);
    EXPECT_EQ(run.seen.text, std::string(prompt) + "\n");
    EXPECT_TRUE(same_attributes(attributes(run.master), before));
}

INSTANTIATE_TEST_SUITE_P(Reads, ReadError,
                         testing::Values(read_error_case{"AtTheFirstRead", true, 0},
                                         read_error_case{"NonCanonicalAfterSomeBytes", false, 4}),
                         testing::PrintToStringParamName());

// The first process of a PID namespace, as in a container started without an
// init: the kernel drops the default action of every signal sent to it but
// SIGKILL's and SIGSTOP's, the terminal's ^C among them, SIGTERM, and a
// fault's signal that another process sends. The run still ends, with the
// status a shell reports for that signal, and echo back on.
struct namespace_case {
    const char *name;
    int signal;
    const char *key;
};

void PrintTo(const namespace_case &c, std::ostream *os) { *os << c.name; }

class FirstProcessOfANamespace : public testing::TestWithParam<namespace_case> {};

TEST_P(FirstProcessOfANamespace, EndsAsTheSignalWould)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a PID namespace of its own needs root";
    if (access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/unshare is not installed (Debian package util-linux)";
    SKIP_UNDER_EMULATION("the emulator, not the program, is the namespace's first process");
    const namespace_case &c = GetParam();
    const termios before = fresh_attributes();
    std::vector<std::string> argv = {"/usr/bin/unshare", "--pid", "--fork"};
    const std::vector<std::string> run_it = command();
    argv.insert(argv.end(), run_it.begin(), run_it.end());
    terminal_run run = start_at_prompt(argv, before);
    ASSERT_TRUE(run.ready) << run.seen.text;
    send(run.master, "half");
    if (c.key != nullptr) {
        send(run.master, c.key);
    } else {
        // unshare's one child, the namespace's first process.
        const std::string children =
            "/proc/" + std::to_string(run.pid) + "/task/" + std::to_string(run.pid) + "/children";
        ASSERT_TRUE(wait_for([&] {
            std::ifstream listed(children);
            pid_t first = 0;
            return listed >> first && signal_child(first, c.signal) == 0;
        })) << "no process in the namespace";
    }
    EXPECT_EQ(how_it_ended(run.wait()), "exited " + std::to_string(128 + c.signal));
    read_to_end(run.master, run.seen);
    EXPECT_TRUE(same_attributes(attributes(run.master), before)) << "ended with echo off";
    EXPECT_EQ(run.seen.text.find(result_label), std::string::npos) << run.seen.text;
}

INSTANTIATE_TEST_SUITE_P(Signals, FirstProcessOfANamespace,
                         testing::Values(namespace_case{"InterruptKey", SIGINT, "\x03"},
                                         namespace_case{"Terminate", SIGTERM, nullptr},
                                         namespace_case{"FaultSignalSent", SIGSEGV, nullptr}),
                         testing::PrintToStringParamName());

// The run as another user, on a terminal held exclusive (TIOCEXCL), which
// no process of that user may open again: it reads with echo off all the
// same, and ^C ends it with echo back on.
terminal_run start_as_another_user_on_an_exclusive_terminal(const std::vector<std::string> &argv, const termios &attrs)
{
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, &attrs, nullptr) != 0)
        abort();
    terminal_run run;
    const pid_t pid = fork();
    if (pid == 0) {
        reset_child();
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        for (int fd = 0; fd <= 2; ++fd)
            dup2(slave, fd);
        ioctl(slave, TIOCEXCL);
        close(master);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(126);
        exec_child(argv, {});
    }
    close(slave);
    run.master = master;
    run.pid = pid;
    return run;
}

// Root of the machine itself, not of a user namespace (as in a build
// chroot), where another user's ID may not be mapped at all.
bool root_of_the_machine()
{
    std::ifstream map("/proc/self/uid_map");
    long inside = -1;
    long outside = -1;
    long count = -1;
    return geteuid() == 0 && map >> inside >> outside >> count && inside == 0 && outside == 0 && count == 4294967295L;
}

// Whether the other user can run a program there: /tmp may be mounted
// noexec, and the run would fail to start rather than test anything.
bool another_user_can_run(const std::string &path)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        _exit(access(path.c_str(), X_OK) == 0 ? 0 : 1);
    }
    const int status = wait_end(pid);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct exclusive_case {
    const char *name;
    const char *typed;
    const char *ended; // how the run ends
};

void PrintTo(const exclusive_case &c, std::ostream *os) { *os << c.name; }

class OnAnExclusiveTerminal : public testing::TestWithParam<exclusive_case> {};

TEST_P(OnAnExclusiveTerminal, ReadsDescriptorZeroWithEchoOff)
{
    if (!root_of_the_machine())
        GTEST_SKIP() << "running as another user on a terminal held exclusive needs root, outside a user namespace";
    // The build tree may be closed to other users: the other user runs a copy.
    const reachable_folder reachable;
    const std::string copy = reachable.copy(binary);
    const std::vector<std::string> argv = command_of(copy);
    for (const std::string &program : {argv.front(), copy})
        ASSERT_TRUE(another_user_can_run(program)) << "uid 65534 cannot run " << program;
    const exclusive_case &c = GetParam();
    const termios before = fresh_attributes();
    terminal_run run = start_as_another_user_on_an_exclusive_terminal(argv, before);
    ASSERT_TRUE(read_until(run.master, prompt, run.seen)) << run.seen.text;
    ASSERT_TRUE(wait_for_echo(run.master, false)) << "echo never went off";
    send(run.master, c.typed);
    EXPECT_EQ(how_it_ended(run.wait()), c.ended);
    read_to_end(run.master, run.seen);
    EXPECT_EQ(run.seen.text.find("typed"), std::string::npos) << "what was typed was shown";
    if (std::string(c.ended) == "exited 0") {
        EXPECT_TRUE(verifies("typed there", printed_hash(run.seen.text))) << run.seen.text;
    }
    EXPECT_TRUE(same_attributes(attributes(run.master), before)) << "ended with echo off";
}

INSTANTIATE_TEST_SUITE_P(Users, OnAnExclusiveTerminal,
                         testing::Values(exclusive_case{"ALine", "typed there\n", "exited 0"},
                                         exclusive_case{"CtrlC", "typed\x03", "killed by SIGINT"}),
                         testing::PrintToStringParamName());

} // namespace

namespace {

// The process whose command line holds `word` among its arguments, or 0: a
// run the test did not start itself. Its command line is there to read
// whoever owns it, not dumpable as it is.
pid_t process_with_argument(const std::string &word)
{
    const std::string wanted = std::string(1, '\0') + word + std::string(1, '\0');
    pid_t found = 0;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    for (dirent *entry = readdir(proc); entry != nullptr; entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        FILE *f = pid > 0 ? fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "re") : nullptr;
        if (f == nullptr)
            continue;
        char line[4096] = {};
        const size_t got = fread(line, 1, sizeof line, f);
        fclose(f);
        if (std::string(line, got).find(wanted) != std::string::npos)
            found = pid;
    }
    closedir(proc);
    return found;
}

// Gone, or ended and not yet reaped by whoever it belongs to now.
bool wait_until_gone(pid_t pid)
{
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    return wait_for([&] {
        const char state = state_in(stat);
        return state == '?' || state == 'Z';
    });
}

// A run in a session of its own, at the terminal of an interactive dash
// (which leaves the terminal's modes as they are after a job, as bash does
// not): no key of that terminal reaches the run as a signal, so the run ends
// as on a hang-up once the process that started it ends, and the shell has
// its terminal back with echo on.
struct session_case {
    const char *name;
    const char *how;  // the command that starts the run in a session of its own
    bool interrupted; // the user's Ctrl-C ends that command while the run reads
};

class SessionOfItsOwn : public testing::TestWithParam<session_case> {};

TEST_P(SessionOfItsOwn, EndsWithItsCallerAndLeavesEchoOn)
{
    const session_case &c = GetParam();
    shell_run shell;
    const shell_case *dash = shell_named("Dash");
    ASSERT_NE(dash, nullptr);
    ASSERT_TRUE(start_shell(shell, *dash)) << shell.terminal.seen.text;
    const std::string before = stty(shell);
    // An argument, which the run ignores, to find it by.
    const std::string mark = "run-" + std::to_string(getpid());
    type(shell, std::string(c.how) + " " + command_line() + " " + mark);
    ASSERT_TRUE(read_until(shell.terminal.master, prompt, shell.terminal.seen)) << shell.terminal.seen.text;
    // Once it has written its prompt, a run that cannot be found has ended.
    const pid_t run = process_with_argument(mark);
    if (c.interrupted) {
        ASSERT_GT(run, 0) << "the run ended before its caller";
        ASSERT_TRUE(reading(shell)) << shell.terminal.seen.text;
        send(shell.terminal.master, "\x03");
    }
    ASSERT_TRUE(run == 0 || wait_until_gone(run)) << "the run outlived its caller";
    EXPECT_EQ(stty(shell), before) << "the shell's terminal is not as it was";
    // The next line is the shell's, and is shown as it is typed.
    type(shell, "echo vis''ible");
    EXPECT_TRUE(read_until(shell.terminal.master, "echo vis''ible", shell.terminal.seen)) << shell.terminal.seen.text;
    EXPECT_TRUE(read_until(shell.terminal.master, "visible\r\n", shell.terminal.seen)) << shell.terminal.seen.text;
}

INSTANTIATE_TEST_SUITE_P(Sessions, SessionOfItsOwn,
                         testing::Values(session_case{"SetsidWaitingThenCtrlC", "setsid -w", true},
                                         session_case{"SetsidGoneAtOnce", "setsid", false}),
                         row_name);

} // namespace
