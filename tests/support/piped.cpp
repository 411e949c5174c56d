// SPDX-License-Identifier: MIT
#include "piped.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "child.h"
#include "temp_folder.h"
#include "waits.h"

namespace harness {

// Runs a program with its standard streams redirected, in one of two ways. In the first, the child
// gets its input from a pipe or file, or none at all, and one poll loop feeds it and collects both
// outputs until they close; the wait status is taken only after that. In the second, the child is
// handed back still running, and its handle keeps the pipe ends and the process until it is waited
// for or destroyed. Both set up pipes before the fork, and afterwards each side keeps only its own
// ends.
int run_result::exit_code() const { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

run_result run(const std::string &input, const run_options &options)
{
    std::vector<std::string> argv = options.wrapper;
    const std::vector<std::string> hashpass = command(options.args);
    argv.insert(argv.end(), hashpass.begin(), hashpass.end());
    return run_program(argv, input, options);
}

run_result run_program(const std::vector<std::string> &argv, const std::string &input, const run_options &options)
{
    // A child may exit without reading its input; the write then returns an error, which ends the
    // feeding, instead of killing the test. The setting stays for the whole process.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // The child's spare copies close at exec, while those made by dup2 stay open. A leftover write
    // end of `in` would keep the child from ever seeing end of input.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        abort();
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
    // If the parent kept these write ends, its reads would never reach end of file and the loop
    // would not end with the child.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (options.input != input_source::pipe) {
        close(in[1]);
        in[1] = -1;
    }

    run_result result;
    size_t written = 0;
    if (in[1] >= 0 && input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    // poll skips a negative descriptor and zeroes its revents, so setting an entry to -1 retires
    // it.
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        // The limit is on each silence, not on the whole run: any activity starts it afresh.
        if (poll(fds, 3, scaled(60000)) <= 0)
            break;
        for (int i = 0; i < 2; ++i) {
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
            if (n <= 0 || written == input.size()) {
                close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
    }
    for (const pollfd &p : fds) {
        if (p.fd >= 0)
            close(p.fd);
    }
    result.wait_status = wait_end(pid);
    return result;
}

piped_run::~piped_run()
{
    input.reset();
    output.reset();
    if (pid > 0) {
        signal_child(pid, SIGKILL);
        wait();
    }
}

int piped_run::wait(int timeout_ms)
{
    const int status = wait_end(pid, timeout_ms);
    // Keeps the destructor from signalling or waiting for this process ID again.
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
    // Nothing reads the pipe yet, so `waiting` has to fit in its buffer.
    send(in[1], waiting);
    // The flag belongs to the open read end, so the child's dup2 copy shares it; the test's write
    // end is unaffected.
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

} // namespace harness
