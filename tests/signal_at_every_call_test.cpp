// SPDX-License-Identifier: MIT
// A signal landed at every system call the entry makes while its handlers are
// in place, on every run: an ending one, a stopping one the handler sees and
// one it cannot see, each continued as `fg` does, a bare continue, and a
// fault's signal. The run holds the signals it handles back but around its
// read of the terminal, so those land there, wherever they were sent (or, for
// the stops that its job control sends, at the call the kernel checks them
// for); SIGSTOP, which
// nothing holds back, and SIGSEGV, which the run never holds back (a fault
// cannot wait), land at the call itself. Each row checks what holds whatever
// the timing: echo is on whenever the run is stopped or has ended, the
// terminal ends as the user left it, nothing typed is left for the next
// reader, a continued run hashes the line it was given, and an ending signal
// or a fault ends it by that signal.
#include <gtest/gtest.h>

#include <signal.h>

#include "harness.h"

using namespace harness;

namespace {

// What was typed at the terminal before the run started.
enum class typed { nothing, half, line };
const char *const half_line = "partialSECRET";
const char *const line_ahead = "typed ahead\n";
const char *const typed_after = "typed after fg";

struct landing {
    system_call call;
    int signal = 0;
    typed before = typed::nothing;
    bool line_read = false; // the line is read whatever the signal: a signal held back comes after
};

// strace's count of the call is what it injects at; the failing row says it
// too, with the traced line (see the test's trace).
void PrintTo(const landing &l, std::ostream *os)
{
    *os << sigabbrev_np(l.signal) << " at " << l.call.place << " (" << l.call.name << " " << l.call.ordinal << ")";
}

std::string row_name(const testing::TestParamInfo<landing> &info)
{
    const landing &l = info.param;
    static const char *const typings[] = {"Nothing", "Half", "Line"};
    std::string name = l.call.place + "_" + sigabbrev_np(l.signal) + "_" + typings[static_cast<int>(l.before)];
    for (char &c : name)
        c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// Every call of the traced run, each with the signals below, with nothing,
// half a line and a whole line typed ahead for calls up to the read of the
// line; after it, the line has necessarily been typed. Of the run
// of rt_sigaction calls that puts the handler on each guarded signal in turn,
// or takes it off, only the first and the last: all of them happen with the
// guarded signals held back, so a signal landed at any of them waits for the
// same unblock.
std::vector<landing> landings()
{
    std::vector<landing> rows;
    if (!why_no_tracing().empty())
        return rows;
    const std::vector<system_call> calls = calls_while_guarded(command(), line_ahead);
    // A fault, which the run takes at once, lands from the take that
    // switches echo off (the first TCSETS) to the last call before the
    // handlers are taken off (the last run of rt_sigaction calls): where the
    // run holds the terminal, or has given it back with its line read.
    size_t held_from = 0;
    while (held_from < calls.size() && calls[held_from].place != "ioctl_TCSETS_1")
        ++held_from;
    size_t held_to = calls.size();
    while (held_to > held_from && calls[held_to - 1].name != "rt_sigaction")
        --held_to;
    while (held_to > held_from && calls[held_to - 1].name == "rt_sigaction")
        --held_to;
    bool line_read = false;
    for (size_t i = 0; i < calls.size(); ++i) {
        const system_call &call = calls[i];
        const bool in_a_loop = call.name == "rt_sigaction";
        const bool same_as_before = in_a_loop && i > 0 && calls[i - 1].name == call.name;
        const bool same_as_after = in_a_loop && i + 1 < calls.size() && calls[i + 1].name == call.name;
        const bool waits_for_the_line = waits_for_input(call);
        if (!(same_as_before && same_as_after)) {
            std::vector<int> signals = {SIGTERM, SIGTSTP, SIGSTOP, SIGCONT, SIGALRM};
            if (i >= held_from && i < held_to)
                signals.push_back(SIGSEGV);
            for (int sig : signals) {
                if (line_read) {
                    rows.push_back({call, sig, typed::line, true});
                    continue;
                }
                for (typed t : {typed::nothing, typed::half, typed::line}) {
                    // A signal held back comes as the read lets it in, before
                    // the read, or with the read that returns the line: it
                    // acts first, and a stop or an end discards the line with
                    // the rest of what was typed. SIGSTOP, which acts at once,
                    // and a continue discard nothing.
                    const bool kept = t == typed::line && (sig == SIGSTOP || sig == SIGCONT);
                    rows.push_back({call, sig, t, kept});
                }
            }
        }
        line_read = line_read || waits_for_the_line;
    }
    return rows;
}

class SignalAtEveryCall : public testing::TestWithParam<landing> {};

TEST_P(SignalAtEveryCall, LeavesEchoOnAndNothingTypedBehind)
{
    const landing &l = GetParam();
    SCOPED_TRACE("the signal lands at " + l.call.line);
    const termios before = fresh_attributes();
    job_options options;
    // As bash does: at every stop it puts its own mode, echo on, back.
    options.restores_at_stop = true;
    options.typed_ahead = l.before == typed::half ? half_line : l.before == typed::line ? line_ahead : "";
    job_run job = start_as_job(with_signal_at(l.call, l.signal, command()), options);
    ASSERT_GT(job.pid, 0);
    job.held = keep_other_side_open(job.master);

    // The line the run hashes, if it goes on, and whether the test must type
    // it after the signal.
    const bool stops = l.signal == SIGTSTP || l.signal == SIGSTOP;
    std::string passphrase = "typed ahead";
    bool type_after = false;
    if (!l.line_read) {
        // A stop the run acts on, or an end, discards the half line; SIGSTOP
        // and a continue leave it in the terminal.
        type_after = true;
        passphrase = (l.signal == SIGSTOP || l.signal == SIGCONT) && l.before == typed::half
                         ? half_line + std::string(typed_after)
                         : typed_after;
    }

    if (l.signal == SIGTERM || l.signal == SIGSEGV || l.signal == SIGALRM) {
        ASSERT_EQ(next_event(job), "killed " + std::to_string(l.signal)) << job.seen.text;
        EXPECT_TRUE(same_attributes(attributes(job.master), before)) << "ended with echo off";
        EXPECT_EQ(pending_input(job.master, job.held), "") << "the next reader gets what was typed";
        return;
    }
    if (stops) {
        ASSERT_EQ(next_event(job), "stopped " + std::to_string(l.signal)) << job.seen.text;
        // Echo is on at every stop: the handler's doing, or for SIGSTOP,
        // which no handler sees, the shell's.
        EXPECT_TRUE(same_attributes(attributes(job.master), before)) << "stopped with echo off";
        if (l.signal == SIGTSTP && !l.line_read) {
            EXPECT_EQ(pending_input(job.master, job.held), "") << "the shell gets what was typed";
        }
        job_command(job, "fg");
        ASSERT_EQ(next_event(job), "continued");
    }
    if (type_after) {
        ASSERT_TRUE(wait_for_echo(job.master, false)) << "goes on reading with echo on";
        send(job.master, std::string(typed_after) + "\n");
    }
    ASSERT_EQ(next_event(job), "exited 0") << job.seen.text;
    read_result_line(job.master, job.seen);
    EXPECT_TRUE(verifies(passphrase, printed_hash(job.seen.text))) << job.seen.text;
    EXPECT_EQ(job.seen.text.find(typed_after), std::string::npos) << "shown: " << job.seen.text;
    EXPECT_TRUE(same_attributes(attributes(job.master), before)) << "ended with echo off";
    EXPECT_EQ(pending_input(job.master, job.held), "") << "the next reader gets what was typed";
}

INSTANTIATE_TEST_SUITE_P(Calls, SignalAtEveryCall, testing::ValuesIn(landings()), row_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SignalAtEveryCall);

TEST(SignalAtEveryCall, CanTrace)
{
    SKIP_WITHOUT_TRACING();
    EXPECT_FALSE(calls_while_guarded(command(), line_ahead).empty()) << "no calls found while guarded";
}

} // namespace
