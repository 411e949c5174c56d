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
#include <sys/prctl.h>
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

// Whether a crash of an ordinary process writes a core file into the folder
// here, so that finding none from the run means something. The folder is
// left empty.
bool cores_written_in(const temp_folder &dir)
{
    run_options options;
    options.directory = dir.path;
    options.core_files = true;
    const run_result control = run_program({"/bin/sh", "-c", "kill -SEGV $$"}, "", options);
    const bool written = WIFSIGNALED(control.wait_status) && WCOREDUMP(control.wait_status);
    const bool seen = !files_in(dir.path).empty();
    for (const std::string &name : files_in(dir.path))
        unlink(dir.file(name).c_str());
    return written && seen;
}

const char *const no_cores_here = "this system writes no core file into the working folder (see core_pattern)";
const char *const qemu_writes_cores =
    "qemu-user writes the emulated program's core file itself, and does not honour PR_SET_DUMPABLE; the "
    "kernel of the real processor writes none";

TEST(Dumpable, ACrashWhileHashingWritesNoCoreFile)
{
#ifdef HASHPASS_SANITIZED
    GTEST_SKIP() << "the sanitizers handle a crash themselves";
#endif
    SKIP_UNDER_EMULATION(qemu_writes_cores);
    const temp_folder dir;
    if (!cores_written_in(dir))
        GTEST_SKIP() << no_cores_here;

    const std::string secret = distinctive(40, 7);
    run_options options;
    options.directory = dir.path;
    options.core_files = true;
    options.env = failing_crypt("crash");
    const run_result r = run(secret + "\n", options);
    EXPECT_EQ(how_it_ended(r.wait_status), "killed by SIGSEGV");
    EXPECT_FALSE(WCOREDUMP(r.wait_status)) << "the crash dumped core";
    EXPECT_EQ(files_in(dir.path), std::vector<std::string>{});
}

// The quit key's default action is a core dump, and it comes while the
// passphrase is being typed: part of it may be in memory already.
TEST(Dumpable, TheQuitKeyAtThePromptWritesNoCoreFile)
{
    SKIP_UNDER_EMULATION(qemu_writes_cores);
    const temp_folder dir;
    if (!cores_written_in(dir))
        GTEST_SKIP() << no_cores_here;

    terminal_options options;
    options.directory = dir.path;
    options.core_files = true;
    terminal_run run = start_at_prompt(command(), fresh_attributes(), options);
    ASSERT_TRUE(run.ready) << run.seen.text;
    send(run.master, "\x1c");
    const int status = run.wait();
    EXPECT_EQ(how_it_ended(status), "killed by SIGQUIT");
    EXPECT_FALSE(WCOREDUMP(status)) << "the quit key dumped core";
    EXPECT_EQ(files_in(dir.path), std::vector<std::string>{});
}

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

void become_nobody()
{
    if (setgroups(0, nullptr) != 0 || setresgid(nogroup, nogroup, nogroup) != 0 ||
        setresuid(nobody, nobody, nobody) != 0)
        _exit(126);
}

// A process started as nobody, with its standard input and error on pipes,
// owned by the test: it is killed and reaped when the test is done with it,
// and dies with the test's process, however that ends.
struct started {
    pid_t pid = -1;
    int input = -1;
    int errors = -1;

    started(const std::vector<std::string> &argv, const std::vector<std::string> &env = {})
    {
        int in[2];
        int err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            abort();
        const pid_t parent = getpid();
        pid = fork();
        if (pid < 0)
            abort();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(err[1], 2);
            become_nobody();
            // Set after the change of user, which clears it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(126);
            exec_child(argv, env);
        }
        close(in[0]);
        close(err[1]);
        input = in[1];
        errors = err[0];
    }
    started(const started &) = delete;
    started &operator=(const started &) = delete;
    ~started()
    {
        signal_child(pid, SIGKILL);
        wait_end(pid);
        close(input);
        close(errors);
    }
};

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

// Whether nobody can run a program there: /tmp may be mounted noexec.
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
    // Nobody runs the binary and loads the stand-in for libcrypt: copies of
    // them, since the build tree may be closed to other users.
    const reachable_folder reachable;
    const std::string copy = reachable.copy(binary);
    const std::vector<std::string> hashpass = command_of(copy);
    const std::vector<std::string> holding = failing_crypt("hold", reachable.copy(FAILING_CRYPT));
    for (const std::string &program : {hashpass.front(), copy})
        ASSERT_TRUE(nobody_can_run(program)) << "nobody cannot run " << program;

    // A process of the same user that is dumpable, as any other is, once it
    // has started its program.
    {
        const started control({"/bin/sh", "-c", "echo started >&2; exec /bin/cat"});
        screen started_line;
        ASSERT_TRUE(read_until(control.errors, "started", started_line));
        EXPECT_EQ(open_memory_as_nobody(control.pid), 0) << "the reader cannot read even an ordinary process";
    }

    const started hashing(hashpass, holding);
    send(hashing.input, "passphrase\n");
    screen errors;
    ASSERT_TRUE(read_until(hashing.errors, "holding\n", errors)) << errors.text;
    const int error = open_memory_as_nobody(hashing.pid);
    EXPECT_TRUE(error == EACCES || error == EPERM) << "the reader opened the run's memory (" << error << ")";
}

} // namespace
