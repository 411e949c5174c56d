// SPDX-License-Identifier: MIT
#include "injected_signal.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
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
        return "strace traces the emulator, not the program it runs";
    if (access(strace, X_OK) != 0)
        return std::string(strace) + " is not installed (Debian package strace)";
    const run_result probe = run_program({strace, "-o", "/dev/null", "/bin/true"}, "");
    if (probe.exit_code() != 0)
        return "strace cannot trace here: " + probe.err;
    return "";
}

std::vector<system_call> calls_while_guarded(const std::vector<std::string> &argv, const std::string &typed,
                                             const termios *attrs)
{
    temp_folder folder;
    const std::string trace = folder.file("trace");
    std::vector<std::string> traced = tracer();
    traced.insert(traced.end(), {"-qq", "-o", trace});
    traced.insert(traced.end(), argv.begin(), argv.end());
    terminal_run run = start_on_terminal(traced, attrs != nullptr ? *attrs : fresh_attributes());
    send(run.master, typed);
    read_to_end(run.master, run.seen);
    if (run.wait() != 0)
        return {};

    std::ifstream in(trace);
    std::map<std::string, int> counted;
    std::vector<system_call> all;
    bool prompted = false;
    size_t first = 0;
    size_t last = 0;
    for (std::string line; std::getline(in, line);) {
        const size_t paren = line.find('(');
        if (paren == std::string::npos || line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0)
            continue;
        const std::string name = line.substr(0, paren);
        all.push_back({name, ++counted[name], line});
        if (name == "write" && line.find(prompt) != std::string::npos) {
            prompted = true;
            continue;
        }
        if (!prompted)
            continue;
        if (name == "write")
            break;
        if (name == "rt_sigprocmask") {
            if (first == 0)
                first = all.size();
            last = all.size();
        }
    }
    if (first == 0)
        return {};
    return std::vector<system_call>(all.begin() + static_cast<long>(first - 1), all.begin() + static_cast<long>(last));
}

std::vector<std::string> with_signal_at(const system_call &call, int sig, const std::vector<std::string> &argv)
{
    // -D: strace runs as a detached grandchild, so the run stays the child
    // of whoever started it, and its stops and its end are theirs to see.
    std::vector<std::string> traced = tracer();
    traced.insert(traced.end(),
                  {"-D", "-qq", "-o", "/dev/null", "-e",
                   "inject=" + call.name + ":signal=" + std::to_string(sig) + ":when=" + std::to_string(call.ordinal)});
    traced.insert(traced.end(), argv.begin(), argv.end());
    return traced;
}

} // namespace harness
