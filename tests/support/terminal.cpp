// SPDX-License-Identifier: MIT
#include "terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <utility>

#include "child.h"
#include "program_text.h"
#include "waits.h"

namespace harness {

namespace {

// The signals blocked; they stay so through the exec.
void block(const std::vector<int> &signals)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals)
        sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

// The signals in `pending` blocked, then raised: they wait, through the exec,
// for the program to unblock them.
void leave_pending(const std::vector<int> &pending)
{
    // Blocking comes first: a raised signal that is not blocked would act on the child at once,
    // and could end it before the exec.
    block(pending);
    for (int sig : pending)
        raise(sig);
}

} // namespace

// Opens a throwaway pair just to read what the system gives a new terminal; the attributes are a
// plain copy, so they outlive both descriptors.
termios fresh_attributes()
{
    int master = -1;
    int slave = -1;
    termios t{};
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        abort();
    tcgetattr(slave, &t);
    close(slave);
    close(master);
    return t;
}

terminal_run &terminal_run::operator=(terminal_run &&other) noexcept
{
    // What this handle owned goes first, as its destructor would take it.
    reset();
    master = std::move(other.master);
    pid = std::move(other.pid);
    output = std::move(other.output);
    held = std::move(other.held);
    seen = std::move(other.seen);
    ready = other.ready;
    return *this;
}

terminal_run::~terminal_run() { reset(); }

// Shared by the destructor and move assignment. Each member is left empty, so a second call finds
// nothing to close, kill or reap.
void terminal_run::reset()
{
    // The hang-up reaches whatever the child left running on the terminal.
    master.reset();
    output.reset();
    held.reset();
    // After a wait or a move the pid is -1. Signalling a child already reaped could hit another
    // process that has since been given its number.
    if (pid > 0) {
        signal_group(pid, SIGKILL);
        wait();
    }
}

int terminal_run::wait(int timeout_ms)
{
    if (pid <= 0)
        return -1;
    const int status = wait_end(pid, timeout_ms);
    // Forgotten whether the child ended by itself or ran out of time, so a later wait returns -1
    // and reset leaves it alone.
    pid = -1;
    return status;
}

// Descriptors are made before the fork so that both sides have them. The child then sets up its
// signals, directory and output and execs, while the test types ahead, closes the child's ends and
// keeps its own in the handle.
terminal_run start_on_terminal(const std::vector<std::string> &argv, const termios &attrs,
                               const terminal_options &options)
{
    terminal_run run;
    int output[2] = {-1, -1};
    if (options.output_to_pipe && pipe2(output, O_CLOEXEC) != 0)
        abort();
    if (options.output_to_other_terminal) {
        termios other = fresh_attributes();
        // The master lands in output[0] and the other side in output[1], the order pipe2 uses for
        // its read and write ends, so the code below treats both kinds of output alike.
        if (openpty(&output[0], &output[1], nullptr, &other, nullptr) != 0)
            abort();
        fcntl(output[0], F_SETFD, FD_CLOEXEC);
        fcntl(output[1], F_SETFD, FD_CLOEXEC);
    }
    // The program starts once what is typed ahead is at the terminal: its
    // end of the pipe reads to the end, which comes when the test's closes.
    int typed[2] = {-1, -1};
    if (!options.typed_ahead.empty() && pipe2(typed, O_CLOEXEC) != 0)
        abort();
    termios initial = attrs;
    run.pid = forkpty(&run.master.fd, nullptr, &initial, nullptr);
    if (run.pid == 0) {
        // It ends with the test, however the test ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        reset_child(options.core_files);
        if (!options.directory.empty() && chdir(options.directory.c_str()) != 0)
            _exit(126);
        // Done before the caller's signal settings, because restoring SIGHUP to its default here
        // would otherwise undo a request to ignore it.
        if (!options.controlling) {
            // Letting go of it hangs up its foreground group: this one.
            signal(SIGHUP, SIG_IGN);
            ioctl(0, TIOCNOTTY);
            signal(SIGHUP, SIG_DFL);
        }
        for (int sig : options.ignored)
            signal(sig, SIG_IGN);
        block(options.blocked);
        // On the one description that standard input, output and error share.
        if (options.nonblocking)
            fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
        // The copy at descriptor 1 does not inherit close-on-exec, so it alone survives the exec.
        // Standard error stays on the terminal.
        if (output[1] >= 0)
            dup2(output[1], 1);
        leave_pending(options.pending);
        if (typed[0] >= 0) {
            // The child's own copy of the write end would keep the pipe open, and the read below
            // would never see its end.
            close(typed[1]);
            char ignored = 0;
            ssize_t got = 0;
            // Nothing is ever written to this pipe: the read blocks until the test closes its end,
            // then returns 0. One interrupted by a signal is started again.
            do
                got = read(typed[0], &ignored, 1);
            while (got > 0 || (got < 0 && errno == EINTR));
        }
        exec_child(argv, options.env);
    }
    if (run.pid < 0)
        abort();
    // Programs started later must not inherit the master: a copy left in one would keep the
    // terminal from hanging up when this handle closes its own.
    fcntl(run.master, F_SETFD, FD_CLOEXEC);
    if (typed[0] >= 0) {
        close(typed[0]);
        send(run.master, options.typed_ahead);
        close(typed[1]);
    }
    if (output[1] >= 0) {
        // With the test's copy closed, a reader of the output sees its end once the child side has
        // closed it too.
        close(output[1]);
        run.output = output[0];
    }
    return run;
}

terminal_run start_at_prompt(const std::vector<std::string> &argv, const termios &attrs,
                             const terminal_options &options)
{
    terminal_run run = start_on_terminal(argv, attrs, options);
    // Echo is looked at only once the prompt has come. The prompt is awaited wherever the output
    // goes, but echo always belongs to the terminal. A timeout still returns the run, with `ready`
    // false.
    run.ready = read_until(run.shows(), prompt, run.seen, options.timeout_ms) &&
                wait_for_echo(run.master, false, options.timeout_ms);
    return run;
}

termios line_editor_mode(const termios &attrs)
{
    termios t = attrs;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    // A read returns as soon as one byte is there, and waits without limit for that byte.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return t;
}

int keep_other_side_open(int master)
{
    const char *name = ptsname(master);
    // O_NOCTTY keeps the terminal from becoming the test's own controlling terminal.
    const int fd = name == nullptr ? -1 : open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        abort();
    return fd;
}

std::string pending_input(int master, int held)
{
    const termios found = attributes(master);
    const termios reading = line_editor_mode(found);
    // TCSANOW leaves the pending input in place, where TCSAFLUSH would discard the very bytes to
    // be read. Being non-canonical by now, the terminal hands over the marker without a line end.
    tcsetattr(held, TCSANOW, &reading);
    const std::string marker = "<end of what was pending>";
    send(master, marker);
    screen got;
    const bool arrived = read_until(held, marker, got);
    // As a line editor does when it is done.
    tcsetattr(held, TCSANOW, &found);
    if (!arrived)
        return "(the marker never arrived) " + got.text;
    // `matched` is the offset just past the marker. With "abc" pending, the 25-character marker
    // ends at 28, and 28 - 25 leaves the first 3 characters. Reading consumes them, so a second
    // call does not return them again.
    return got.text.substr(0, got.matched - marker.size());
}

termios attributes(int master)
{
    termios t{};
    tcgetattr(master, &t);
    return t;
}

bool wait_for_attributes(int master, const std::function<bool(const termios &)> &wanted, int timeout_ms)
{
    // The attributes are read afresh at each look, so a state that comes and goes between two
    // looks can be missed.
    return wait_for([&] { return wanted(attributes(master)); }, timeout_ms);
}

bool wait_for_echo(int master, bool on, int timeout_ms)
{
    return wait_for_attributes(
        master, [on](const termios &t) { return ((t.c_lflag & ECHO) != 0) == on; }, timeout_ms);
}

bool reading_without_echo(const termios &t) { return (t.c_lflag & ECHO) == 0 && (t.c_lflag & ICANON) != 0; }

testing::AssertionResult same_attributes(const termios &a, const termios &b, bool but_echo)
{
    const auto differs = [](const std::string &field, unsigned long x, unsigned long y) {
        // Each piece goes to the result on its own, so the values are
        // written in hex here.
        std::ostringstream values;
        values << std::hex << "0x" << x << " against 0x" << y;
        return testing::AssertionFailure() << field << " differs: " << values.str();
    };
    // The mask applies to c_lflag alone. On Linux, where ECHO is 0x8, 0x8a3b and 0x8a33 count as
    // equal with `but_echo`. When another bit differs, the values are printed unmasked, so ECHO
    // may show there as well.
    const tcflag_t mask = but_echo ? ~static_cast<tcflag_t>(ECHO) : ~static_cast<tcflag_t>(0);
    if (a.c_iflag != b.c_iflag)
        return differs("c_iflag", a.c_iflag, b.c_iflag);
    if (a.c_oflag != b.c_oflag)
        return differs("c_oflag", a.c_oflag, b.c_oflag);
    if (a.c_cflag != b.c_cflag)
        return differs("c_cflag", a.c_cflag, b.c_cflag);
    if ((a.c_lflag & mask) != (b.c_lflag & mask))
        return differs("c_lflag", a.c_lflag, b.c_lflag);
    if (a.c_line != b.c_line)
        return differs("c_line", a.c_line, b.c_line);
    for (size_t i = 0; i < NCCS; ++i) {
        if (a.c_cc[i] != b.c_cc[i])
            return differs("c_cc[" + std::to_string(i) + "]", a.c_cc[i], b.c_cc[i]);
    }
    if (cfgetispeed(&a) != cfgetispeed(&b))
        return differs("the input speed", cfgetispeed(&a), cfgetispeed(&b));
    if (cfgetospeed(&a) != cfgetospeed(&b))
        return differs("the output speed", cfgetospeed(&a), cfgetospeed(&b));
    return testing::AssertionSuccess();
}

void packet_mode(int master, bool on)
{
    int flag = on ? 1 : 0;
    if (ioctl(master, TIOCPKT, &flag) != 0)
        abort();
}

bool attributes_changed(int master, screen &seen, int timeout_ms)
{
    // One deadline covers the whole loop, so a steady flow of output cannot extend the wait.
    const long deadline = now_ms() + scaled(timeout_ms);
    for (;;) {
        const long left = deadline - now_ms();
        pollfd p{master, POLLIN, 0};
        // A negative timeout would make poll wait for ever, so time overrun counts as 0, which
        // still picks up what is already there.
        if (poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) <= 0)
            return false;
        unsigned char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            return false;
        // A packet starts with its kind: 0 for data, status bits otherwise.
        if (buf[0] == TIOCPKT_DATA)
            seen.text.append(reinterpret_cast<char *>(buf) + 1, static_cast<size_t>(n - 1));
        else if ((buf[0] & TIOCPKT_IOCTL) != 0)
            return true;
    }
}

} // namespace harness
