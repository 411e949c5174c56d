// SPDX-License-Identifier: MIT
// While it holds the passphrase, the run writes no core file however it
// crashes, and no other unprivileged process can read its memory.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

using namespace harness;

namespace {

// The names in a folder, but for "." and "..".
std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(d);
    return names;
}

void remove_all(const std::string &dir)
{
    for (const std::string &name : files_in(dir))
        unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

TEST(Dumpable, ACrashWhileHashingWritesNoCoreFile)
{
#ifdef HASHPASS_SANITIZED
    GTEST_SKIP() << "the sanitizers handle a crash themselves";
#endif
    if (emulated)
        GTEST_SKIP() << "qemu-user writes the emulated program's core file itself, and does not honour "
                        "PR_SET_DUMPABLE; the kernel of the real processor writes none";
    char dir_template[] = "/tmp/hashpass-crash-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    run_options options;
    options.directory = dir;
    options.core_files = true;

    // The same crash in an ordinary process shows that core files are
    // written here at all.
    const run_result control = run_program({"/bin/sh", "-c", "kill -SEGV $$"}, "", options);
    const bool cores_written = WIFSIGNALED(control.wait_status) && WCOREDUMP(control.wait_status);
    const bool core_file_seen = !files_in(dir).empty();
    for (const std::string &name : files_in(dir))
        unlink((dir + "/" + name).c_str());
    if (!cores_written || !core_file_seen) {
        remove_all(dir);
        GTEST_SKIP() << "this system writes no core file into the working folder (see core_pattern)";
    }

    const std::string secret = distinctive(40, 7);
    options.env = failing_crypt("crash");
    const run_result r = run(secret + "\n", options);
    EXPECT_TRUE(WIFSIGNALED(r.wait_status) && WTERMSIG(r.wait_status) == SIGSEGV) << r.wait_status;
    EXPECT_FALSE(WCOREDUMP(r.wait_status)) << "the crash dumped core";
    EXPECT_EQ(files_in(dir), std::vector<std::string>{});
    remove_all(dir);
}

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

void become_nobody()
{
    if (setgroups(0, nullptr) != 0 || setresgid(nogroup, nogroup, nogroup) != 0 ||
        setresuid(nobody, nobody, nobody) != 0)
        _exit(126);
}

// A process started as nobody, with its standard input and error on pipes.
struct started {
    pid_t pid = -1;
    int input = -1;
    int errors = -1;
};

started start_as_nobody(const std::vector<std::string> &argv, const std::vector<std::string> &env = {})
{
    int in[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        abort();
    started s;
    s.pid = fork();
    if (s.pid == 0) {
        dup2(in[0], 0);
        dup2(err[1], 2);
        become_nobody();
        exec_child(argv, env);
    }
    close(in[0]);
    close(err[1]);
    s.input = in[1];
    s.errors = err[0];
    return s;
}

// Whether another process of the same user can open the memory of `pid`:
// 0 when it can, the error otherwise.
int open_memory_as_nobody(pid_t pid)
{
    const pid_t reader = fork();
    if (reader == 0) {
        become_nobody();
        const std::string path = "/proc/" + std::to_string(pid) + "/mem";
        const int fd = open(path.c_str(), O_RDONLY);
        _exit(fd >= 0 ? 0 : errno);
    }
    return WEXITSTATUS(wait_end(reader));
}

void stop(started &s)
{
    kill(s.pid, SIGKILL);
    wait_end(s.pid);
    close(s.input);
    close(s.errors);
}

// Whether nobody can run the binary at all: a build folder may be closed to
// other users.
bool nobody_can_run(const std::string &path)
{
    const pid_t child = fork();
    if (child == 0) {
        become_nobody();
        _exit(access(path.c_str(), X_OK) == 0 ? 0 : 1);
    }
    const int status = wait_end(child);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Dumpable, NoOtherProcessOfTheUserReadsTheRunWhileItHashes)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run both sides as another user";
    if (!nobody_can_run(command().front()) || !nobody_can_run(binary))
        GTEST_SKIP() << "the build folder is closed to other users, so another user cannot run the binary";

    // A process of the same user that is dumpable, as any other is, once it
    // has started its program.
    started control = start_as_nobody({"/bin/sh", "-c", "echo started >&2; exec /bin/cat"});
    screen started_line;
    ASSERT_TRUE(read_until(control.errors, "started", started_line));
    EXPECT_EQ(open_memory_as_nobody(control.pid), 0) << "the reader cannot read even an ordinary process";
    stop(control);

    std::vector<std::string> env = failing_crypt("hold");
    started hashing = start_as_nobody(command(), env);
    send(hashing.input, "passphrase\n");
    screen errors;
    ASSERT_TRUE(read_until(hashing.errors, "holding\n", errors)) << errors.text;
    const int error = open_memory_as_nobody(hashing.pid);
    EXPECT_TRUE(error == EACCES || error == EPERM) << "the reader opened the run's memory (" << error << ")";
    stop(hashing);
}

} // namespace
