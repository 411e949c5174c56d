// SPDX-License-Identifier: MIT
// The command as a job: stopped and continued in the foreground and the
// background, under a small job-control parent that acts as a shell does,
// and under real interactive shells. The terminal belongs to whoever is in
// its foreground; the run must take it as it finds it there each time, and
// leave it alone everywhere else.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "harness.h"

using namespace harness;

namespace {

using harness::PrintTo;

const std::string stopped_by_terminal_input = "stopped " + std::to_string(SIGTTIN);

// A terminal on which the test sees every change of the attributes, made by
// anyone: what a shell has set up for itself must not be touched by a job in
// the background.
termios watched_attributes()
{
    termios t = fresh_attributes();
    t.c_lflag |= EXTPROC;
    return t;
}

// In packet mode: no change of the terminal's attributes has been reported,
// and they are `expected`. The control: a change the test makes now is
// reported; it is undone again. What the terminal showed goes to `seen`.
void expect_untouched(int master, const termios &expected, screen &seen)
{
    EXPECT_FALSE(attributes_changed(master, seen)) << "a background job changed the terminal";
    EXPECT_TRUE(same_attributes(attributes(master), expected)) << "the terminal's settings were changed";
    termios changed = expected;
    changed.c_lflag ^= ECHOK;
    ASSERT_EQ(tcsetattr(master, TCSANOW, &changed), 0);
    EXPECT_TRUE(attributes_changed(master, seen, 20000)) << "packet mode reports no change at all";
    ASSERT_EQ(tcsetattr(master, TCSANOW, &expected), 0);
    EXPECT_TRUE(attributes_changed(master, seen, 20000));
}

// `fg`: the job goes on in the foreground, and echo goes off before its read
// does, with every other attribute as `expected`. Where the run takes the
// terminal back (it had echo on: the stop gave it back, or the shell set it
// up for itself), it shows the prompt again on it, when its output goes there.
void bring_to_foreground(job_run &job, const termios &expected)
{
    const bool taken_back = (attributes(job.master).c_lflag & ECHO) != 0;
    job.seen.matched = job.seen.text.size();
    job_command(job, "fg");
    ASSERT_EQ(next_event(job), "continued");
    ASSERT_TRUE(wait_for_echo(job.master, false)) << "continued with echo on";
    EXPECT_TRUE(same_attributes(attributes(job.master), expected, true)) << "more than ECHO changed";
    if (taken_back && job.output < 0) {
        EXPECT_TRUE(read_until(job.master, prompt, job.seen)) << "no prompt after fg: " << job.seen.text;
    }
}

// Types the passphrase at the job's read, ended as `enter` says: it is
// hashed, the terminal does not show it, and the terminal is `after`.
void type_and_finish(job_run &job, const termios &after, const char *enter = "\n")
{
    send(job.master, std::string("typed after fg") + enter);
    screen terminal;
    screen &shown = job.output >= 0 ? terminal : job.seen;
    ASSERT_TRUE(read_result_line(job.shows(), job.seen, job.output >= 0 ? "\n" : "\r\n")) << job.seen.text;
    EXPECT_EQ(next_event(job), "exited 0");
    // The rest of the screen, up to the terminal's end once no one holds it.
    if (job.held >= 0) {
        job.held.reset();
    }
    read_to_end(job.master, shown);

    const std::string hash = printed_hash(job.seen.text);
    EXPECT_EQ(shown.text.find("typed"), std::string::npos) << "the passphrase was shown";
    if (job.output >= 0) {
        // The prompt again is for the terminal: the output holds it once.
        EXPECT_EQ(job.seen.text.find(prompt), job.seen.text.rfind(prompt)) << job.seen.text;
    }
    EXPECT_TRUE(verifies("typed after fg", hash));
    EXPECT_TRUE(same_attributes(attributes(job.master), after)) << "the terminal is not as it should be";
}

// A signal that stops the run, typed where there is a key for it and sent by
// another process otherwise, after part of the passphrase when `typed` says so.
struct stop_case {
    std::string name;
    int signal;
    const char *key;
    const char *typed = nullptr;
    bool output_to_pipe = false;
};

// Stopped twice and brought back with `fg` each time, the run restores the
// terminal at each stop, leaves nothing of what was typed to the shell, and
// switches echo off again before the read goes on.
class StoppingSignal : public testing::TestWithParam<stop_case> {};

TEST_P(StoppingSignal, StopsWithEchoOnAndGoesOnWithEchoOff)
{
    const stop_case &c = GetParam();
    const termios before = fresh_attributes();
    job_options options;
    options.output_to_pipe = c.output_to_pipe;
    job_run job = start_job_at_prompt(command(), options);
    ASSERT_TRUE(job.ready) << job.seen.text;
    job.held = keep_other_side_open(job.master);

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("stop " + std::to_string(round));
        if (c.typed != nullptr)
            send(job.master, c.typed);
        if (c.key != nullptr)
            send(job.master, c.key);
        else
            signal_child(job.pid, c.signal);
        ASSERT_EQ(next_event(job), "stopped " + std::to_string(c.signal));
        EXPECT_TRUE(same_attributes(attributes(job.master), before)) << "stopped with echo off";
        EXPECT_EQ(pending_input(job.master, job.held), "") << "the shell gets what was typed";
        ASSERT_NO_FATAL_FAILURE(bring_to_foreground(job, before));
    }
    ASSERT_NO_FATAL_FAILURE(type_and_finish(job, before));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StoppingSignal,
    testing::Values(stop_case{"SuspendKey", SIGTSTP, "\x1a"}, stop_case{"Suspend", SIGTSTP, nullptr},
                    stop_case{"SuspendHalfTyped", SIGTSTP, nullptr, "partialSECRET"},
                    stop_case{"SuspendHalfTypedWithOutputElsewhere", SIGTSTP, nullptr, "partialSECRET", true},
                    stop_case{"TerminalInput", SIGTTIN, nullptr}, stop_case{"TerminalOutput", SIGTTOU, nullptr}),
    row_name);

// Standard output redirected, as a foreground job that is stopped and brought back.
TEST(Job, OutputElsewhereKeepsEchoOffAcrossAStop)
{
    const termios before = fresh_attributes();
    job_options options;
    options.output_to_pipe = true;
    job_run job = start_job_at_prompt(command(), options);
    ASSERT_TRUE(job.ready) << "the prompt was not flushed before the read, or echo stayed on";

    send(job.master, "\x1a");
    ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGTSTP));
    EXPECT_TRUE(same_attributes(attributes(job.master), before)) << "stopped with echo off";
    ASSERT_NO_FATAL_FAILURE(bring_to_foreground(job, before));
    ASSERT_NO_FATAL_FAILURE(type_and_finish(job, before));
}

// `bg` with the terminal in packet mode: the job continues, reads from the
// background and is stopped for it, and the shell's settings stay as they
// are. The parent may see only the stop when the two come close together.
void continue_in_the_background(job_run &job, const termios &shells)
{
    packet_mode(job.master, true);
    job_command(job, "bg");
    std::string event = next_event(job);
    if (event == "continued")
        event = next_event(job);
    ASSERT_EQ(event, stopped_by_terminal_input);
    screen shown;
    ASSERT_NO_FATAL_FAILURE(expect_untouched(job.master, shells, shown));
}

// Started with `&`, as `hashpass &` or `hashpass > out &`: nothing touches
// the terminal until `fg`. Continued with `bg` first, the run stops for input
// again, rather than end or go on in the background, and `fg` still reads
// the line.
struct background_case {
    const char *name;
    bool output_to_pipe;
    bool bg_before_fg = false;
};

class StartedInTheBackground : public testing::TestWithParam<background_case> {};

TEST_P(StartedInTheBackground, LeavesTheTerminalAloneUntilFg)
{
    job_options options;
    options.background = true;
    options.packet_mode = true;
    options.output_to_pipe = GetParam().output_to_pipe;
    options.attrs = watched_attributes();
    job_run job = start_as_job(command(), options);
    ASSERT_GT(job.pid, 0);

    // Its read from the background stops it, as the terminal must.
    ASSERT_EQ(next_event(job), stopped_by_terminal_input);
    ASSERT_NO_FATAL_FAILURE(expect_untouched(job.master, options.attrs, job.seen));
    if (GetParam().bg_before_fg) {
        ASSERT_NO_FATAL_FAILURE(continue_in_the_background(job, options.attrs));
    }
    packet_mode(job.master, false);

    ASSERT_NO_FATAL_FAILURE(bring_to_foreground(job, options.attrs));
    ASSERT_NO_FATAL_FAILURE(type_and_finish(job, options.attrs));
    EXPECT_NE(job.seen.text.find(prompt), std::string::npos) << job.seen.text;
}

INSTANTIATE_TEST_SUITE_P(Jobs, StartedInTheBackground,
                         testing::Values(background_case{"OutputToTheTerminal", false},
                                         background_case{"OutputElsewhere", true},
                                         background_case{"ContinuedWithBgFirst", false, true}),
                         row_name);

// Started in the background with the terminal's input signal ignored or
// blocked by its parent, its read fails at once, as the terminal fails any
// read there: the run ends with status 1, stops nothing, and has not touched
// the terminal.
struct refused_case {
    const char *name;
    bool blocked;
};

class TerminalInputRefused : public testing::TestWithParam<refused_case> {};

TEST_P(TerminalInputRefused, InTheBackgroundEndsWithStatusOne)
{
    job_options options;
    options.background = true;
    options.packet_mode = true;
    options.attrs = watched_attributes();
    (GetParam().blocked ? options.blocked : options.ignored) = {SIGTTIN};
    job_run job = start_as_job(command(), options);
    ASSERT_GT(job.pid, 0);
    EXPECT_EQ(next_event(job), "exited 1");
    screen shown;
    ASSERT_NO_FATAL_FAILURE(expect_untouched(job.master, options.attrs, shown));
}

INSTANTIATE_TEST_SUITE_P(Jobs, TerminalInputRefused,
                         testing::Values(refused_case{"Ignored", false}, refused_case{"Blocked", true}), row_name);

// A shell sets the terminal up for itself while the job is stopped; the job
// continued in the background must leave that alone.
TEST(Job, ContinuedInTheBackgroundLeavesTheTerminalAlone)
{
    const termios before = fresh_attributes();
    job_run job = start_job_at_prompt(command());
    ASSERT_TRUE(job.ready) << job.seen.text;
    send(job.master, "\x1a");
    ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGTSTP));

    termios shells = watched_attributes();
    shells.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    ASSERT_EQ(tcsetattr(job.master, TCSANOW, &shells), 0);
    ASSERT_NO_FATAL_FAILURE(continue_in_the_background(job, shells));
    packet_mode(job.master, false);

    // As a shell does before `fg`, the terminal is put back as the job left it.
    ASSERT_EQ(tcsetattr(job.master, TCSANOW, &before), 0);
    ASSERT_NO_FATAL_FAILURE(bring_to_foreground(job, before));
    ASSERT_NO_FATAL_FAILURE(type_and_finish(job, before));
}

// Stopped with SIGSTOP, which no handler sees, and continued with nobody
// changing the terminal in between: it still has the run's own echo-off
// setting, which must not be taken for the user's, so echo is on at the end.
TEST(Job, StoppedAndContinuedWithNoChangeBetweenEndsWithEchoOn)
{
    const termios before = fresh_attributes();
    job_run job = start_job_at_prompt(command());
    ASSERT_TRUE(job.ready) << job.seen.text;
    signal_child(job.pid, SIGSTOP);
    ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGSTOP));
    ASSERT_TRUE(same_attributes(attributes(job.master), before, true));
    ASSERT_NO_FATAL_FAILURE(bring_to_foreground(job, before));
    ASSERT_NO_FATAL_FAILURE(type_and_finish(job, before));
}

// Stopped with SIGSTOP right after echo went off, before the run read the
// terminal back, under a shell that puts its own mode, echo on, back at the
// stop: the run must not take that mode for its own on `fg`. The stop lands
// there on every run, by strace.
TEST(Job, StoppedRightAfterEchoGoesOffThenFg)
{
    SKIP_WITHOUT_TRACING();
    system_call echo_off;
    for (const system_call &call : calls_while_guarded(command(), "line\n")) {
        if (call.name == "ioctl" && call.line.find("TCSETS") != std::string::npos) {
            echo_off = call;
            break;
        }
    }
    ASSERT_GT(echo_off.ordinal, 0) << "the run never set the terminal";
    const termios before = fresh_attributes();
    job_options options;
    options.restores_at_stop = true;
    job_run job = start_as_job(with_signal_at(echo_off, SIGSTOP, command()), options);
    ASSERT_GT(job.pid, 0);
    ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGSTOP));
    ASSERT_NO_FATAL_FAILURE(bring_to_foreground(job, before));
    ASSERT_NO_FATAL_FAILURE(type_and_finish(job, before));
}

// At a terminal that hands over each byte as it is typed (`stty -icanon`),
// the run has read the half line by the time a stop comes: those bytes go
// with the rest of what the stop discards, and the passphrase is what the
// user types after `fg`. The stop lands, by strace, at the read that waits
// for the next byte.
TEST(Job, BytesReadBeforeAStopGoWithWhatItDiscards)
{
    SKIP_WITHOUT_TRACING();
    const std::string half = "partialSECRET";
    job_options options;
    options.attrs.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    options.attrs.c_cc[VMIN] = 1;
    options.attrs.c_cc[VTIME] = 0;
    std::vector<system_call> reads;
    for (const system_call &call : calls_while_guarded(command(), half + "\n", &options.attrs)) {
        if (waits_for_input(call))
            reads.push_back(call);
    }
    ASSERT_EQ(reads.size(), half.size() + 1) << "not a byte at a time";

    options.typed_ahead = half;
    job_run job = start_as_job(with_signal_at(reads.back(), SIGTSTP, command()), options);
    ASSERT_GT(job.pid, 0);
    ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGTSTP));
    ASSERT_NO_FATAL_FAILURE(bring_to_foreground(job, options.attrs));
    ASSERT_NO_FATAL_FAILURE(type_and_finish(job, options.attrs));
}

// The line typed ahead is gone by the time of the read, as when a signal
// key typed just before flushes it, or another reader of the terminal takes
// it: the read must then wait with the signals let in, or a Ctrl-Z or a
// Ctrl-C would do nothing until the next line. The window is held open by
// strace, with a SIGSTOP at the call just before the read; the input is
// flushed while the run is stopped there, or read by the shell, which has
// the terminal then. A caller that ignores SIGALRM changes nothing of it: the
// run's timer is not the caller's alarm; nor does a run with no timer at all,
// which the system refused (by strace) or for which the caller left no
// real-time signal free.
struct key_case {
    const char *name;
    const char *key;
    int signal;
    bool output_to_pipe = false;
    std::vector<int> ignored = {};
    std::vector<int> blocked = {};
    bool timer_refused = false;
    bool taken_by_the_shell = false;
};

class InputGoneBeforeTheRead : public testing::TestWithParam<key_case> {};

TEST_P(InputGoneBeforeTheRead, LeavesTheSignalKeysWorking)
{
    SKIP_WITHOUT_TRACING();
    const key_case &c = GetParam();
    const std::vector<system_call> calls = calls_while_guarded(command(), "line ahead\n", nullptr, c.output_to_pipe);
    size_t read = 0;
    while (read < calls.size() && !waits_for_input(calls[read]))
        ++read;
    ASSERT_TRUE(read > 0 && read < calls.size()) << "the run never read its line";
    std::vector<std::pair<system_call, std::string>> failures;
    if (c.timer_refused) {
        for (const system_call &call : calls) {
            if (call.name == "timer_create")
                failures.emplace_back(call, "EAGAIN");
        }
        ASSERT_EQ(failures.size(), 1U) << "the run makes no timer, or more than one";
    }
    job_options options;
    options.typed_ahead = "line ahead\n";
    options.output_to_pipe = c.output_to_pipe;
    options.ignored = c.ignored;
    options.blocked = c.blocked;
    job_run job = start_as_job(with_errors_and_signals_at(failures, {{calls[read - 1], SIGSTOP}}, command()), options);
    ASSERT_GT(job.pid, 0);
    job.held = keep_other_side_open(job.master);
    ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGSTOP)) << job.seen.text;
    if (c.taken_by_the_shell) {
        screen taken;
        ASSERT_TRUE(read_until(job.held, "line ahead\n", taken)) << "the line was not there to take: " << taken.text;
    } else {
        ASSERT_EQ(tcflush(job.held, TCIFLUSH), 0);
    }
    job_command(job, "fg");
    ASSERT_EQ(next_event(job), "continued");
    send(job.master, c.key);
    if (c.signal == SIGINT) {
        ASSERT_EQ(next_event(job), "killed " + std::to_string(SIGINT)) << "Ctrl-C did nothing: " << job.seen.text;
        EXPECT_TRUE(same_attributes(attributes(job.master), options.attrs)) << "ended with echo off";
        return;
    }
    ASSERT_EQ(next_event(job), "stopped " + std::to_string(c.signal)) << "the key did nothing: " << job.seen.text;
    ASSERT_NO_FATAL_FAILURE(bring_to_foreground(job, options.attrs));
    ASSERT_NO_FATAL_FAILURE(type_and_finish(job, options.attrs));
}

std::vector<key_case> input_gone_rows()
{
    return {key_case{"CtrlZ", "\x1a", SIGTSTP},
            key_case{"CtrlC", "\x03", SIGINT},
            key_case{"CtrlZWithOutputElsewhere", "\x1a", SIGTSTP, true},
            key_case{"CtrlCWithOutputElsewhere", "\x03", SIGINT, true},
            key_case{"CtrlZWithTheAlarmIgnored", "\x1a", SIGTSTP, false, {SIGALRM}},
            key_case{"CtrlCWithTheAlarmIgnored", "\x03", SIGINT, false, {SIGALRM}},
            key_case{"CtrlCWithEveryRealTimeSignalBlocked", "\x03", SIGINT, false, {}, real_time_signals()},
            key_case{"CtrlCWithTheTimerRefused", "\x03", SIGINT, false, {}, {}, true},
            key_case{"CtrlCWithTheLineTakenByTheShell", "\x03", SIGINT, false, {}, {}, false, true}};
}

INSTANTIATE_TEST_SUITE_P(Keys, InputGoneBeforeTheRead, testing::ValuesIn(input_gone_rows()), row_name);

// Stopped by SIGSTOP, which no handler sees, after echo went off and before
// the read, then continued with `bg`: the run, now in the background with
// the line typed ahead, must give the terminal back and stop for terminal
// input as any reader there does, not read the line from the background or
// end without a passphrase. On `fg` it reads the line. The stop lands, by
// strace, at each call between the take and the read.
TEST(Job, StoppedBetweenTheTakeAndTheReadThenBgStopsForInput)
{
    SKIP_WITHOUT_TRACING();
    const std::vector<system_call> calls = calls_while_guarded(command(), "line ahead\n");
    size_t take = 0;
    while (take < calls.size() && calls[take].place != "ioctl_TCSETS_1")
        ++take;
    size_t read = take;
    while (read < calls.size() && !waits_for_input(calls[read]))
        ++read;
    ASSERT_TRUE(read < calls.size() && read > take + 1) << "no call between the take and the read";
    for (size_t at = take + 1; at < read; ++at) {
        SCOPED_TRACE("stopped at " + calls[at].line);
        job_options options;
        options.typed_ahead = "line ahead\n";
        job_run job = start_as_job(with_signal_at(calls[at], SIGSTOP, command()), options);
        ASSERT_GT(job.pid, 0);
        ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGSTOP)) << job.seen.text;
        job_command(job, "bg");
        std::string event = next_event(job);
        if (event == "continued")
            event = next_event(job);
        ASSERT_EQ(event, stopped_by_terminal_input) << job.seen.text;
        EXPECT_TRUE(same_attributes(attributes(job.master), options.attrs)) << "stopped with echo off";
        job_command(job, "fg");
        ASSERT_EQ(next_event(job), "continued");
        ASSERT_EQ(next_event(job), "exited 0") << job.seen.text;
        read_result_line(job.master, job.seen);
        EXPECT_TRUE(verifies("line ahead", printed_hash(job.seen.text))) << job.seen.text;
        EXPECT_TRUE(same_attributes(attributes(job.master), options.attrs)) << "ended with echo off";
    }
}

// The rest of the passphrase and Enter, typed while an end gives the
// terminal back: the run discards what was typed (TCFLSH) before it switches
// echo on, so those keys are never shown, whichever side of the discard they
// come on, and before it they go with the half line. SIGTERM lands at the
// wait for the line, half typed; a SIGSTOP, by strace, holds the run at the
// discard or at the call just before it, and the keys are typed while it is
// stopped there. The calls are those of a stop's trace: a stop and an end
// give the terminal back alike.
struct discard_case {
    const char *name;
    int from_the_discard; // where the run is held: 0 at the discard, -1 just before it
};

class KeysTypedAtTheDiscard : public testing::TestWithParam<discard_case> {};

TEST_P(KeysTypedAtTheDiscard, AreNeverShown)
{
    SKIP_WITHOUT_TRACING();
    const discard_case &c = GetParam();
    system_call wait;
    const std::vector<system_call> calls = calls_while_a_stop_acts(command(), wait);
    size_t discard = 0;
    while (discard < calls.size() && calls[discard].place != "ioctl_TCFLSH_1")
        ++discard;
    ASSERT_TRUE(discard > 0 && discard < calls.size()) << "the stop discarded nothing";
    const system_call &held_at = calls[discard + static_cast<size_t>(c.from_the_discard)];
    SCOPED_TRACE("held at " + held_at.line);

    job_options options;
    options.typed_ahead = "partialSECRET";
    job_run job = start_as_job(with_signals_at({{wait, SIGTERM}, {held_at, SIGSTOP}}, command()), options);
    ASSERT_GT(job.pid, 0);
    job.held = keep_other_side_open(job.master);
    ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGSTOP)) << job.seen.text;
    send(job.master, "TYPEDLATE\n");
    // The keys have reached the terminal, and been echoed or not, once it
    // holds a line for its reader.
    ASSERT_TRUE(wait_for([&] {
        int queued = 0;
        return ioctl(job.held, FIONREAD, &queued) == 0 && queued > 0;
    })) << "the keys never reached the terminal";
    job_command(job, "fg");
    ASSERT_EQ(next_event(job), "continued");
    ASSERT_EQ(next_event(job), "killed " + std::to_string(SIGTERM)) << job.seen.text;
    EXPECT_TRUE(same_attributes(attributes(job.master), options.attrs)) << "ended with echo off";
    if (c.from_the_discard < 0) {
        EXPECT_EQ(pending_input(job.master, job.held), "") << "the next reader gets what was typed";
    }
    job.held.reset();
    read_to_end(job.master, job.seen);
    EXPECT_EQ(job.seen.text.find("TYPEDLATE"), std::string::npos) << "shown: " << job.seen.text;
}

INSTANTIATE_TEST_SUITE_P(Keys, KeysTypedAtTheDiscard,
                         testing::Values(discard_case{"JustBeforeIt", -1}, discard_case{"AtIt", 0}), row_name);

// At a terminal that hands over bytes as they come (-icanon), stopped while
// the rest of a line too long for the entry is being read and dropped: the
// stop discards all of that line, what the entry kept too, and after `fg`
// the passphrase is the line typed then, every byte of it. The stop lands,
// by strace, at a read past the entry's 1,023 bytes.
TEST(Job, StoppedWhileTheRestOfALongLineIsReadTakesTheLineTypedAfter)
{
    SKIP_WITHOUT_TRACING();
    job_options options;
    options.attrs.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    options.attrs.c_cc[VMIN] = 1;
    options.attrs.c_cc[VTIME] = 0;
    const std::string long_line(1100, 'k');
    std::vector<system_call> reads;
    for (const system_call &call : calls_while_guarded(command(), long_line + "\n", &options.attrs)) {
        if (waits_for_input(call))
            reads.push_back(call);
    }
    ASSERT_EQ(reads.size(), long_line.size() + 1) << "not a byte at a time";
    options.typed_ahead = long_line;
    job_run job = start_as_job(with_signal_at(reads[1050], SIGTSTP, command()), options);
    ASSERT_GT(job.pid, 0);
    ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGTSTP)) << job.seen.text;
    ASSERT_NO_FATAL_FAILURE(bring_to_foreground(job, options.attrs));
    ASSERT_NO_FATAL_FAILURE(type_and_finish(job, options.attrs));
}

const char *const qemu_fault_after_a_stop =
    "qemu-user at times ends the emulated program at once on a SIGSEGV that another process sent after the "
    "program was stopped and continued, without running its handler; the real processor's kernel never does";

// What the user changes while the run is stopped is theirs, field by field.
// Stopped by `kill -STOP`, which no handler sees, under a shell that leaves
// the terminal as it is at a stop (as dash does), the terminal still has the
// run's echo-off mode when the user changes one attribute; on `fg` the run
// must see the change, and the terminal ends exactly as the user set it, echo
// on. ECHO itself is the user's too: switched off after ^Z (which the handler
// saw), it stays off; switched on while stopped by a user who had started the
// run with echo off (`stty -echo; hashpass`), it ends on. A fault that ends
// the run after `fg` gives back the same: the user's change, echo on.
enum class run_end { line, fault };

struct user_change {
    const char *name;
    int stop;
    void (*change)(termios &);
    bool echo_off_at_start = false;
    run_end end = run_end::line;
    // Bytes as they come, at least four at a read: the run's own VMIN and
    // VTIME while it reads are not the user's.
    bool non_canonical_minimum = false;
};

class UserChange : public testing::TestWithParam<user_change> {};

TEST_P(UserChange, MadeWhileStoppedIsKept)
{
    const user_change &c = GetParam();
    if (c.end == run_end::fault)
        SKIP_UNDER_EMULATION(qemu_fault_after_a_stop);
    job_options options;
    if (c.echo_off_at_start)
        options.attrs.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (c.non_canonical_minimum) {
        options.attrs.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        options.attrs.c_cc[VMIN] = 4;
        options.attrs.c_cc[VTIME] = 0;
    }
    job_run job = start_job_at_prompt(command(), options);
    ASSERT_TRUE(job.ready) << job.seen.text;
    signal_child(job.pid, c.stop);
    ASSERT_EQ(next_event(job), "stopped " + std::to_string(c.stop));

    termios users = attributes(job.master);
    c.change(users);
    ASSERT_EQ(tcsetattr(job.master, TCSANOW, &users), 0);
    termios expected = options.attrs;
    c.change(expected);
    // The run reads a terminal that hands over bytes as they come with a
    // minimum of one byte and no time, so that each byte wakes its wait.
    termios while_reading = expected;
    if (c.non_canonical_minimum) {
        while_reading.c_cc[VMIN] = 1;
        while_reading.c_cc[VTIME] = 0;
    }
    ASSERT_TRUE(same_attributes(attributes(job.master), while_reading, true)) << "the terminal did not take the change";

    ASSERT_NO_FATAL_FAILURE(bring_to_foreground(job, while_reading));
    if (c.end == run_end::line) {
        ASSERT_NO_FATAL_FAILURE(type_and_finish(job, expected));
        return;
    }
    // The continue taken first: after a stop no handler saw, echo is off
    // throughout, and only the run's return to its wait shows it has seen
    // the change.
    ASSERT_TRUE(wait_until_signals_taken(job.pid));
    ASSERT_EQ(signal_child(job.pid, SIGSEGV), 0);
    EXPECT_EQ(next_event(job), "killed " + std::to_string(SIGSEGV));
    EXPECT_TRUE(same_attributes(attributes(job.master), expected)) << "the fault did not give back the user's terminal";
}

INSTANTIATE_TEST_SUITE_P(
    Fields, UserChange,
    testing::Values(
        user_change{"NoChange", SIGSTOP, [](termios &) {}},
        user_change{"InputFlags", SIGSTOP, [](termios &attrs) { attrs.c_iflag &= ~static_cast<tcflag_t>(IXON); }},
        user_change{"OutputFlags", SIGSTOP, [](termios &attrs) { attrs.c_oflag |= NL1; }},
        user_change{"ControlFlags", SIGSTOP, [](termios &attrs) { attrs.c_cflag ^= HUPCL; }},
        user_change{"LineDiscipline", SIGSTOP, [](termios &attrs) { attrs.c_line = 1; }},
        user_change{"LocalFlags", SIGSTOP, [](termios &attrs) { attrs.c_lflag &= ~static_cast<tcflag_t>(IEXTEN); }},
        user_change{"LocalFlagsAtANonCanonicalTerminal", SIGSTOP,
                    [](termios &attrs) { attrs.c_lflag &= ~static_cast<tcflag_t>(IEXTEN); }, false, run_end::line,
                    true},
        user_change{"ControlCharacter", SIGSTOP, [](termios &attrs) { attrs.c_cc[VKILL] = 'K' & 0x1f; }},
        // The first of the control characters too, at the start of the array.
        user_change{"InterruptCharacter", SIGSTOP, [](termios &attrs) { attrs.c_cc[VINTR] = 'G' & 0x1f; }},
        user_change{"EchoOnWhenStartedWithout", SIGSTOP, [](termios &attrs) { attrs.c_lflag |= ECHO; }, true},
        user_change{"EchoAfterSuspend", SIGTSTP, [](termios &attrs) { attrs.c_lflag &= ~static_cast<tcflag_t>(ECHO); }},
        user_change{"LocalFlagsThenFault", SIGSTOP,
                    [](termios &attrs) { attrs.c_lflag &= ~static_cast<tcflag_t>(IEXTEN); }, false, run_end::fault},
        user_change{"LocalFlagsAfterSuspendThenFault", SIGTSTP,
                    [](termios &attrs) { attrs.c_lflag &= ~static_cast<tcflag_t>(IEXTEN); }, false, run_end::fault}),
    row_name);

// Stopped by SIGSTOP, which no handler sees, with echo off, and sent a fault
// that comes when `bg` continues it: in the background, the fault handler
// gives the terminal back only while it still holds the run's own mode (a
// shell that leaves it alone at a stop, as dash does), and leaves a line
// editor's mode as the shell set it.
struct background_fault_case {
    const char *name;
    bool line_editor;
};

class FaultInTheBackground : public testing::TestWithParam<background_fault_case> {};

TEST_P(FaultInTheBackground, GivesBackOnlyTheRunsOwnMode)
{
    SKIP_UNDER_EMULATION(qemu_fault_after_a_stop);
    job_options options;
    options.line_editor = GetParam().line_editor;
    job_run job = start_job_at_prompt(command(), options);
    ASSERT_TRUE(job.ready) << job.seen.text;
    signal_child(job.pid, SIGSTOP);
    ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGSTOP));
    termios runs_own = options.attrs;
    runs_own.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    const termios at_the_stop = options.line_editor ? line_editor_mode(options.attrs) : runs_own;
    ASSERT_TRUE(same_attributes(attributes(job.master), at_the_stop)) << "not the mode this case is about";
    const termios expected = options.line_editor ? at_the_stop : options.attrs;

    // Pending while the run is stopped: the kernel delivers a fault's signal
    // ahead of the continue, so the handler runs before the run acts on `bg`.
    ASSERT_EQ(signal_child(job.pid, SIGSEGV), 0);
    job_command(job, "bg");
    std::string event = next_event(job);
    if (event == "continued")
        event = next_event(job);
    EXPECT_EQ(event, "killed " + std::to_string(SIGSEGV));
    EXPECT_TRUE(same_attributes(attributes(job.master), expected)) << "the terminal is not as it should be";
}

INSTANTIATE_TEST_SUITE_P(Jobs, FaultInTheBackground,
                         testing::Values(background_fault_case{"LeftAsTheRunSetIt", false},
                                         background_fault_case{"LineEditorsMode", true}),
                         row_name);

// The terminal taken from the run and handed back with no stop and no
// continue (tcsetpgrp alone, as a debugger does around a stop of its own),
// and changed in between by whoever had it then: the run, which saw nothing
// of it, must not put its old record back over that change, only echo.
TEST(Job, HandedBackWithoutAContinueKeepsWhatWasChangedMeanwhile)
{
    job_run job = start_job_at_prompt(command());
    ASSERT_TRUE(job.ready) << job.seen.text;
    job_command(job, "take");
    ASSERT_TRUE(wait_for([&] { return tcgetpgrp(job.master) != job.pid; })) << "the terminal was never taken";
    termios changed = attributes(job.master);
    changed.c_lflag &= ~static_cast<tcflag_t>(IEXTEN);
    ASSERT_EQ(tcsetattr(job.master, TCSANOW, &changed), 0);
    job_command(job, "hand");
    ASSERT_TRUE(wait_for([&] { return tcgetpgrp(job.master) == job.pid; })) << "the terminal was never handed back";

    termios expected = fresh_attributes();
    expected.c_lflag &= ~static_cast<tcflag_t>(IEXTEN);
    ASSERT_NO_FATAL_FAILURE(type_and_finish(job, expected));
}

// In a group that no one could continue, as under a tracer that leads the
// session, the run starts in the background, where the terminal refuses its
// take, and is handed the terminal before its read with no continue that it
// sees, as a debugger hands it over when it resumes the run: held by a
// SIGSTOP, by strace, at the call just before its last read of the terminal
// (found in a trace of the same run, which ends refused), and continued by a
// SIGCONT that its caller holds back. It must take the terminal then, with
// echo off, before it reads: the passphrase typed after is not shown, and is
// hashed.
TEST(Job, InAGroupNoOneCanContinueHandedTheTerminalWithNoContinueReadsWithEchoOff)
{
    SKIP_WITHOUT_TRACING();
    job_options options;
    options.orphaned = true;
    options.background = true;
    options.blocked = {SIGCONT};
    system_call before_the_read;
    {
        const temp_folder dir;
        const std::string trace = dir.file("trace");
        job_run traced = start_as_job(traced_into(trace, command()), options);
        ASSERT_EQ(next_event(traced), "exited 1") << "not refused in the background";
        const std::vector<system_call> calls = calls_in(trace);
        for (size_t i = 1; i < calls.size(); ++i) {
            if (calls[i].line.rfind("read(0, ", 0) == 0)
                before_the_read = calls[i - 1];
        }
    }
    ASSERT_GT(before_the_read.ordinal, 0) << "the run never read its terminal";

    job_run job = start_as_job(with_signal_at(before_the_read, SIGSTOP, command()), options);
    ASSERT_GT(job.pid, 0);
    ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGSTOP)) << job.seen.text;
    job_command(job, "hand");
    ASSERT_TRUE(wait_for([&] { return tcgetpgrp(job.master) == getpgid(job.pid); })) << "never handed the terminal";
    ASSERT_EQ(signal_child(job.pid, SIGCONT), 0);
    ASSERT_EQ(next_event(job), "continued");
    ASSERT_TRUE(wait_for_echo(job.master, false)) << "reads with echo on";
    ASSERT_NO_FATAL_FAILURE(type_and_finish(job, options.attrs));
}

// A user who switched echo off while the run was stopped by ^Z, then killed
// it half typed: what was typed is discarded, for the shell must not get it,
// and the terminal ends with echo off, as the user set it.
TEST(Job, KilledHalfTypedAfterTheUserSwitchedEchoOffLeavesNothing)
{
    job_run job = start_job_at_prompt(command());
    ASSERT_TRUE(job.ready) << job.seen.text;
    job.held = keep_other_side_open(job.master);
    send(job.master, "\x1a");
    ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGTSTP));
    termios users = attributes(job.master);
    users.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ASSERT_EQ(tcsetattr(job.master, TCSANOW, &users), 0);
    job.seen.matched = job.seen.text.size();
    job_command(job, "fg");
    ASSERT_EQ(next_event(job), "continued");
    // Typed once the run has the terminal again, as its prompt says: typed
    // before, it would be typed ahead of a run that never read it.
    ASSERT_TRUE(read_until(job.master, prompt, job.seen)) << "no prompt after fg: " << job.seen.text;
    send(job.master, "partialSECRET");
    ASSERT_EQ(signal_child(job.pid, SIGTERM), 0);
    ASSERT_EQ(next_event(job), "killed " + std::to_string(SIGTERM));
    EXPECT_EQ(pending_input(job.master, job.held), "") << "the shell gets what was typed";
    EXPECT_TRUE(same_attributes(attributes(job.master), users));
}

// What the user sets while the job is stopped (`stty -ixon`, say) is theirs:
// the run takes the terminal as it finds it on `fg`, and puts that back.
TEST(Job, WhatTheUserSetsWhileItIsStoppedIsKept)
{
    job_run job = start_job_at_prompt(command());
    ASSERT_TRUE(job.ready) << job.seen.text;
    send(job.master, "\x1a");
    ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGTSTP));
    termios users = attributes(job.master);
    users.c_iflag &= ~static_cast<tcflag_t>(IXON);
    ASSERT_EQ(tcsetattr(job.master, TCSANOW, &users), 0);

    ASSERT_NO_FATAL_FAILURE(bring_to_foreground(job, users));
    ASSERT_NO_FATAL_FAILURE(type_and_finish(job, users));
}

// Under a shell with a line editor, which has its own mode on the terminal
// whenever it waits at its prompt: started with `&`, the run first finds that
// mode, and on `fg` the terminal the shell hands over, ended by Enter as a
// terminal sends it.
TEST(LineEditor, StartedWithAmpersandThenFg)
{
    job_options options;
    options.background = true;
    options.line_editor = true;
    job_run job = start_as_job(command(), options);
    ASSERT_GT(job.pid, 0);
    ASSERT_EQ(next_event(job), stopped_by_terminal_input);

    job_command(job, "fg");
    ASSERT_EQ(next_event(job), "continued");
    ASSERT_TRUE(wait_for_attributes(job.master, reading_without_echo)) << "the read did not get the shell's terminal";
    EXPECT_TRUE(same_attributes(attributes(job.master), options.attrs, true)) << "more than ECHO changed";
    ASSERT_NO_FATAL_FAILURE(type_and_finish(job, options.attrs, "\r"));
}

// Stopped with SIGSTOP, which no handler sees, the shell puts its own mode on
// the terminal, and on `fg` the one it runs commands in, echo on: the run
// must switch echo off again before anything is typed.
TEST(LineEditor, StoppedFromOutsideThenFg)
{
    job_options options;
    options.line_editor = true;
    job_run job = start_job_at_prompt(command(), options);
    ASSERT_TRUE(job.ready) << job.seen.text;
    signal_child(job.pid, SIGSTOP);
    ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGSTOP));

    ASSERT_NO_FATAL_FAILURE(bring_to_foreground(job, options.attrs));
    ASSERT_NO_FATAL_FAILURE(type_and_finish(job, options.attrs, "\r"));
}

// Stopped with SIGSTOP while echo was off, then continued with `bg`: when its
// read stops it again, in the background, the shell's mode stays as it is;
// on `fg` the run takes the terminal afresh.
TEST(LineEditor, StoppedFromOutsideThenBgLeavesTheShellsModeAlone)
{
    job_options options;
    options.line_editor = true;
    options.attrs = watched_attributes();
    job_run job = start_job_at_prompt(command(), options);
    ASSERT_TRUE(job.ready) << job.seen.text;
    signal_child(job.pid, SIGSTOP);
    ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGSTOP));
    const termios shells = attributes(job.master);
    ASSERT_TRUE(same_attributes(shells, line_editor_mode(options.attrs)));

    ASSERT_NO_FATAL_FAILURE(continue_in_the_background(job, shells));
    // The control: the shell's own change on `fg` is reported.
    job_command(job, "fg");
    screen shown;
    EXPECT_TRUE(attributes_changed(job.master, shown, 20000)) << "packet mode reports no change at all";
    packet_mode(job.master, false);
    ASSERT_EQ(next_event(job), "continued");
    ASSERT_TRUE(wait_for_attributes(job.master, reading_without_echo)) << "echo not off after fg";
    EXPECT_TRUE(same_attributes(attributes(job.master), options.attrs, true)) << "more than ECHO changed";
    ASSERT_NO_FATAL_FAILURE(type_and_finish(job, options.attrs));
}

// After the run under a real shell: nothing typed was shown, the status is
// 0, and the printed hash is of the passphrase.
void expect_hashed(shell_run &shell, size_t shown_from)
{
    screen &seen = shell.terminal.seen;
    ASSERT_TRUE(at_prompt(shell)) << seen.text;
    type(shell, std::string("echo \"st\"\"atus=") + shell.kind->status + "\"");
    ASSERT_TRUE(read_until(shell.terminal.master, "status=", seen)) << seen.text;
    ASSERT_TRUE(at_prompt(shell)) << seen.text;
    const std::string shown = seen.text.substr(shown_from);
    EXPECT_EQ(shown.find("typed"), std::string::npos) << "the passphrase was shown: " << shown;
    EXPECT_NE(shown.find("status=0"), std::string::npos) << shown;
    EXPECT_TRUE(verifies("typed after fg", printed_hash(shown))) << shown;
}

// ^Z at the run's read under a real shell, once the shell waits for its job.
void suspend_with_the_key(shell_run &shell)
{
    screen &seen = shell.terminal.seen;
    // A user presses the key long after the shell has set the job up. ksh93
    // continues every job it starts once it has handed it the terminal, so a
    // stop that comes before that is undone by the shell itself: the key waits
    // until the shell sleeps, waiting for its job.
    const std::string shell_stat = "/proc/" + std::to_string(shell.terminal.pid) + "/stat";
    ASSERT_TRUE(wait_for([&] { return state_in(shell_stat) == 'S'; })) << "the shell never waited for its job";
    send(shell.terminal.master, "\x1a");
    ASSERT_TRUE(read_until(shell.terminal.master, shell.kind->stopped, seen)) << seen.text;
    ASSERT_TRUE(at_prompt(shell)) << seen.text;
}

// Real interactive shells, as users run them (see shell.h).
class Shell : public testing::TestWithParam<shell_case> {
protected:
    void SetUp() override
    {
        if (access(GetParam().argv[0].c_str(), X_OK) != 0)
            GTEST_SKIP() << GetParam().argv[0] << " is not installed";
        ASSERT_TRUE(start_shell(shell, GetParam())) << shell.terminal.seen.text;
    }

    void TearDown() override
    {
        if (shell.terminal.pid > 0) {
            EXPECT_EQ(end_shell(shell), "exited 0");
        }
    }

    void start_and_suspend();
    void bring_back_and_type();

    shell_run shell;
};

// hashpass started at the shell's prompt, then suspended with the key.
void Shell::start_and_suspend()
{
    screen &seen = shell.terminal.seen;
    type(shell, command_line());
    ASSERT_TRUE(read_until(shell.terminal.master, prompt, seen)) << seen.text;
    ASSERT_TRUE(reading(shell)) << "echo never went off";
    ASSERT_NO_FATAL_FAILURE(suspend_with_the_key(shell));
}

// `fg`, and the passphrase typed once the run reads with echo off.
void Shell::bring_back_and_type()
{
    type(shell, "fg");
    ASSERT_TRUE(reading(shell)) << "the run does not read with echo off after fg: " << shell.terminal.seen.text;
    const size_t after_fg = shell.terminal.seen.text.size();
    type(shell, "typed after fg");
    ASSERT_NO_FATAL_FAILURE(expect_hashed(shell, after_fg));
}

TEST_P(Shell, APassphraseTypedAfterFgIsNotShownAndIsHashed)
{
    ASSERT_NO_FATAL_FAILURE(start_and_suspend());
    ASSERT_NO_FATAL_FAILURE(bring_back_and_type());
}

// `hashpass &`, then `fg`: the run found the shell's prompt mode at its
// start, and must read with what the shell hands over instead.
TEST_P(Shell, StartedWithAmpersandThenFg)
{
    const std::string before = stty(shell);
    // Quoted apart, so that the echo of the command line holds no "job=";
    // the run's prompt may come before it on the same line.
    screen &seen = shell.terminal.seen;
    type(shell, command_line() + " & echo \"j\"\"ob=" + GetParam().last_job + "\"");
    ASSERT_TRUE(read_until(shell.terminal.master, "job=", seen)) << seen.text;
    const size_t number = seen.matched;
    ASSERT_TRUE(read_until(shell.terminal.master, "\r\n", seen)) << seen.text;
    const pid_t job = static_cast<pid_t>(atoi(seen.text.c_str() + number));
    ASSERT_GT(job, 0) << seen.text;
    ASSERT_TRUE(at_prompt(shell)) << seen.text;
    // Once its read in the background has stopped it, the run has seen the
    // shell's prompt mode.
    ASSERT_TRUE(wait_until_stopped(job)) << "the job never stopped at its read";
    ASSERT_TRUE(shell_knows_it_stopped(shell)) << seen.text;
    ASSERT_NO_FATAL_FAILURE(bring_back_and_type());
    EXPECT_EQ(stty(shell), before) << "the terminal is not as the shell had it";
}

// ^Z, `stty ixany`, `fg`: the user's change survives the run. A shell that
// puts back at `fg` the modes it saved at the stop undoes the change itself
// before the run is continued: there the terminal ends as it was before it.
TEST_P(Shell, WhatTheUserSetsWhileItIsStoppedIsKept)
{
    const std::string before = stty(shell);
    ASSERT_NO_FATAL_FAILURE(start_and_suspend());
    type(shell, "stty ixany");
    ASSERT_TRUE(at_prompt(shell)) << shell.terminal.seen.text;
    const std::string users = stty(shell);
    ASSERT_NE(users, before);
    ASSERT_NO_FATAL_FAILURE(bring_back_and_type());
    if (GetParam().restores_modes_at_fg)
        EXPECT_EQ(stty(shell), before) << "the terminal is not as the shell put it back at fg";
    else
        EXPECT_EQ(stty(shell), users) << "the user's stty ixany was undone";
}

// Six rounds of ^Z, `bg` and `fg`, with part of a passphrase typed before
// each ^Z: every stop hands the shell its terminal with echo on, and every
// `fg` has the run read with echo off before anything is typed. What a round
// typed goes with its ^Z; the line typed at the end is the one hashed.
//
// After `bg` the test waits until the run has stopped for its read, the
// shell knows it, and the shell's terminal is as it was. But under a shell
// whose `fg` of a job it takes to be running puts back the job's saved modes
// and hands the terminal over without a continue (ksh93), every round after
// the first has `fg` follow as soon as the prompt is back, as a user's would,
// while the run may still be on its way to that stop: a run that decided how
// to take the terminal before the hand-over would read in those modes, echo
// on. That comes in few rounds, so there are several. Other shells, given a
// `fg` that quick, race with their own news of the job, and have only the
// rounds that wait.
TEST_P(Shell, RoundsOfCtrlZBgAndFgNeverReadWithEchoOn)
{
    const std::string before = stty(shell);
    screen &seen = shell.terminal.seen;
    const size_t from = seen.text.size();
    type(shell, command_line());
    ASSERT_TRUE(read_until(shell.terminal.master, prompt, seen)) << seen.text;
    ASSERT_TRUE(reading(shell)) << "echo never went off";
    // The run reads in the foreground: its group is the job's.
    const pid_t job = tcgetpgrp(shell.terminal.master);
    ASSERT_GT(job, 0);
    for (int round = 1; round <= 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        send(shell.terminal.master, "typed in round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(suspend_with_the_key(shell));
        EXPECT_EQ(stty(shell), before) << "stopped with the terminal not as the shell had it";

        type(shell, "bg");
        ASSERT_TRUE(at_prompt(shell)) << seen.text;
        const bool quick = GetParam().fg_of_a_running_job_puts_back_its_modes && round > 1;
        if (!quick) {
            ASSERT_TRUE(wait_until_stopped(job)) << "the job never stopped at its read";
            ASSERT_TRUE(shell_knows_it_stopped(shell)) << seen.text;
            EXPECT_EQ(stty(shell), before) << "the job in the background changed the terminal";
        }
        type(shell, "fg");
        // A quick `fg` can also come after the kernel has stopped the run for
        // its read from the background, but before the shell has heard of it:
        // the shell hands the terminal over without a continue, then reports
        // the job stopped, as it would any reader there, and the user types
        // `fg` again.
        ASSERT_TRUE(wait_for([&] {
            if (reading_without_echo(attributes(shell.terminal.master)))
                return true;
            if (quick && read_until(shell.terminal.master, GetParam().stopped, seen, 1) && at_prompt(shell))
                type(shell, "fg");
            return false;
        })) << "the run does not read with echo off after fg: "
            << seen.text;
    }
    type(shell, "typed after fg");
    ASSERT_NO_FATAL_FAILURE(expect_hashed(shell, from));
}

INSTANTIATE_TEST_SUITE_P(Interactive, Shell, testing::ValuesIn(shells), row_name);

// `hashpass | cat &`, then `fg`: the run's read from the background stops its
// whole job, `cat` too, as the terminal stops any reader there, so that the
// shell, which counts a job stopped only once every process of it is, reports
// it stopped; `fg` continues both, and the run reads the line typed then.
//
// The pipeline's first command waits, in the job, until the test has seen the
// job whole, and only then becomes hashpass: zsh and mksh fork a pipeline's
// commands one by one, and a stop that came before the last one joined would
// stop only those there, as the terminal's own stop would.
class ShellPipeline : public Shell {};

TEST_P(ShellPipeline, StartedWithAmpersandStopsAsAWholeThenFg)
{
    const std::string before = stty(shell);
    const std::string go = shell.folder.file("go");
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    const std::string first_command =
        "/bin/sh -c " + quoted(": < " + quoted(go) + "; exec \"$@\"") + " sh " + command_line();
    screen &seen = shell.terminal.seen;
    type(shell, first_command + " | cat & echo \"j\"\"ob=" + GetParam().last_job + "\"");
    ASSERT_TRUE(read_until(shell.terminal.master, "job=", seen)) << seen.text;
    const size_t number = seen.matched;
    ASSERT_TRUE(read_until(shell.terminal.master, "\r\n", seen)) << seen.text;
    const pid_t last = static_cast<pid_t>(atoi(seen.text.c_str() + number));
    ASSERT_GT(last, 0) << seen.text;
    ASSERT_TRUE(at_prompt(shell)) << seen.text;
    pid_t group = -1;
    ASSERT_TRUE(wait_for([&] {
        group = getpgid(last);
        return group > 0 && group != getpgid(shell.terminal.pid) && states_in_group(group).size() == 2;
    })) << "the job never had its two processes in a group of its own";

    // Open once the first command waits at the other end; closed at once.
    ASSERT_TRUE(wait_for([&] { return owned_fd(open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
    ASSERT_TRUE(wait_for([&] { return states_in_group(group) == "TT"; }))
        << "not every process of the job stopped at the read: " << states_in_group(group);
    ASSERT_TRUE(shell_knows_it_stopped(shell)) << seen.text;
    ASSERT_NO_FATAL_FAILURE(bring_back_and_type());
    EXPECT_EQ(stty(shell), before) << "the terminal is not as the shell had it";
}

std::vector<shell_case> shells_with_one_group_pipelines()
{
    std::vector<shell_case> kept;
    for (const shell_case &kind : shells) {
        if (kind.background_pipeline_is_one_group)
            kept.push_back(kind);
    }
    return kept;
}

INSTANTIATE_TEST_SUITE_P(Interactive, ShellPipeline, testing::ValuesIn(shells_with_one_group_pipelines()), row_name);

// The run as the first process of a PID namespace of its own, started from an
// interactive shell, as `unshare -fp` or a container without an init starts
// it: with `&`, or in the foreground, then ^Z and `bg`. The job's group was
// made outside the namespace: inside, getpgrp() and tcgetpgrp() both read 0,
// and a comparison of the two takes the background for the foreground. The
// kernel's checks still use the real groups: the run's read from the
// background stops the job (unshare, outside the namespace, stops; the run's
// own stop is dropped, as every stop the first process of a namespace sends
// itself, the one ^Z has it let act too), the shell reports it stopped, and
// its prompt has the terminal with echo on, where a command typed is shown
// and run by the shell, not read by the run. `fg` then has the run read the
// line with echo off.
struct namespace_case {
    const char *name;
    const char *shell; // its name in `shells`
    bool ampersand;    // started with `&`; else in the foreground, then ^Z and `bg`
};

// Not yet among them: ^Z, then `bg`. There the shell learns of the stop from
// unshare, which may stop before the run, still in its read, has taken the
// ^Z, and a line typed at the shell's prompt then can reach that read.
const namespace_case namespace_cases[] = {
    {"Dash_StartedWithAmpersand", "Dash", true},
    {"Bash_StartedWithAmpersand", "Bash", true},
};

class InAPidNamespace : public testing::TestWithParam<namespace_case> {};

TEST_P(InAPidNamespace, StopsForInputWithEchoOnAtThePromptThenFgHashesTheLine)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a PID namespace of its own needs root";
    const std::string unshare = "/usr/bin/unshare";
    if (access(unshare.c_str(), X_OK) != 0)
        GTEST_SKIP() << unshare << " is not installed (Debian package util-linux)";
    SKIP_UNDER_EMULATION("the emulator, not the program, would be the namespace's first process");
    const namespace_case &c = GetParam();
    const shell_case *kind = shell_named(c.shell);
    ASSERT_NE(kind, nullptr) << "no shell named " << c.shell;
    if (access(kind->argv[0].c_str(), X_OK) != 0)
        GTEST_SKIP() << kind->argv[0] << " is not installed";
    shell_run shell;
    ASSERT_TRUE(start_shell(shell, *kind)) << shell.terminal.seen.text;
    const std::string before = stty(shell);
    screen &seen = shell.terminal.seen;
    // No mount namespace and no /proc of its own (--mount-proc): the run
    // reads no file, and making "/" private for it fails in a chroot, where
    // "/" is no mount point.
    const std::string in_a_namespace = unshare + " -fp sh -c " + quoted("exec " + command_line());
    if (c.ampersand) {
        type(shell, in_a_namespace + " &");
        ASSERT_TRUE(at_prompt(shell)) << seen.text;
    } else {
        type(shell, in_a_namespace);
        ASSERT_TRUE(read_until(shell.terminal.master, prompt, seen)) << seen.text;
        ASSERT_TRUE(reading(shell)) << "echo never went off";
        ASSERT_NO_FATAL_FAILURE(suspend_with_the_key(shell));
        type(shell, "bg");
        ASSERT_TRUE(at_prompt(shell)) << "the shell did not get the bg typed at its prompt: " << seen.text;
    }
    // The shell's one child, unshare, is the job's process outside the namespace.
    const std::string children =
        "/proc/" + std::to_string(shell.terminal.pid) + "/task/" + std::to_string(shell.terminal.pid) + "/children";
    pid_t job = 0;
    ASSERT_TRUE(wait_for([&] {
        std::ifstream listed(children);
        return static_cast<bool>(listed >> job);
    })) << "the shell started no job";
    ASSERT_TRUE(wait_until_stopped(job)) << "the job never stopped for the run's read";
    ASSERT_TRUE(shell_knows_it_stopped(shell)) << seen.text;
    // The run, unshare's one child, cannot stop with its job: it waits for the
    // continue, asleep, rather than try its read again and again until then.
    const std::string unshares_children = "/proc/" + std::to_string(job) + "/task/" + std::to_string(job) + "/children";
    pid_t run = 0;
    ASSERT_TRUE(wait_for([&] {
        std::ifstream listed(unshares_children);
        return static_cast<bool>(listed >> run);
    })) << "no process in the namespace";
    const std::string run_stat = "/proc/" + std::to_string(run) + "/stat";
    EXPECT_TRUE(wait_for([&] {
        const char state = state_in(run_stat);
        return state == 'S' || state == 'T';
    })) << "the run never waits while its job is stopped: state "
        << state_in(run_stat);
    EXPECT_EQ(stty(shell), before) << "the shell's prompt does not have its terminal back";
    // Quoted apart, so that what the shell prints differs from the line typed.
    type(shell, "echo \"sh\"\"own\"");
    EXPECT_TRUE(read_until(shell.terminal.master, "echo \"sh\"\"own\"", seen))
        << "the command typed was not shown: " << seen.text;
    EXPECT_TRUE(read_until(shell.terminal.master, "shown", seen)) << "the shell did not run it: " << seen.text;
    ASSERT_TRUE(at_prompt(shell)) << seen.text;

    type(shell, "fg");
    ASSERT_TRUE(reading(shell)) << "the run does not read with echo off after fg: " << seen.text;
    const size_t after_fg = seen.text.size();
    type(shell, "typed after fg");
    ASSERT_NO_FATAL_FAILURE(expect_hashed(shell, after_fg));
    EXPECT_EQ(stty(shell), before) << "the terminal is not as the shell had it";
    EXPECT_EQ(end_shell(shell), "exited 0");
}

INSTANTIATE_TEST_SUITE_P(Interactive, InAPidNamespace, testing::ValuesIn(namespace_cases), row_name);

} // namespace
