// SPDX-License-Identifier: MIT
// Every signal still takes its effect, in every state the run can be in: an
// ending signal ends it by that signal and a stop stops it, and the shell
// gets its terminal back with echo on. A run that keeps the terminal safe by
// never letting a signal act would pass every test of echo; these are the
// tests that it lives.
#include <gtest/gtest.h>

#include <ctype.h>
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>

#include "harness.h"

using namespace harness;

namespace {

using harness::PrintTo;

const std::string stopped_by_terminal_input = "stopped " + std::to_string(SIGTTIN);

// A state of the run and how the test brings it there, as a user would, under
// a job-control parent that leaves the terminal as it is at a stop, as dash
// does. `stopped`: the run is stopped there, and a signal takes its effect
// once the run is continued, which is why a shell's `kill` sends a continue
// after it.
struct state_case {
    const char *name;
    bool background = false; // started with `&`
    bool stopped = true;
    void (*reach)(job_run &job) = nullptr;
};

// `bg`: the job goes on in the background and stops at its read, as the
// terminal stops any reader there. The parent may see only the stop when the
// two come close together.
void stopped_again_by_bg(job_run &job)
{
    job_command(job, "bg");
    std::string event = next_event(job);
    if (event == "continued")
        event = next_event(job);
    ASSERT_EQ(event, stopped_by_terminal_input);
}

const state_case states[] = {
    {"WaitingAtThePrompt", false, false, [](job_run &) {}},
    {"StoppedByCtrlZ", false, true,
     [](job_run &job) {
         send(job.master, "\x1a");
         ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGTSTP));
     }},
    {"StoppedBySigstop", false, true,
     [](job_run &job) {
         signal_child(job.pid, SIGSTOP);
         ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGSTOP));
     }},
    {"StoppedForInputAfterAmpersand", true, true,
     [](job_run &job) { ASSERT_EQ(next_event(job), stopped_by_terminal_input); }},
    {"StoppedForInputAfterCtrlZAndBg", false, true,
     [](job_run &job) {
         send(job.master, "\x1a");
         ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGTSTP));
         ASSERT_NO_FATAL_FAILURE(stopped_again_by_bg(job));
     }},
    // The stop no handler saw leaves the run's echo-off mode on the terminal,
    // and the shell leaves it there: the run, continued in the background,
    // still finds its own setting, and is the one to give the terminal back.
    {"StoppedForInputAfterSigstopAndBg", false, true,
     [](job_run &job) {
         signal_child(job.pid, SIGSTOP);
         ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGSTOP));
         ASSERT_NO_FATAL_FAILURE(stopped_again_by_bg(job));
     }},
};

bool stops(int sig) { return sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

// The signals that end the run, and, where it is not stopped already, those
// that stop it. A stop sent to a stopped run is undone by the continue that
// would show it.
const int ending_signals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1};
const int stopping_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

struct liveness_case {
    state_case state;
    int signal;
};

void PrintTo(const liveness_case &c, std::ostream *os) { *os << c.state.name << " " << signal_name(c.signal); }

std::vector<liveness_case> liveness_cases()
{
    std::vector<liveness_case> cases;
    for (const state_case &state : states) {
        for (int sig : ending_signals)
            cases.push_back({state, sig});
        // A real-time signal, whose number is known only at run time.
        cases.push_back({state, SIGRTMIN + 1});
        if (!state.stopped) {
            for (int sig : stopping_signals)
                cases.push_back({state, sig});
        }
    }
    return cases;
}

std::string row_name(const testing::TestParamInfo<liveness_case> &info)
{
    std::string name = std::string(info.param.state.name) + "_" + signal_name(info.param.signal);
    for (char &c : name) {
        if (c == '+')
            c = '_';
    }
    return name;
}

class Liveness : public testing::TestWithParam<liveness_case> {};

TEST_P(Liveness, TheSignalTakesItsEffectAndTheShellHasEchoOn)
{
    const liveness_case &c = GetParam();
    const termios before = fresh_attributes();
    job_options options;
    options.background = c.state.background;
    job_run job = c.state.background ? start_as_job(command(), options) : start_job_at_prompt(command(), options);
    ASSERT_GT(job.pid, 0);
    ASSERT_TRUE(c.state.background || job.ready) << job.seen.text;
    ASSERT_NO_FATAL_FAILURE(c.state.reach(job));

    signal_child(job.pid, c.signal);
    if (c.state.stopped) {
        signal_child(job.pid, SIGCONT);
        ASSERT_EQ(next_event(job), "continued");
    }
    const std::string effect = (stops(c.signal) ? "stopped " : "killed ") + std::to_string(c.signal);
    ASSERT_EQ(next_event(job), effect) << job.seen.text;
    EXPECT_TRUE(same_attributes(attributes(job.master), before)) << "the shell got the terminal with echo off";
}

INSTANTIATE_TEST_SUITE_P(States, Liveness, testing::ValuesIn(liveness_cases()), row_name);

// Inside a stop's handling: a second signal lands, by strace, at each call
// the run makes while it lets a stop act (from the stop's delivery to its
// next wait, the stop itself and the continue among them), found in a trace
// of a run that does stop. An end ends the run once it is continued, another
// stop after the continue stops it again (SIGTTOU, which the take lets in
// for its change of the terminal, and SIGTSTP, which waits for the read's
// let-in there), and a continue after the stop has acted changes nothing: the
// run goes on with echo off after `fg`. A continue that comes after the stop,
// before the run raises it, undoes it, as the kernel undoes a stop still
// pending when a continue comes, so that a shell's `fg` that lands just as the
// run is about to stop finds it reading: the run goes on, and says so with
// its prompt. One that comes with the raise itself is undone by it, as the
// kernel orders the two. A continue at a call of the handler that records the
// stop comes before the run acts on the stop: it undoes the stop there, and
// the run, which never let go of the terminal, reads on without a word. Left
// out are what the kernel itself undoes: a continue landed between the raise
// and the call that lets the stop through, or at that call, drops the stop
// pending then; a continue drops every stop pending when it comes, so a
// second stop landed before the first has taken effect never does; and the
// other signals at the handler's calls, which come with the stop, as one
// sent with it does (the run acts on both, lowest number first).
struct stop_landing {
    system_call stop; // where the first stop lands: the wait for the line
    system_call call; // where the second signal lands
    int signal;
    bool undoes_the_stop = false;
    bool before_the_run_acts = false; // at the handler's call, before the stop gives anything back
};

// By its place and signal: the traced line holds process IDs and addresses,
// and a test's name must be the same on every run.
void PrintTo(const stop_landing &l, std::ostream *os) { *os << l.call.place << " " << signal_name(l.signal); }

std::vector<stop_landing> stop_landings()
{
    std::vector<stop_landing> rows;
    if (!why_no_tracing().empty())
        return rows;
    system_call stop;
    const std::vector<system_call> calls = calls_while_a_stop_acts(command(), stop);
    // The calls of raise() itself: the C library's, from the first after the
    // run's last call before it.
    size_t raising = 0;
    while (raising < calls.size() && calls[raising].name != "tgkill")
        ++raising;
    while (raising > 0 && (calls[raising - 1].name == "gettid" || calls[raising - 1].name == "getpid"))
        --raising;
    bool continued = false;
    bool held_back = false;
    bool raised = false;
    for (size_t i = 0; i < calls.size(); ++i) {
        const system_call &call = calls[i];
        held_back = held_back || call.place == "rt_sigprocmask_SIG_BLOCK_1";
        if (!held_back) {
            rows.push_back({stop, call, SIGCONT, true, true});
            continue;
        }
        const bool lets_the_stop_through = call.place.rfind("rt_sigprocmask_SIG_UNBLOCK_", 0) == 0;
        rows.push_back({stop, call, SIGTERM});
        if (!lets_the_stop_through && !(raised && !continued))
            rows.push_back({stop, call, SIGCONT, i < raising});
        raised = raised || call.name == "tgkill";
        if (continued) {
            for (int again : {SIGTSTP, SIGTTOU})
                rows.push_back({stop, call, again});
        }
        continued = continued || lets_the_stop_through;
    }
    return rows;
}

std::string stop_row_name(const testing::TestParamInfo<stop_landing> &info)
{
    std::string name = info.param.call.place + "_" + sigabbrev_np(info.param.signal);
    for (char &c : name)
        c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

class WhileAStopActs : public testing::TestWithParam<stop_landing> {};

// The first stop, sent once the run waits in its read of the line: the same
// stop as one landed there, and strace keeps its one injection of a read for
// the second signal, which may land at a read too.
void stop_in_the_read(job_run &job)
{
    const std::string stat = "/proc/" + std::to_string(job.pid) + "/stat";
    ASSERT_TRUE(read_until(job.master, prompt, job.seen)) << job.seen.text;
    ASSERT_TRUE(wait_for_echo(job.master, false)) << "echo never went off";
    ASSERT_TRUE(wait_for([&] { return state_in(stat) == 'S'; })) << "never waited in its read";
    signal_child(job.pid, SIGTSTP);
}

TEST_P(WhileAStopActs, ASecondSignalTakesItsEffectWithEchoOn)
{
    const stop_landing &l = GetParam();
    const termios before = fresh_attributes();
    job_run job = start_as_job(with_signal_at(l.call, l.signal, command()));
    ASSERT_GT(job.pid, 0);
    ASSERT_NO_FATAL_FAILURE(stop_in_the_read(job));
    if (l.undoes_the_stop && !l.before_the_run_acts) {
        ASSERT_TRUE(read_until(job.master, prompt, job.seen)) << "stopped, or said nothing: " << job.seen.text;
    } else if (!l.undoes_the_stop) {
        ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGTSTP)) << l.call.line;
        EXPECT_TRUE(same_attributes(attributes(job.master), before)) << "stopped with echo off";
        job_command(job, "fg");
        ASSERT_EQ(next_event(job), "continued");
    }
    if (l.signal == SIGTERM) {
        ASSERT_EQ(next_event(job), "killed " + std::to_string(SIGTERM)) << l.call.line;
        EXPECT_TRUE(same_attributes(attributes(job.master), before)) << "ended with echo off";
        return;
    }
    if (stops(l.signal)) {
        ASSERT_EQ(next_event(job), "stopped " + std::to_string(l.signal)) << l.call.line;
        EXPECT_TRUE(same_attributes(attributes(job.master), before)) << "stopped again with echo off";
        job_command(job, "fg");
        ASSERT_EQ(next_event(job), "continued");
    }
    ASSERT_TRUE(wait_for_echo(job.master, false)) << "goes on reading with echo on";
    send(job.master, "typed after fg\n");
    ASSERT_EQ(next_event(job), "exited 0") << job.seen.text;
    read_result_line(job.master, job.seen);
    EXPECT_TRUE(verifies("typed after fg", printed_hash(job.seen.text))) << job.seen.text;
    if (l.before_the_run_acts) {
        EXPECT_EQ(job.seen.text.find(prompt), job.seen.text.rfind(prompt)) << "the prompt again: " << job.seen.text;
    }
    EXPECT_TRUE(same_attributes(attributes(job.master), before));
}

INSTANTIATE_TEST_SUITE_P(Calls, WhileAStopActs, testing::ValuesIn(stop_landings()), stop_row_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(WhileAStopActs);

// The stop's calls are found at all, where strace can trace.
TEST(WhileAStopActs, CanTrace)
{
    SKIP_WITHOUT_TRACING();
    system_call stop;
    EXPECT_FALSE(calls_while_a_stop_acts(command(), stop).empty()) << "no calls found while a stop acts";
}

// A second SIGTSTP, at the read of the line after `fg`: the signal that
// stopped the run is held back again once it has acted, and let in again
// around that read, where this one stops the run again, with echo on; once
// continued it hashes the line typed then. Left unblocked, or never handled
// again, it would be recorded and never acted on. The first stop lands at
// the read of the line, as in the rows above; the read after `fg` comes
// after the stop's own reads.
TEST(WhileAStopActs, ASecondStopAtTheReadOfTheLineStopsItAgain)
{
    SKIP_WITHOUT_TRACING();
    system_call stop;
    const std::vector<system_call> calls = calls_while_a_stop_acts(command(), stop);
    ASSERT_FALSE(calls.empty()) << "no calls found while a stop acts";
    system_call read = stop;
    for (const system_call &call : calls)
        read.ordinal += call.name == "read" ? 1 : 0;
    ++read.ordinal;
    const termios before = fresh_attributes();
    job_run job = start_as_job(with_signal_at_both(stop, read, SIGTSTP, command()));
    ASSERT_GT(job.pid, 0);
    ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGTSTP));
    job_command(job, "fg");
    ASSERT_EQ(next_event(job), "continued");
    ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGTSTP)) << job.seen.text;
    EXPECT_TRUE(same_attributes(attributes(job.master), before)) << "stopped again with echo off";
    job_command(job, "fg");
    ASSERT_EQ(next_event(job), "continued");
    ASSERT_TRUE(wait_for_echo(job.master, false)) << "goes on reading with echo on";
    send(job.master, "typed after fg\n");
    ASSERT_EQ(next_event(job), "exited 0") << job.seen.text;
    read_result_line(job.master, job.seen);
    EXPECT_TRUE(verifies("typed after fg", printed_hash(job.seen.text))) << job.seen.text;
    EXPECT_TRUE(same_attributes(attributes(job.master), before));
}

// A job under a real shell, stopped as a user stops it: from the run reading
// at its prompt or, started with `&`, from the shell's prompt after it. Each
// way ends once the shell knows the job is stopped: a `kill` or a `bg` for a
// job it still takes to be running would not continue it.
struct real_shell_case {
    const char *name;
    const char *shell; // its name in `shells`
    bool background = false;
    void (*reach)(shell_run &shell, pid_t job) = nullptr;
    // What the user types to end it. A stopped process, `cat` too, takes a
    // signal only once it is continued: bash's `kill` sends the continue
    // after the signal, dash's does not, and its user sends one.
    const char *kill = "kill %1";
};

void stopped_by_ctrl_z(shell_run &shell, pid_t)
{
    send(shell.terminal.master, "\x1a");
    ASSERT_TRUE(at_prompt(shell)) << shell.terminal.seen.text;
    ASSERT_TRUE(shell_knows_it_stopped(shell)) << shell.terminal.seen.text;
}

// A job started with `&` stops at its read, as the terminal stops any reader
// in the background.
void stopped_for_input(shell_run &shell, pid_t job)
{
    ASSERT_TRUE(wait_until_stopped(job)) << "the job never stopped at its read";
    ASSERT_TRUE(shell_knows_it_stopped(shell)) << shell.terminal.seen.text;
}

// `bg`: the job goes on in the background and stops again at its read.
void stopped_again_by_bg(shell_run &shell, pid_t job)
{
    type(shell, "bg");
    ASSERT_TRUE(at_prompt(shell)) << shell.terminal.seen.text;
    ASSERT_NO_FATAL_FAILURE(stopped_for_input(shell, job));
}

const real_shell_case real_shell_cases[] = {
    {"Bash_StoppedByCtrlZ", "Bash", false, stopped_by_ctrl_z},
    {"Bash_StoppedForInputAfterAmpersand", "Bash", true, stopped_for_input},
    // The stop the run let act at ^Z, then the one it makes for its read.
    {"Bash_StoppedForInputAfterCtrlZAndBg", "Bash", false,
     [](shell_run &shell, pid_t job) {
         ASSERT_NO_FATAL_FAILURE(stopped_by_ctrl_z(shell, job));
         ASSERT_NO_FATAL_FAILURE(stopped_again_by_bg(shell, job));
     }},
    // Continued from its own stop for input, the run stops for it again.
    {"Bash_StoppedForInputAfterAmpersandAndBg", "Bash", true,
     [](shell_run &shell, pid_t job) {
         ASSERT_NO_FATAL_FAILURE(stopped_for_input(shell, job));
         ASSERT_NO_FATAL_FAILURE(stopped_again_by_bg(shell, job));
     }},
    // dash leaves the terminal as the stop found it, with the run's echo off:
    // the run, continued in the background, is the one to give it back.
    {"Dash_StoppedForInputAfterSigstopAndBg", "Dash", false,
     [](shell_run &shell, pid_t job) {
         ASSERT_EQ(signal_child(job, SIGSTOP), 0);
         ASSERT_TRUE(at_prompt(shell)) << shell.terminal.seen.text;
         ASSERT_TRUE(shell_knows_it_stopped(shell)) << shell.terminal.seen.text;
         ASSERT_NO_FATAL_FAILURE(stopped_again_by_bg(shell, job));
     },
     "kill %1; kill -CONT %1"},
};

class RealShell : public testing::TestWithParam<real_shell_case> {};

// The shell's own `kill %1` on the stopped job (with dash, and the continue
// its user sends): it ends, as `cat` would, and the shell's terminal is as it
// was before the run, echo on.
TEST_P(RealShell, KillEndsTheStoppedJob)
{
    const real_shell_case &c = GetParam();
    const shell_case *kind = shell_named(c.shell);
    ASSERT_NE(kind, nullptr) << "no shell named " << c.shell;
    if (access(kind->argv[0].c_str(), X_OK) != 0)
        GTEST_SKIP() << kind->argv[0] << " is not installed";
    shell_run shell;
    ASSERT_TRUE(start_shell(shell, *kind)) << shell.terminal.seen.text;
    const std::string before = stty(shell);
    screen &seen = shell.terminal.seen;
    if (c.background) {
        type(shell, command_line() + " &");
        ASSERT_TRUE(at_prompt(shell)) << seen.text;
    } else {
        type(shell, command_line());
        ASSERT_TRUE(read_until(shell.terminal.master, prompt, seen)) << seen.text;
        ASSERT_TRUE(reading(shell)) << "echo never went off";
    }
    const std::vector<pid_t> jobs = children_of(shell.terminal.pid);
    ASSERT_EQ(jobs.size(), 1U);
    const std::string job_stat = "/proc/" + std::to_string(jobs[0]) + "/stat";
    ASSERT_NO_FATAL_FAILURE(c.reach(shell, jobs[0]));

    type(shell, c.kill);
    ASSERT_TRUE(at_prompt(shell)) << seen.text;
    EXPECT_TRUE(wait_for([&] {
        const char state = state_in(job_stat);
        return state == '?' || state == 'Z';
    })) << "the job is still there, "
        << state_in(job_stat);
    EXPECT_EQ(stty(shell), before) << "the terminal is not as the shell had it";
    EXPECT_EQ(end_shell(shell), "exited 0");
}

INSTANTIATE_TEST_SUITE_P(Stops, RealShell, testing::ValuesIn(real_shell_cases), harness::row_name);

} // namespace
