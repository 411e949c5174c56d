// SPDX-License-Identifier: MIT
#include "harness.h"

#include <crypt.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <utility>

// Runs the program under test in child processes and watches it from outside: over pipes, on a
// pseudo-terminal, or as a job under a small job-control parent. The functions that start a run
// fork, arrange descriptors and signals, and finish in exec_child(); the handle they return owns
// the descriptors and the child, and its destructor closes and kills what is left. Tests read
// output into a screen, whose matched position moves past each text found, and poll attributes or
// /proc against a deadline. Further helpers check hashes with libcrypt and manage temporary
// folders.
extern char **environ;

namespace harness {

const char *const binary = HASHPASS_BINARY;
const char *const prompt = "Enter password (not echoed): ";
const char *const result_label = "Hashed passphrase is: ";

#ifdef HASHPASS_LAUNCHER
const bool emulated = true;
#else
const bool emulated = false;
#endif

std::vector<std::string> command(const std::vector<std::string> &args)
{
    std::vector<std::string> argv;
#ifdef HASHPASS_LAUNCHER
    std::istringstream launcher(HASHPASS_LAUNCHER);
    // Splits the launcher at blanks, so that its options become separate arguments ahead of the
    // binary.
    for (std::string word; launcher >> word;)
        argv.push_back(word);
#endif
    argv.emplace_back(binary);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string quoted(const std::string &word)
{
    std::string q(1, '\'');
    for (char c : word) {
        // Closes the string, adds an escaped quote and opens the string again, so that a'b becomes
        // 'a'\''b'.
        if (c == '\'')
            q.append("'\\''");
        else
            q.push_back(c);
    }
    q.push_back('\'');
    return q;
}

std::string command_line()
{
    std::string line;
    for (const std::string &word : command()) {
        if (!line.empty())
            line.push_back(' ');
        line.append(quoted(word));
    }
    return line;
}

namespace {

// Milliseconds on the monotonic clock, which a change of the wall clock does not move, so that
// deadlines hold. 2 s and 345678901 ns give 2345; only differences between two readings mean
// anything.
long now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// The result borrows the strings' storage, so the vector passed in must outlive it unchanged. The
// closing null ends the array, as execve requires.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> result;
    for (auto &s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

std::vector<std::string> environment_with(const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// A child starts with default signal handling and nothing blocked, whatever
// the test runner set for itself, and writes no core files unless asked to.
void reset_child(bool core_files = false)
{
    // Handlers vanish at an exec but ignored signals stay ignored, SIGPIPE among them once
    // run_program() has set it. The loop also covers SIGKILL and SIGSTOP, where signal() merely
    // fails.
    for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    rlimit core{0, 0};
    if (core_files)
        core = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &core);
}

} // namespace

void exec_child(std::vector<std::string> argv, const std::vector<std::string> &env)
{
    auto envs = environment_with(env);
    auto args = pointers(argv);
    auto envp = pointers(envs);
    // execve does not search PATH, so the first word must be a path to the file. It returns only
    // on failure.
    execve(args[0], args.data(), envp.data());
    _exit(127);
}

// Gives -1 for a process that a signal ended and for a wait that timed out, which no exit code
// from 0 to 255 can be mistaken for.
int run_result::exit_code() const { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

run_result run(const std::string &input, const run_options &options)
{
    // The wrapper's words come first, so the wrapper is what gets executed, with the program's
    // command line as its arguments.
    std::vector<std::string> argv = options.wrapper;
    const std::vector<std::string> hashpass = command(options.args);
    argv.insert(argv.end(), hashpass.begin(), hashpass.end());
    return run_program(argv, input, options);
}

// Feeds the input and collects both outputs in one poll loop, so that neither output has to end
// before the other is read. The loop finishes when both outputs have ended, or when poll fails or
// sees nothing for 60 seconds; wait_end() then reaps the child.
run_result run_program(const std::vector<std::string> &argv, const std::string &input,
                       const run_options &options)
{
    // A child may end without reading all its input. The write then fails with EPIPE instead of
    // killing the test.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Copies made by dup2 lose the close-on-exec flag, so the child keeps just its standard
    // descriptors. A write end left open in it would hold back the end of the input.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        abort();
    // Lives until the function returns, after the child has been reaped, so that the input file is
    // there for the whole run.
    std::optional<temp_folder> folder;
    std::string file;
    if (options.input == input_source::file) {
        folder.emplace();
        file = folder->file("input");
        if (!write_file(file, input))
            abort();
    }

    pid_t pid = fork();
    if (pid == 0) {
        reset_child(options.core_files);
        // 126 marks a failed set-up in the child, as distinct from the 127 of a failed exec.
        if (!options.directory.empty() && chdir(options.directory.c_str()) != 0)
            _exit(126);
        switch (options.input) {
        case input_source::pipe: dup2(in[0], 0); break;
        case input_source::file: {
            int fd = open(file.c_str(), O_RDONLY);
            dup2(fd, 0);
            close(fd);
            break;
        }
        case input_source::closed: close(0); break;
        }
        switch (options.output) {
        case output_sink::pipe: dup2(out[1], 1); break;
        // Writes to /dev/full fail with ENOSPC, as on a full disk.
        case output_sink::dev_full: {
            int fd = open("/dev/full", O_WRONLY);
            dup2(fd, 1);
            close(fd);
            break;
        }
        case output_sink::closed: close(1); break;
        case output_sink::hung_up_terminal: {
            // A terminal whose other side has gone: every write fails with EIO.
            int master = -1;
            int slave = -1;
            if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
                _exit(126);
            close(master);
            dup2(slave, 1);
            close(slave);
            break;
        }
        }
        dup2(err[1], 2);
        exec_child(argv, options.env);
    }
    // The outputs reach their end only when no writer is left, so the test must drop its own
    // copies of the child's ends.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (options.input != input_source::pipe) {
        close(in[1]);
        in[1] = -1;
    }

    run_result result;
    size_t written = 0;
    // With nothing to write, closing at once lets the child read an end of file.
    if (in[1] >= 0 && input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    // poll passes over negative descriptors, so setting one to -1 both marks it closed and takes
    // it out of the loop.
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (poll(fds, 3, 60000) <= 0)
            break;
        for (int i = 0; i < 2; ++i) {
            // The test is for any event, since a closed pipe may report POLLHUP without POLLIN;
            // the read then returns 0 and the descriptor is closed.
            if (fds[i].fd >= 0 && fds[i].revents != 0) {
                char buf[4096];
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                } else {
                    (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
                }
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            ssize_t n = write(fds[2].fd, input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            // Closing the pipe after the last byte is what gives the child its end of file.
            if (n <= 0 || written == input.size()) {
                close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
    }
    // Something can still be open here after a time-out, or when the child ended its outputs
    // without taking all the input.
    for (const pollfd &p : fds) {
        if (p.fd >= 0)
            close(p.fd);
    }
    result.wait_status = wait_end(pid);
    return result;
}

std::vector<std::string> failing_crypt(const char *call)
{
    // The dynamic loader splits LD_PRELOAD at blanks, so a build tree whose
    // path holds one cannot be named there: the library is named by a
    // descriptor that every run inherits instead.
    static const int library = open(FAILING_CRYPT, O_RDONLY);
    if (library < 0)
        abort();
    // The library is opened on the first call and its descriptor shared by later ones. Descriptor
    // 5 and "crypt" give LD_PRELOAD=/proc/self/fd/5 and HASHPASS_TEST_FAIL=crypt.
    return {"LD_PRELOAD=/proc/self/fd/" + std::to_string(library), std::string("HASHPASS_TEST_FAIL=") + call};
}

std::string printed_hash(const std::string &out)
{
    size_t at = out.find(result_label);
    if (at == std::string::npos)
        return "";
    at += strlen(result_label);
    // A terminal turns the line feed into a carriage return and a line feed, so either one ends
    // the hash. Without a line end the rest of the output is taken.
    size_t end = out.find_first_of("\r\n", at);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string crypt_of(const std::string &phrase, const std::string &setting)
{
    void *data = nullptr;
    int size = 0;
    const char *hash = crypt_ra(phrase.c_str(), setting.c_str(), &data, &size);
    // The hash lies inside the work area that crypt_ra allocated, so it is copied before that is
    // freed. A failure becomes an empty string.
    std::string result = hash != nullptr ? hash : "";
    free(data);
    return result;
}

testing::AssertionResult verifies(const std::string &phrase, const std::string &hash)
{
    if (hash.empty())
        return testing::AssertionFailure() << "no hash was printed for \"" << phrase << "\"";
    // A hash serves as its own setting: the method, the parameters and the salt are read from its
    // front, so the right phrase gives the same string again.
    const std::string again = crypt_of(phrase, hash);
    if (again != hash)
        return testing::AssertionFailure() << "\"" << hash << "\" is not a hash of \"" << phrase
                                           << "\": the library makes \"" << again << "\" of it";
    return testing::AssertionSuccess();
}

std::string preferred_parameters()
{
    // The null prefix and zero count ask libcrypt for its default method and cost, and the null
    // bytes let it pick the salt itself.
    char *setting = crypt_gensalt_ra(nullptr, 0, nullptr, 0);
    if (setting == nullptr)
        return "";
    std::string s = setting;
    free(setting);
    // Cutting after the last dollar sign drops the salt and keeps the parameters: $6$abc becomes
    // $6$.
    size_t last = s.rfind('$');
    return last == std::string::npos ? "" : s.substr(0, last + 1);
}

// Opens a pseudo-terminal just to read the settings the kernel gives a new one, so that tests do
// not depend on the terminal they were started from.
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

namespace {

// The signals in `pending` blocked, then raised: they wait, through the exec,
// for the program to unblock them.
void leave_pending(const std::vector<int> &pending)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : pending)
        sigaddset(&set, sig);
    // Blocking comes before raising, or the default action could end the child here. The mask and
    // the pending signals both survive the exec.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    for (int sig : pending)
        raise(sig);
}

// Leaves -1 behind, so that a second call does nothing and cannot close a number that has been
// given out again.
void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

// The source is left with -1 in its descriptors and pid, so its destructor closes and kills
// nothing.
terminal_run::terminal_run(terminal_run &&other) noexcept
    : master(std::exchange(other.master, -1)), pid(std::exchange(other.pid, -1)),
      output(std::exchange(other.output, -1)), held(std::exchange(other.held, -1)),
      seen(std::move(other.seen)), ready(other.ready)
{
}

terminal_run &terminal_run::operator=(terminal_run &&other) noexcept
{
    // Ends the run held so far; overwriting its descriptors and pid would leak them.
    reset();
    master = std::exchange(other.master, -1);
    pid = std::exchange(other.pid, -1);
    output = std::exchange(other.output, -1);
    held = std::exchange(other.held, -1);
    seen = std::move(other.seen);
    ready = other.ready;
    return *this;
}

terminal_run::~terminal_run() { reset(); }

void terminal_run::reset()
{
    // The hang-up reaches whatever the child left running on the terminal.
    close_fd(master);
    close_fd(output);
    close_fd(held);
    // forkpty made the child a session leader, so its pid is also its group's number, and the kill
    // reaches processes it started in that group.
    if (pid > 0) {
        kill(-pid, SIGKILL);
        wait();
    }
}

int terminal_run::wait(int timeout_ms)
{
    if (pid <= 0)
        return -1;
    const int status = wait_end(pid, timeout_ms);
    // Forgotten once reaped, since the number may go to another process that reset() would then
    // kill. A second call returns -1.
    pid = -1;
    return status;
}

terminal_run start_on_terminal(const std::vector<std::string> &argv, const termios &attrs,
                               const terminal_options &options)
{
    terminal_run run;
    int output[2] = {-1, -1};
    if (options.output_to_pipe && pipe2(output, O_CLOEXEC) != 0)
        abort();
    if (options.output_to_other_terminal) {
        termios other = fresh_attributes();
        if (openpty(&output[0], &output[1], nullptr, &other, nullptr) != 0)
            abort();
        // openpty cannot set close-on-exec itself. The child still gets its output, through the
        // dup2 copy.
        fcntl(output[0], F_SETFD, FD_CLOEXEC);
        fcntl(output[1], F_SETFD, FD_CLOEXEC);
    }
    termios initial = attrs;
    // The child gets the terminal as its controlling terminal and as descriptors 0, 1 and 2, with
    // the attributes already set before the program starts.
    run.pid = forkpty(&run.master, nullptr, &initial, nullptr);
    if (run.pid == 0) {
        // It ends with the test, however the test ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        reset_child(options.core_files);
        if (!options.directory.empty() && chdir(options.directory.c_str()) != 0)
            _exit(126);
        if (!options.controlling) {
            // Letting go of it hangs up its foreground group: this one.
            signal(SIGHUP, SIG_IGN);
            ioctl(0, TIOCNOTTY);
            signal(SIGHUP, SIG_DFL);
        }
        // This follows reset_child(), which would undo it; an ignored signal stays ignored through
        // the exec.
        for (int sig : options.ignored)
            signal(sig, SIG_IGN);
        if (output[1] >= 0)
            dup2(output[1], 1);
        // Also has to follow reset_child(), whose empty mask would deliver the signals at once.
        leave_pending(options.pending);
        exec_child(argv, options.env);
    }
    if (run.pid < 0)
        abort();
    // A later child that inherited the master would keep the terminal from hanging up when this
    // run closes it.
    fcntl(run.master, F_SETFD, FD_CLOEXEC);
    if (output[1] >= 0) {
        close(output[1]);
        run.output = output[0];
    }
    return run;
}

terminal_run start_at_prompt(const std::vector<std::string> &argv, const termios &attrs,
                             const terminal_options &options)
{
    terminal_run run = start_on_terminal(argv, attrs, options);
    // The prompt alone does not show that echo is off, and text typed too early could be echoed.
    // Both waits have the full time-out, and ready records whether both succeeded.
    run.ready = read_until(run.shows(), prompt, run.seen, options.timeout_ms) &&
                wait_for_echo(run.master, false, options.timeout_ms);
    return run;
}

piped_run::piped_run(piped_run &&other) noexcept
    : pid(std::exchange(other.pid, -1)), input(std::exchange(other.input, -1)),
      output(std::exchange(other.output, -1)), seen(std::move(other.seen))
{
}

piped_run::~piped_run()
{
    close_fd(input);
    close_fd(output);
    if (pid > 0) {
        // Only the child itself is signalled: start_piped() gives it no process group of its own,
        // so there is no group to name by its pid.
        kill(pid, SIGKILL);
        wait();
    }
}

int piped_run::wait(int timeout_ms)
{
    const int status = wait_end(pid, timeout_ms);
    pid = -1;
    return status;
}

piped_run start_piped(const std::vector<std::string> &argv, const std::string &waiting, bool nonblocking)
{
    signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        abort();
    // Written before the fork, so that the bytes are there at the child's first read. They must
    // fit the pipe's buffer, as nobody reads yet and the write would block.
    send(in[1], waiting);
    // The flag belongs to the open pipe end and not to the descriptor number, so the child's copy
    // on descriptor 0 is non-blocking too.
    if (nonblocking && fcntl(in[0], F_SETFL, O_NONBLOCK) != 0)
        abort();
    piped_run run;
    run.pid = fork();
    if (run.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        reset_child();
        dup2(in[0], 0);
        dup2(out[1], 1);
        exec_child(argv, {});
    }
    close(in[0]);
    close(out[1]);
    run.input = in[1];
    run.output = out[0];
    return run;
}

termios line_editor_mode(const termios &attrs)
{
    termios t = attrs;
    // Without ICANON, input is available before the line is complete; clearing ICRNL leaves the
    // return key as a carriage return.
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    // One byte is enough for a read to return, and with VTIME at 0 no timer runs.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return t;
}

namespace {

void report(int fd, const std::string &line) { (void)!write(fd, line.data(), line.size()); }

// Sets the terminal as a shell does, and only if it is not so already: in
// packet mode a change from the shell would look like one from the job.
void set_mode(int slave, const termios &mode)
{
    termios now{};
    if (tcgetattr(slave, &now) != 0 || !same_attributes(now, mode))
        tcsetattr(slave, TCSANOW, &mode);
}

// The job-control parent: session leader of the terminal, as a shell is.
[[noreturn]] void job_parent(const std::vector<std::string> &argv, const job_options &options, int slave,
                             int report_fd, int control_fd, int output_fd)
{
    // Only a session leader without a controlling terminal can acquire one, so setsid comes before
    // TIOCSCTTY.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    // The test's end is the parent's: a parent left behind would keep the job.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Taking the terminal back and handing it over must not stop us.
    signal(SIGTTOU, SIG_IGN);
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    // Blocked before the fork, so that the signal of a job that ends at once stays pending for the
    // signalfd made later.
    sigprocmask(SIG_BLOCK, &child_signal, nullptr);
    const termios editing = line_editor_mode(options.attrs);
    // A background job starts while the shell is editing its next line; a foreground job finds the
    // attributes the terminal was opened with.
    if (options.line_editor && options.background)
        set_mode(slave, editing);

    const pid_t child = fork();
    if (child == 0) {
        // Both sides set the group and, for a foreground job, hand over the
        // terminal, as a shell does, so that the job never starts anywhere else.
        setpgid(0, 0);
        // Handing over the terminal from a background group raises SIGTTOU, which is still ignored
        // here. reset_child() must therefore come later.
        if (!options.background)
            tcsetpgrp(slave, getpid());
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        reset_child();
        for (int sig : options.ignored)
            signal(sig, SIG_IGN);
        dup2(slave, 0);
        dup2(output_fd >= 0 ? output_fd : slave, 1);
        dup2(slave, 2);
        // When the slave is itself 0, 1 or 2, closing it would take away a standard descriptor
        // just set up.
        if (slave > 2)
            close(slave);
        exec_child(argv, {});
    }
    // Whichever side runs first settles the group. Once the child has executed its program this
    // call fails, but by then the child has done it.
    setpgid(child, child);
    if (!options.background)
        tcsetpgrp(slave, child);
    // This has to be the first report, since start_as_job() takes the job's pid from it.
    report(report_fd, "pid " + std::to_string(child) + "\n");

    const int child_events = signalfd(-1, &child_signal, SFD_CLOEXEC);
    for (;;) {
        pollfd fds[2] = {{child_events, POLLIN, 0}, {control_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents != 0) {
            char command[8] = {};
            const ssize_t n = read(control_fd, command, sizeof command - 1);
            if (n <= 0) {
                // The test has gone: so does the job.
                kill(-child, SIGKILL);
                _exit(0);
            }
            // "fg" hands over the terminal before the job continues; other text only continues the
            // job, in the background.
            if (strncmp(command, "fg", 2) == 0) {
                // A line editor puts the terminal back before it runs a command.
                if (options.line_editor)
                    set_mode(slave, options.attrs);
                // Given before SIGCONT, or the job could run on in the background and be stopped
                // again at its next read.
                tcsetpgrp(slave, child);
            }
            kill(-child, SIGCONT);
        }
        if (fds[0].revents == 0)
            continue;
        signalfd_siginfo info;
        (void)!read(child_events, &info, sizeof info);
        int status = 0;
        // Several SIGCHLDs may merge into one, so waitpid is asked until no change is left. A stop
        // followed quickly by an end is handled this way.
        while (waitpid(child, &status, WNOHANG | WUNTRACED | WCONTINUED) > 0) {
            if (WIFSTOPPED(status)) {
                // The parent is in the background until this call; with SIGTTOU ignored it can
                // take the terminal back without being stopped.
                tcsetpgrp(slave, getpgrp());
                // A line editor sets its own mode, and a shell that restores puts the starting
                // attributes back. With neither option, the terminal stays as the job left it.
                if (options.line_editor)
                    set_mode(slave, editing);
                else if (options.restores_at_stop)
                    set_mode(slave, options.attrs);
                // Reported after the terminal is settled, so that a test that reads "stopped" can
                // look at the attributes straight away.
                report(report_fd, "stopped " + std::to_string(WSTOPSIG(status)) + "\n");
            } else if (WIFCONTINUED(status)) {
                report(report_fd, "continued\n");
            } else if (WIFEXITED(status)) {
                report(report_fd, "exited " + std::to_string(WEXITSTATUS(status)) + "\n");
                _exit(0);
            } else if (WIFSIGNALED(status)) {
                report(report_fd, "killed " + std::to_string(WTERMSIG(status)) + "\n");
                _exit(0);
            }
        }
    }
}

} // namespace

job_run::job_run(job_run &&other) noexcept
    : master(std::exchange(other.master, -1)), pid(std::exchange(other.pid, -1)),
      parent(std::exchange(other.parent, -1)), events(std::exchange(other.events, -1)),
      control(std::exchange(other.control, -1)), output(std::exchange(other.output, -1)),
      held(std::exchange(other.held, -1)), ended(other.ended), seen(std::move(other.seen)), ready(other.ready)
{
}

job_run::~job_run()
{
    // Once next_event() has seen the end, the parent has reaped the job and its number may belong
    // to another process.
    if (pid > 0 && !ended)
        kill(-pid, SIGKILL);
    // Closing the control pipe makes a parent that still runs read 0, kill the job's group and
    // exit, so the descriptors must go before the wait below.
    for (int *fd : {&master, &events, &control, &output, &held})
        close_fd(*fd);
    if (parent > 0)
        wait_end(parent, 10000);
}

job_run start_as_job(const std::vector<std::string> &argv, const job_options &options)
{
    job_run job;
    int slave = -1;
    int report[2];
    int control[2];
    int output[2] = {-1, -1};
    termios attrs = options.attrs;
    if (openpty(&job.master, &slave, nullptr, &attrs, nullptr) != 0 || pipe2(report, O_CLOEXEC) != 0 ||
        pipe2(control, O_CLOEXEC) != 0 || (options.output_to_pipe && pipe2(output, O_CLOEXEC) != 0))
        abort();
    fcntl(job.master, F_SETFD, FD_CLOEXEC);
    if (options.packet_mode)
        packet_mode(job.master, true);
    // Typed before the job is started, so the bytes already wait in the terminal's input queue.
    send(job.master, options.typed_ahead);
    job.parent = fork();
    if (job.parent == 0) {
        close(job.master);
        close(report[0]);
        // Were the parent to keep this end, it would never read the end of the control pipe when
        // the test goes away.
        close(control[1]);
        if (output[0] >= 0)
            close(output[0]);
        job_parent(argv, options, slave, report[1], control[0], output[1]);
    }
    close(slave);
    close(report[1]);
    close(control[0]);
    if (output[1] >= 0)
        close(output[1]);
    job.events = report[0];
    job.control = control[1];
    job.output = output[0];
    // Waits for the first report: "pid 1234" gives 1234, read from offset 4. Without such a line
    // no pid is taken from it.
    const std::string first = next_event(job);
    if (first.rfind("pid ", 0) == 0)
        job.pid = static_cast<pid_t>(atoi(first.c_str() + 4));
    return job;
}

job_run start_job_at_prompt(const std::vector<std::string> &argv, const job_options &options)
{
    job_run job = start_as_job(argv, options);
    job.ready = job.pid > 0 && read_until(job.shows(), prompt, job.seen, options.timeout_ms) &&
                wait_for_echo(job.master, false, options.timeout_ms);
    return job;
}

void job_command(const job_run &job, const char *what) { send(job.control, what); }

std::string next_event(job_run &job, int timeout_ms)
{
    std::string line;
    const long deadline = now_ms() + timeout_ms;
    for (;;) {
        long left = deadline - now_ms();
        pollfd p{job.events, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            return "";
        char c = 0;
        // Read a byte at a time, so that nothing of the next event is consumed; there is no buffer
        // to keep it in between calls.
        if (read(job.events, &c, 1) != 1)
            return "";
        if (c == '\n')
            break;
        line.push_back(c);
    }
    // Remembered for the destructor, which must not signal the job's number after this.
    if (line.rfind("exited ", 0) == 0 || line.rfind("killed ", 0) == 0)
        job.ended = true;
    return line;
}

char state_in(const std::string &stat_file)
{
    FILE *f = fopen(stat_file.c_str(), "re");
    if (f == nullptr)
        return '?';
    char line[512] = {};
    const bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    // The state follows the name, which is in parentheses.
    const char *end = got ? strrchr(line, ')') : nullptr;
    // For "12 (a) b) S 1" the last parenthesis is followed by a blank and then S. Checking the
    // blank first avoids reading past the end of a cut-off line.
    return end != nullptr && end[1] == ' ' ? end[2] : '?';
}

bool wait_until_stopped(pid_t pid, int timeout_ms)
{
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    return wait_for([&stat] { return state_in(stat) == 'T'; }, timeout_ms);
}

int hold_terminal(int master)
{
    const char *name = ptsname(master);
    // Opens the terminal's other side by name, without making it the test's controlling terminal.
    // The open descriptor keeps the terminal from hanging up when the job has gone.
    const int fd = name == nullptr ? -1 : open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        abort();
    return fd;
}

std::string pending_input(int master, int held)
{
    const termios found = attributes(master);
    const termios reading = line_editor_mode(found);
    // Outside canonical mode an unfinished line can be read too, and without echo the marker is
    // not sent back to the master.
    tcsetattr(held, TCSANOW, &reading);
    const std::string marker = "<end of what was pending>";
    send(master, marker);
    screen got;
    const bool arrived = read_until(held, marker, got);
    // As a line editor does when it is done.
    tcsetattr(held, TCSANOW, &found);
    if (!arrived)
        return "(the marker never arrived) " + got.text;
    // matched lies just past the marker. With 3 bytes pending and a marker of 25, it is 28 and the
    // first 3 bytes are returned.
    return got.text.substr(0, got.matched - marker.size());
}

namespace {

// One read within the time: 1 with bytes appended, 0 when the other side has
// nothing more to give, -1 when the time is up.
int read_once(int fd, std::string &seen, long timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout_ms)) <= 0)
        return -1;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    // A pipe ends with 0, but a master whose other side is closed fails with EIO; both count as
    // the end.
    if (n <= 0)
        return 0;
    seen.append(buf, static_cast<size_t>(n));
    return 1;
}

} // namespace

bool read_until(int fd, const std::string &needle, screen &seen, int timeout_ms)
{
    const long deadline = now_ms() + timeout_ms;
    for (;;) {
        // The search comes before reading, as one read may bring several texts, and starts after
        // the last match. In "ab ab" the first "ab" sets matched to 2 and the second to 5.
        const size_t at = seen.text.find(needle, seen.matched);
        if (at != std::string::npos) {
            seen.matched = at + needle.size();
            return true;
        }
        const long left = deadline - now_ms();
        if (left <= 0 || read_once(fd, seen.text, left) != 1)
            return false;
    }
}

bool read_result_line(int fd, screen &seen, const char *line_end, int timeout_ms)
{
    // Finding the label first makes sure that the line end found next is the one of the result
    // line.
    return read_until(fd, result_label, seen, timeout_ms) && read_until(fd, line_end, seen, timeout_ms);
}

void read_to_end(int fd, screen &seen, int timeout_ms)
{
    const long deadline = now_ms() + timeout_ms;
    // Only the text grows; matched stays where it was, so a later read_until() can still search
    // what arrived here.
    for (long left = timeout_ms; left > 0; left = deadline - now_ms()) {
        if (read_once(fd, seen.text, left) != 1)
            return;
    }
}

void send(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may take just part of the bytes, so the loop goes on from where it stopped.
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

termios attributes(int master)
{
    termios t{};
    // On Linux the master answers with the attributes of the terminal side, so a test can watch
    // them without opening that side.
    tcgetattr(master, &t);
    return t;
}

bool wait_for(const std::function<bool()> &there, int timeout_ms)
{
    const long deadline = now_ms() + timeout_ms;
    // The condition is tried before the clock, so it is checked at least once even with a time-out
    // of 0.
    while (!there()) {
        if (now_ms() > deadline)
            return false;
        usleep(2000);
    }
    return true;
}

bool wait_for_attributes(int master, const std::function<bool(const termios &)> &wanted, int timeout_ms)
{
    return wait_for([&] { return wanted(attributes(master)); }, timeout_ms);
}

bool wait_for_echo(int master, bool on, int timeout_ms)
{
    return wait_for_attributes(
        master, [on](const termios &t) { return ((t.c_lflag & ECHO) != 0) == on; }, timeout_ms);
}

// ICANON still being set tells a password read from a line editor, whose mode clears both flags.
bool reading_without_echo(const termios &t) { return (t.c_lflag & ECHO) == 0 && (t.c_lflag & ICANON) != 0; }

testing::AssertionResult same_attributes(const termios &a, const termios &b, bool but_echo)
{
    const auto differs = [](const std::string &field, unsigned long x, unsigned long y) {
        return testing::AssertionFailure() << field << " differs: 0x" << std::hex << x << " against 0x" << y;
    };
    // With but_echo the ECHO bit is left out of the comparison only; a failure message still shows
    // the full values.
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

std::string signal_name(int sig)
{
    if (sig >= SIGRTMIN && sig <= SIGRTMAX)
        return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
    // Gives TERM for SIGTERM, without the prefix, and null for a number that has no name.
    const char *abbreviation = sigabbrev_np(sig);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(sig);
}

std::string how_it_ended(int wait_status)
{
    // Tested first, as -1 is the mark of a timed-out wait and not a status for the macros below to
    // decode.
    if (wait_status == -1)
        return "did not end in time";
    if (WIFEXITED(wait_status))
        return "exited " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status))
        return "killed by " + signal_name(WTERMSIG(wait_status)) + (WCOREDUMP(wait_status) ? ", core dumped" : "");
    if (WIFSTOPPED(wait_status))
        return "stopped by " + signal_name(WSTOPSIG(wait_status));
    return "wait status " + std::to_string(wait_status);
}

int wait_end(pid_t pid, int timeout_ms)
{
    if (pid <= 0)
        return -1;
    const long deadline = now_ms() + timeout_ms;
    int status = 0;
    // Polled because waitpid has no time-out; 0 means that the child is still running.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (now_ms() > deadline) {
            kill(pid, SIGKILL);
            // Blocks until the killed child is gone, so that no zombie stays behind. Its status is
            // dropped in favour of -1.
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(2000);
    }
    return status;
}

void packet_mode(int master, bool on)
{
    // While this is on, a read from the master starts with a byte for the packet's kind.
    // attributes_changed() takes it off, whereas read_until() would leave it in the text.
    int flag = on ? 1 : 0;
    if (ioctl(master, TIOCPKT, &flag) != 0)
        abort();
}

bool attributes_changed(int master, screen &seen, int timeout_ms)
{
    const long deadline = now_ms() + timeout_ms;
    for (;;) {
        const long left = deadline - now_ms();
        pollfd p{master, POLLIN, 0};
        // Clamped to 0, because a negative time-out would make poll wait for ever.
        if (poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) <= 0)
            return false;
        unsigned char buf[4096];
        // A data packet of 6 bytes adds 5 to the text, so output met while waiting is kept. Other
        // status packets are passed over.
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

temp_folder::temp_folder()
{
    std::filesystem::create_directories(HASHPASS_TEST_TEMP);
    // A test killed at its time limit leaves its folder behind, a secret
    // input line or a core image in it: the folders of test processes that
    // are gone are removed here, by the next test that makes one.
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(HASHPASS_TEST_TEMP, ignored)) {
        // A folder's name starts with its owner's pid, so "1234-ab12cd" gives 1234. Names without
        // a leading number give 0 and are left alone.
        const pid_t owner = static_cast<pid_t>(atoi(entry.path().filename().c_str()));
        // Signal 0 only asks whether the process exists. A failure with EPERM means that it does,
        // so ESRCH alone allows the removal.
        if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH)
            std::filesystem::remove_all(entry.path(), ignored);
    }
    std::string name = std::string(HASHPASS_TEST_TEMP) + "/" + std::to_string(getpid()) + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so name holds the final path afterwards.
    if (mkdtemp(name.data()) == nullptr)
        abort();
    path = name;
}

temp_folder::~temp_folder()
{
    std::error_code ignored;
    // The form with an error code reports a failure there instead of throwing, which a destructor
    // must not do.
    std::filesystem::remove_all(path, ignored);
}

bool write_file(const std::string &path, const std::string &content)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // close comes first in the condition so that it runs even after a short write; its own failure
    // counts as well.
    return close(fd) == 0 && done == content.size();
}

std::string distinctive(size_t length, unsigned seed)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // The same length and seed give the same text again, so a test can rebuild what it typed.
    std::mt19937 gen(seed);
    // The size of 63 includes the closing zero byte, so the last letter or digit has index 61.
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
    std::string s;
    for (size_t i = 0; i < length; ++i)
        s.push_back(alphabet[pick(gen)]);
    return s;
}

} // namespace harness
