// SPDX-License-Identifier: MIT
#include "injected_signal.h"

#include <link.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "harness.h"

namespace harness {

namespace {

const char *const strace = "/usr/bin/strace";

// strace, with what the traced run needs: LeakSanitizer stops a sanitized
// program that runs under ptrace, so its leak check is left to the untraced
// runs.
std::vector<std::string> tracer()
{
#ifdef HASHPASS_SANITIZED
    const char *options = getenv("ASAN_OPTIONS");
    return {"/usr/bin/env", std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") + ":detect_leaks=0",
            strace};
#else
    return {strace};
#endif
}

} // namespace

std::string why_no_tracing()
{
    if (emulated)
        return std::string(skipped_for_emulation) + "strace traces the emulator, not the program it runs";
    if (access(strace, X_OK) != 0)
        return std::string(strace) + " is not installed (Debian package strace)";
    const run_result probe = run_program({strace, "-o", "/dev/null", "/bin/true"}, "");
    if (probe.exit_code() != 0)
        return "strace cannot trace here: " + probe.err;
    return "";
}

namespace {

std::vector<system_call> trace_the_calls(const std::vector<std::string> &argv, const std::string &typed,
                                         const termios *attrs, bool output_to_pipe);

// Everything that decides which calls a traced run makes, but for what is
// asked: the binary's contents; the file of every library this process has
// loaded (the C library, the crypt library and the loader among them), and
// of strace, each by its identity, which a package upgrade changes; the
// kernel's release; and the environment, where a preloaded library would
// add calls of its own.
std::string what_the_calls_depend_on()
{
    std::ifstream built(binary, std::ios::binary);
    std::string key((std::istreambuf_iterator<char>(built)), std::istreambuf_iterator<char>());
    if (key.empty())
        return "";
    std::vector<std::string> files = {strace};
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *found) {
            if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/')
                static_cast<std::vector<std::string> *>(found)->push_back(info->dlpi_name);
            return 0;
        },
        &files);
    for (const std::string &file : files) {
        struct stat st {};
        if (stat(file.c_str(), &st) != 0)
            return "";
        key += "|" + file + " " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
               std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
               std::to_string(st.st_ctim.tv_nsec);
    }
    utsname kernel{};
    (void)uname(&kernel);
    key += std::string("|") + kernel.release;
    for (char **variable = environ; *variable != nullptr; ++variable)
        key += std::string("|") + *variable;
    return key;
}

// Where the calls of one traced run are kept for the next test process that
// asks the same: every process of a table lists the same calls, and tracing
// a run for each is slow on a slow machine. Keyed on what the calls depend
// on and on what is asked; empty when there is nothing to key on.
std::string kept_calls(const std::vector<std::string> &argv, const std::string &typed, const termios *attrs,
                       bool output_to_pipe = false)
{
    std::string key = what_the_calls_depend_on();
    if (key.empty())
        return "";
    key += "|" + typed + (output_to_pipe ? "|output to a pipe" : "");
    for (const std::string &word : argv)
        key += "|" + word;
    const termios used = attrs != nullptr ? *attrs : fresh_attributes();
    key.append(reinterpret_cast<const char *>(&used), sizeof used);
    return std::string(HASHPASS_TEST_TEMP) + "/calls-" + std::to_string(std::hash<std::string>{}(key));
}

// What a call is, from what strace shows of it even when it cannot read the
// run's memory: an ioctl by its request, a call whose first argument is a
// constant (SIG_BLOCK, SIGTERM) by that, any other by its name alone.
// A symbolic constant as strace shows one: SIG_BLOCK, TCSETS, SIGRT_2.
bool is_constant(const std::string &word)
{
    return !word.empty() && word[0] >= 'A' && word[0] <= 'Z' &&
           word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789") == std::string::npos;
}

std::string kind_of(const system_call &call)
{
    const size_t open = call.line.find('(');
    const std::string arguments = open == std::string::npos ? "" : call.line.substr(open + 1);
    const std::string first = arguments.substr(0, arguments.find_first_of(",)"));
    if (call.name == "ioctl") {
        // A request strace cannot tell from another shows both: "SNDCTL_TMR_START or TCSETS".
        const size_t from = arguments.find(", ");
        std::string request = from == std::string::npos
                                  ? ""
                                  : arguments.substr(from + 2, arguments.find_first_of(",)", from + 2) - from - 2);
        request = request.substr(request.rfind(' ') == std::string::npos ? 0 : request.rfind(' ') + 1);
        if (is_constant(request))
            return call.name + "_" + request;
    }
    if (is_constant(first))
        return call.name + "_" + first;
    return call.name;
}

// Each call's place among those found together, counted by kind.
void name_the_places(std::vector<system_call> &calls)
{
    std::map<std::string, int> counted;
    for (system_call &call : calls) {
        const std::string kind = kind_of(call);
        call.place = kind + "_" + std::to_string(++counted[kind]);
    }
}

// The calls kept in a file that kept_calls names, or none.
std::vector<system_call> read_kept(const std::string &kept)
{
    std::vector<system_call> calls;
    std::ifstream in(kept);
    for (system_call call; in >> call.name >> call.ordinal && std::getline(in >> std::ws, call.line);)
        calls.push_back(call);
    return calls;
}

// Written whole, then renamed: a process reading beside it sees all or nothing.
void keep(const std::string &kept, const std::vector<system_call> &calls)
{
    if (kept.empty() || calls.empty())
        return;
    const std::string writing = kept + "." + std::to_string(getpid());
    {
        std::ofstream out(writing);
        for (const system_call &call : calls)
            out << call.name << ' ' << call.ordinal << ' ' << call.line << '\n';
    }
    (void)rename(writing.c_str(), kept.c_str());
    (void)unlink(writing.c_str());
}

} // namespace

bool waits_for_input(const system_call &call)
{
    return call.name == "read" && call.line.find(", 0)") == std::string::npos;
}

std::vector<system_call> calls_while_guarded(const std::vector<std::string> &argv, const std::string &typed,
                                             const termios *attrs, bool output_to_pipe)
{
    const std::string kept = kept_calls(argv, typed, attrs, output_to_pipe);
    std::vector<system_call> calls = read_kept(kept);
    if (calls.empty()) {
        calls = trace_the_calls(argv, typed, attrs, output_to_pipe);
        keep(kept, calls);
    }
    name_the_places(calls);
    return calls;
}

namespace {

// The write of the prompt, told by its descriptor and length alone: strace
// shows its text only where it may read the run's memory, as root; for an
// ordinary user the run is not dumpable, and strace shows its address.
bool writes_the_prompt(const std::string &line)
{
    const std::string length = std::to_string(strlen(prompt));
    const size_t result = line.rfind(" = ");
    if (line.rfind("write(1, ", 0) != 0 || result == std::string::npos || line.substr(result + 3) != length)
        return false;
    // The call, without the blanks that align its result.
    const std::string call = line.substr(0, line.find_last_not_of(' ', result) + 1);
    const std::string end = ", " + length + ")";
    return call.size() >= end.size() && call.compare(call.size() - end.size(), end.size(), end) == 0;
}

// Every call in a trace that strace wrote, counted by name as strace counts
// them for its injections.
std::vector<system_call> read_trace(const std::string &trace)
{
    std::ifstream in(trace);
    std::map<std::string, int> counted;
    std::vector<system_call> all;
    for (std::string line; std::getline(in, line);) {
        const size_t paren = line.find('(');
        if (paren == std::string::npos || line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0)
            continue;
        const std::string name = line.substr(0, paren);
        all.push_back({name, ++counted[name], line, ""});
    }
    return all;
}

std::vector<system_call> trace_the_calls(const std::vector<std::string> &argv, const std::string &typed,
                                         const termios *attrs, bool output_to_pipe)
{
    temp_folder folder;
    const std::string trace = folder.file("trace");
    std::vector<std::string> traced = tracer();
    traced.insert(traced.end(), {"-qq", "-o", trace});
    traced.insert(traced.end(), argv.begin(), argv.end());
    terminal_options options;
    options.output_to_pipe = output_to_pipe;
    terminal_run run = start_on_terminal(traced, attrs != nullptr ? *attrs : fresh_attributes(), options);
    send(run.master, typed);
    read_to_end(run.master, run.seen);
    // Run to its end, with a hash or without one (a line too long has none).
    const int status = run.wait();
    if (status == -1 || !WIFEXITED(status))
        return {};

    const std::vector<system_call> all = read_trace(trace);
    bool prompted = false;
    size_t first = 0;
    size_t last = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const system_call &call = all[i];
        if (call.name == "write" && writes_the_prompt(call.line)) {
            prompted = true;
            continue;
        }
        if (!prompted)
            continue;
        if (call.name == "write")
            break;
        if (call.name == "rt_sigprocmask") {
            if (first == 0)
                first = i + 1;
            last = i + 1;
        }
    }
    if (first == 0)
        return {};
    return std::vector<system_call>(all.begin() + static_cast<long>(first - 1), all.begin() + static_cast<long>(last));
}

} // namespace

namespace {

// A run stopped by SIGTSTP at `wait`, traced to its end: it is brought back
// with `fg` and given its line. Its calls from the stop's delivery to its
// next wait, or none when it did not go so.
std::vector<system_call> trace_a_stop(const std::vector<std::string> &argv, const system_call &wait)
{
    temp_folder folder;
    const std::string trace = folder.file("trace");
    std::vector<std::string> traced = tracer();
    // -q, not -qq: the run's end shows in the trace, as the trace's last line.
    traced.insert(traced.end(),
                  {"-D", "-q", "-o", trace, "-e",
                   "inject=read:signal=" + std::to_string(SIGTSTP) + ":when=" + std::to_string(wait.ordinal)});
    traced.insert(traced.end(), argv.begin(), argv.end());
    {
        job_run job = start_as_job(traced);
        if (job.pid <= 0 || next_event(job) != "stopped " + std::to_string(SIGTSTP))
            return {};
        job_command(job, "fg");
        if (next_event(job) != "continued" || !wait_for_echo(job.master, false))
            return {};
        send(job.master, "line\n");
        if (next_event(job) != "exited 0")
            return {};
    }
    // strace runs detached, and writes the end of the trace as it ends itself.
    const bool ended = wait_for([&] {
        std::ifstream in(trace);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all.find("+++ exited") != std::string::npos;
    });
    if (!ended)
        return {};
    const std::vector<system_call> all = read_trace(trace);
    std::vector<system_call> stop;
    bool stopped = false;
    for (const system_call &call : all) {
        if (stopped && waits_for_input(call))
            break;
        if (stopped && call.name != "rt_sigreturn")
            stop.push_back(call);
        stopped = stopped || (call.name == "read" && call.ordinal == wait.ordinal);
    }
    return stop;
}

} // namespace

std::vector<system_call> calls_while_a_stop_acts(const std::vector<std::string> &argv, system_call &stopped_at)
{
    stopped_at = {};
    for (const system_call &call : calls_while_guarded(argv, "line\n")) {
        if (waits_for_input(call)) {
            stopped_at = call;
            break;
        }
    }
    if (stopped_at.ordinal == 0)
        return {};
    const std::string kept = kept_calls(argv, "a stop at " + std::to_string(stopped_at.ordinal), nullptr);
    std::vector<system_call> calls = read_kept(kept);
    if (calls.empty()) {
        calls = trace_a_stop(argv, stopped_at);
        keep(kept, calls);
    }
    name_the_places(calls);
    return calls;
}

std::vector<system_call> calls_on_a_pipe(const std::vector<std::string> &argv, const std::string &input)
{
    temp_folder folder;
    const std::string trace = folder.file("trace");
    std::vector<std::string> traced = tracer();
    traced.insert(traced.end(), {"-qq", "-o", trace});
    traced.insert(traced.end(), argv.begin(), argv.end());
    if (run_program(traced, input).exit_code() < 0)
        return {};
    std::vector<system_call> calls = read_trace(trace);
    name_the_places(calls);
    return calls;
}

std::vector<std::string> traced_into(const std::string &trace, const std::vector<std::string> &argv)
{
    // -D and -q, as for a stop's trace: the run stays its starter's child,
    // and its end shows in the trace, as the trace's last line.
    std::vector<std::string> traced = tracer();
    traced.insert(traced.end(), {"-D", "-q", "-o", trace});
    traced.insert(traced.end(), argv.begin(), argv.end());
    return traced;
}

std::vector<system_call> calls_in(const std::string &trace)
{
    // strace runs detached, and writes the end of the trace as it ends itself.
    const bool ended = wait_for([&] {
        std::ifstream in(trace);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all.find("+++ exited") != std::string::npos || all.find("+++ killed") != std::string::npos;
    });
    if (!ended)
        return {};
    std::vector<system_call> calls = read_trace(trace);
    name_the_places(calls);
    return calls;
}

std::vector<std::string> with_error_at(const system_call &call, const std::string &error,
                                       const std::vector<std::string> &argv)
{
    std::vector<std::string> traced = tracer();
    traced.insert(traced.end(), {"-qq", "-o", "/dev/null", "-e",
                                 "inject=" + call.name + ":error=" + error + ":when=" + std::to_string(call.ordinal)});
    traced.insert(traced.end(), argv.begin(), argv.end());
    return traced;
}

std::vector<std::string> with_signal_at(const system_call &call, int sig, const std::vector<std::string> &argv)
{
    return with_signals_at({{call, sig}}, argv);
}

std::vector<std::string> with_signal_at_both(const system_call &first, const system_call &second, int sig,
                                             const std::vector<std::string> &argv)
{
    // One injection, at the first call and then every so many calls, as far as the second.
    const std::string step = std::to_string(second.ordinal - first.ordinal);
    std::vector<std::string> traced = tracer();
    traced.insert(traced.end(),
                  {"-D", "-qq", "-o", "/dev/null", "-e",
                   "inject=" + first.name + ":signal=" + std::to_string(sig) +
                       ":when=" + std::to_string(first.ordinal) + ".." + std::to_string(second.ordinal) + "+" + step});
    traced.insert(traced.end(), argv.begin(), argv.end());
    return traced;
}

std::vector<std::string> with_signals_at(const std::vector<std::pair<system_call, int>> &landings,
                                         const std::vector<std::string> &argv)
{
    return with_errors_and_signals_at({}, landings, argv);
}

std::vector<std::string> with_errors_and_signals_at(const std::vector<std::pair<system_call, std::string>> &failures,
                                                    const std::vector<std::pair<system_call, int>> &landings,
                                                    const std::vector<std::string> &argv)
{
    // -D: strace runs as a detached grandchild, so the run stays the child
    // of whoever started it, and its stops and its end are theirs to see.
    std::vector<std::string> traced = tracer();
    traced.insert(traced.end(), {"-D", "-qq", "-o", "/dev/null"});
    for (const auto &[call, error] : failures) {
        traced.insert(traced.end(),
                      {"-e", "inject=" + call.name + ":error=" + error + ":when=" + std::to_string(call.ordinal)});
    }
    for (const auto &[call, sig] : landings) {
        traced.insert(traced.end(), {"-e", "inject=" + call.name + ":signal=" + std::to_string(sig) +
                                               ":when=" + std::to_string(call.ordinal)});
    }
    traced.insert(traced.end(), argv.begin(), argv.end());
    return traced;
}

} // namespace harness
