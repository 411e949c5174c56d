// SPDX-License-Identifier: MIT
#include "job_control.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child.h"
#include "program_text.h"
#include "waits.h"

namespace harness {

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
[[noreturn]] void job_parent(const std::vector<std::string> &argv, const job_options &options, int slave, int report_fd,
                             int control_fd, int output_fd)
{
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    // The test's end is the parent's: a parent left behind would keep the job.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Taking the terminal back and handing it over must not stop us.
    signal(SIGTTOU, SIG_IGN);
    // Nor the hang-up when the test closes the terminal: the parent outlives
    // it long enough to reap the job, which would otherwise be left to init.
    signal(SIGHUP, SIG_IGN);
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child_signal, nullptr);
    const termios editing = line_editor_mode(options.attrs);
    if (options.line_editor && options.background)
        set_mode(slave, editing);
    // The group that has the terminal whenever the job has not: the parent's
    // own, or for an orphaned job another one, whose only process waits to
    // end with the parent.
    pid_t others = getpgrp();
    if (options.orphaned) {
        const pid_t holder = fork();
        if (holder < 0)
            _exit(127);
        if (holder == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (int fd : {report_fd, control_fd, output_fd})
                close(fd);
            for (;;)
                pause();
        }
        setpgid(holder, holder);
        others = holder;
        tcsetpgrp(slave, others);
    }

    const pid_t child = fork();
    if (child < 0)
        _exit(127);
    if (child == 0) {
        // Both sides set the group and, for a foreground job, hand over the
        // terminal, as a shell does, so that the job never starts anywhere else.
        if (!options.orphaned)
            setpgid(0, 0);
        if (!options.background)
            tcsetpgrp(slave, getpgrp());
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        reset_child();
        for (int sig : options.ignored)
            signal(sig, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int sig : options.blocked)
            sigaddset(&blocked, sig);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        dup2(slave, 0);
        dup2(output_fd >= 0 ? output_fd : slave, 1);
        dup2(slave, 2);
        if (slave > 2)
            close(slave);
        exec_child(argv, {});
    }
    const pid_t job_group = options.orphaned ? getpgrp() : child;
    if (!options.orphaned)
        setpgid(child, child);
    if (!options.background)
        tcsetpgrp(slave, job_group);
    // The job's group holds this process too when the job is orphaned.
    const auto signal_job = [&](int sig) {
        return options.orphaned ? signal_child(child, sig) : signal_group(child, sig);
    };
    report(report_fd, "pid " + std::to_string(child) + "\n");

    const int child_events = signalfd(-1, &child_signal, SFD_CLOEXEC);
    bool stopped = false; // as last reported
    for (;;) {
        pollfd fds[2] = {{child_events, POLLIN, 0}, {control_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents != 0) {
            char command[8] = {};
            const ssize_t n = read(control_fd, command, sizeof command - 1);
            if (n <= 0) {
                // The test has gone: so does the job, reaped here rather
                // than left to whoever would inherit it.
                signal_job(SIGKILL);
                waitpid(child, nullptr, 0);
                _exit(0);
            }
            // The foreground alone changes hands: the job goes on as it was.
            if (strncmp(command, "take", 4) == 0 || strncmp(command, "hand", 4) == 0) {
                tcsetpgrp(slave, command[0] == 't' ? others : job_group);
                continue;
            }
            if (strncmp(command, "fg", 2) == 0) {
                // A line editor puts the terminal back before it runs a command.
                if (options.line_editor)
                    set_mode(slave, options.attrs);
                tcsetpgrp(slave, job_group);
            }
            signal_job(SIGCONT);
        }
        if (fds[0].revents == 0)
            continue;
        signalfd_siginfo info;
        (void)!read(child_events, &info, sizeof info);
        int status = 0;
        while (waitpid(child, &status, WNOHANG | WUNTRACED | WCONTINUED) > 0) {
            // The kernel keeps only a job's latest state: one continued that
            // stops again or ends before this wait is never seen continued.
            // A stopped job cannot stop again nor end without a continue, so
            // the continue is reported first, as a shell would know it.
            if (stopped && !WIFCONTINUED(status))
                report(report_fd, "continued\n");
            stopped = WIFSTOPPED(status);
            if (WIFSTOPPED(status)) {
                tcsetpgrp(slave, others);
                if (options.line_editor)
                    set_mode(slave, editing);
                else if (options.restores_at_stop)
                    set_mode(slave, options.attrs);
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

job_run::~job_run()
{
    // An orphaned job leads no group of its own.
    if (pid > 0 && !ended && signal_group(pid, SIGKILL) != 0)
        signal_child(pid, SIGKILL);
    for (owned_fd *fd : {&master, &events, &control, &output, &held})
        fd->reset();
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
    if (openpty(&job.master.fd, &slave, nullptr, &attrs, nullptr) != 0 || pipe2(report, O_CLOEXEC) != 0 ||
        pipe2(control, O_CLOEXEC) != 0 || (options.output_to_pipe && pipe2(output, O_CLOEXEC) != 0))
        abort();
    fcntl(job.master, F_SETFD, FD_CLOEXEC);
    if (options.packet_mode)
        packet_mode(job.master, true);
    send(job.master, options.typed_ahead);
    job.parent = fork();
    if (job.parent == 0) {
        close(job.master);
        close(report[0]);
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
    const std::string first = next_event(job);
    if (first.rfind("pid ", 0) == 0)
        job.pid = static_cast<pid_t>(atoi(first.c_str() + 4));
    return job;
}

job_run start_job_at_prompt(const std::vector<std::string> &argv, const job_options &options)
{
    job_run job = start_as_job(argv, options);
    // Echo off alone can be the terminal as found, or a take not yet done: the
    // run's one wait once it has taken the terminal is its read.
    job.ready = job.pid > 0 && read_until(job.shows(), prompt, job.seen, options.timeout_ms) &&
                wait_for_echo(job.master, false, options.timeout_ms) &&
                wait_until_signals_taken(job.pid, options.timeout_ms);
    return job;
}

void job_command(const job_run &job, const char *what) { send(job.control, what); }

std::string next_event(job_run &job, int timeout_ms)
{
    std::string line;
    const long deadline = now_ms() + scaled(timeout_ms);
    for (;;) {
        long left = deadline - now_ms();
        pollfd p{job.events, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            return "";
        char c = 0;
        if (read(job.events, &c, 1) != 1)
            return "";
        if (c == '\n')
            break;
        line.push_back(c);
    }
    if (line.rfind("exited ", 0) == 0 || line.rfind("killed ", 0) == 0)
        job.ended = true;
    return line;
}

} // namespace harness
