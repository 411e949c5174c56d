// SPDX-License-Identifier: MIT
#include "child.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sstream>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "waits.h"

namespace harness {

namespace {

// Prepares how a child process starts, then follows it from the parent through waitpid and /proc
// until it ends. In a forked child, reset_child must run before exec_child, which never returns.
// The parent signals it, reaps it with wait_end and turns the resulting status into words with
// how_it_ended. The queries on process state share one parser for stat files, and the waits built
// on them poll through wait_for. Nothing is cached between calls, so each answer is a snapshot
// that may be stale once returned.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> result;
    // Taken by reference: the pointers lead into the caller's strings, which must outlive the
    // result and stay unchanged. execve finds the end of the array by the null added last.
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
    // Appended without merging, so a name already in the environment is then listed twice.
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

} // namespace

const char *const binary = HASHPASS_BINARY;

const char *const skipped_for_emulation = "skipped under emulation: ";

#ifdef HASHPASS_LAUNCHER
const bool emulated = true;
#else
const bool emulated = false;
#endif

std::vector<std::string> command(const std::vector<std::string> &args) { return command_of(binary, args); }

std::vector<std::string> command_of(const std::string &copy, const std::vector<std::string> &args)
{
    std::vector<std::string> argv;
#ifdef HASHPASS_LAUNCHER
    // Split at whitespace alone; quotes in the launcher have no effect, so none of its words can
    // hold a blank.
    std::istringstream launcher(HASHPASS_LAUNCHER);
    for (std::string word; launcher >> word;)
        argv.push_back(word);
#endif
    argv.push_back(copy);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string quoted(const std::string &word)
{
    std::string q(1, '\'');
    for (char c : word) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new quote opened: it's becomes 'it'\''s'. An empty word still gives '',
        // which keeps its place as an argument.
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

// A child starts with default signal handling and nothing blocked, whatever
// the test runner set for itself, and writes no core files unless asked to.
void reset_child(bool core_files)
{
    // Dispositions go first and the mask after: a signal that was pending while blocked then meets
    // its default action, not a handler inherited from the test. The calls for SIGKILL and SIGSTOP
    // fail, which changes nothing.
    for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    rlimit core{0, 0};
    if (core_files)
        core = {RLIM_INFINITY, RLIM_INFINITY};
    // Sets the soft and the hard limit together, so with zero an unprivileged program cannot raise
    // its limit again.
    setrlimit(RLIMIT_CORE, &core);
}

void exec_child(std::vector<std::string> argv, const std::vector<std::string> &env)
{
    auto envs = environment_with(env);
    auto args = pointers(argv);
    auto envp = pointers(envs);
    // No search of PATH is made, so argv needs a first word that is a path.
    execve(args[0], args.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and the stdio buffers copied
    // from the parent, which exit would run and flush a second time.
    _exit(127);
}

int signal_child(pid_t pid, int sig)
{
    if (pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    return kill(pid, sig);
}

int signal_group(pid_t pid, int sig) { return pid > 0 ? kill(-pid, sig) : signal_child(pid, sig); }

int wait_end(pid_t pid, int timeout_ms)
{
    if (pid <= 0)
        return -1;
    const long deadline = now_ms() + scaled(timeout_ms);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (now_ms() > deadline) {
            // Until it is reaped the child keeps its pid, even if it ended since the last poll, so
            // the signal cannot hit a stranger. The waitpid after it blocks until the child is
            // gone, and the status it gives is dropped.
            signal_child(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(2000);
    }
    return status;
}

std::vector<int> real_time_signals()
{
    std::vector<int> signals;
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        signals.push_back(sig);
    return signals;
}

std::string signal_name(int sig)
{
    if (sig >= SIGRTMIN && sig <= SIGRTMAX)
        return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
    const char *abbreviation = sigabbrev_np(sig);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(sig);
}

std::string how_it_ended(int wait_status)
{
    // The -1 is wait_end's mark and no real status, so it is sorted out before the macros decode
    // any bits.
    if (wait_status == -1)
        return "did not end in time";
    if (WIFEXITED(wait_status))
        return "exited " + std::to_string(WEXITSTATUS(wait_status));
    // On Linux the low seven bits hold the signal and the next one the core flag: 139 is 128 + 11,
    // "killed by SIGSEGV, core dumped".
    if (WIFSIGNALED(wait_status))
        return "killed by " + signal_name(WTERMSIG(wait_status)) + (WCOREDUMP(wait_status) ? ", core dumped" : "");
    if (WIFSTOPPED(wait_status))
        return "stopped by " + signal_name(WSTOPSIG(wait_status));
    return "wait status " + std::to_string(wait_status);
}

namespace {

// The fields of a /proc/PID/stat file after the process's name, which is in
// parentheses and may hold anything, starting with the blank before the
// state; empty when the file cannot be read.
std::string fields_after_the_name(const std::string &stat_file)
{
    FILE *f = fopen(stat_file.c_str(), "re");
    if (f == nullptr)
        return "";
    char line[512] = {};
    const bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    // The last parenthesis, since the name may hold some itself: "42 (a) b) S 1 42" gives " S 1
    // 42".
    const char *end = got ? strrchr(line, ')') : nullptr;
    return end != nullptr ? std::string(end + 1) : "";
}

} // namespace

namespace {

// Every process's state, parent and group, from its stat file in /proc.
struct process_fields {
    pid_t pid;
    char state;
    pid_t parent;
    pid_t group;
};

std::vector<process_fields> every_process()
{
    std::vector<process_fields> processes;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return processes;
    for (dirent *entry = readdir(proc); entry != nullptr; entry = readdir(proc)) {
        // atoi makes 0 of names such as "self" or "..", which drops the entries that are no
        // process.
        process_fields p{static_cast<pid_t>(atoi(entry->d_name)), '?', 0, 0};
        if (p.pid <= 0)
            continue;
        const std::string fields = fields_after_the_name("/proc/" + std::to_string(p.pid) + "/stat");
        // A process that ended since readdir leaves no fields to parse and is passed over.
        if (sscanf(fields.c_str(), " %c %d %d", &p.state, &p.parent, &p.group) == 3)
            processes.push_back(p);
    }
    closedir(proc);
    return processes;
}

} // namespace

std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> children;
    for (const process_fields &p : every_process()) {
        if (p.parent == parent)
            children.push_back(p.pid);
    }
    return children;
}

char state_in(const std::string &stat_file)
{
    const std::string fields = fields_after_the_name(stat_file);
    return fields.size() > 1 && fields[0] == ' ' ? fields[1] : '?';
}

bool wait_until_stopped(pid_t pid, int timeout_ms)
{
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    return wait_for([&stat] { return state_in(stat) == 'T'; }, timeout_ms);
}

std::string states_in_group(pid_t group)
{
    std::string states;
    for (const process_fields &p : every_process()) {
        if (p.group == group)
            states.push_back(p.state);
    }
    return states;
}

bool wait_until_signals_taken(pid_t pid, int timeout_ms)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    auto nothing_pending = [&proc] {
        FILE *f = fopen((proc + "/status").c_str(), "re");
        if (f == nullptr)
            return false;
        int zeros = 0;
        char line[256];
        while (fgets(line, sizeof line, f) != nullptr) {
            unsigned long long mask = 1;
            // One mask is for the thread and one for the whole process; both must be zero, hence
            // the count of two.
            if ((sscanf(line, "SigPnd: %llx", &mask) == 1 || sscanf(line, "ShdPnd: %llx", &mask) == 1) && mask == 0)
                ++zeros;
        }
        fclose(f);
        return zeros == 2;
    };
    // Pending signals are looked at before the state. The other way round, a signal taken between
    // the two looks would leave an old 'S' beside an empty mask while its handler still ran.
    return wait_for([&] { return nothing_pending() && state_in(proc + "/stat") == 'S'; }, timeout_ms);
}

std::optional<std::vector<int>> timer_signals(pid_t pid)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/timers").c_str(), "re");
    if (f == nullptr)
        return std::nullopt;
    std::vector<int> signals;
    char line[256];
    bool read_all = true;
    for (;;) {
        // fgets returns null at the end of the file and on an error alike; only errno, cleared
        // before each read, tells them apart. A failed read gives nullopt, while an empty list
        // means the process has no timers.
        errno = 0;
        if (fgets(line, sizeof line, f) == nullptr) {
            read_all = errno == 0;
            break;
        }
        int sig = 0;
        if (sscanf(line, "signal: %d/", &sig) == 1)
            signals.push_back(sig);
    }
    fclose(f);
    if (!read_all)
        return std::nullopt;
    return signals;
}

} // namespace harness
