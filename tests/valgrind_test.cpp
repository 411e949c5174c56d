// SPDX-License-Identifier: MIT
// The real binary under valgrind's memcheck on every way a run can end: no
// invalid access, no uninitialised byte handed to the system, nothing leaked.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

using namespace harness;

namespace {

using harness::PrintTo;

const char *const valgrind = "/usr/bin/valgrind";

// Memcheck reports on standard error, which the program itself never
// writes: a log file would take the place of a closed standard output.
const std::vector<std::string> memcheck = {valgrind,
                                           "--log-fd=2",
                                           "--error-exitcode=99",
                                           "--leak-check=full",
                                           "--show-leak-kinds=definite,indirect,possible",
                                           "--errors-for-leak-kinds=definite,indirect,possible",
                                           "--track-origins=yes"};

// Empty when memcheck's report says there was no error; the report otherwise.
std::string errors_in(const std::string &report)
{
    if (report.find("ERROR SUMMARY: 0 errors from 0 contexts") != std::string::npos)
        return "";
    return report.empty() ? "no report from memcheck" : report;
}

class Memcheck : public testing::Test {
protected:
    void SetUp() override
    {
#ifdef HASHPASS_SANITIZED
        GTEST_SKIP() << "memcheck does not run sanitized binaries";
#endif
        SKIP_UNDER_EMULATION("this valgrind is for the machine's own processor, not the emulated one");
        if (access(valgrind, X_OK) != 0)
            GTEST_SKIP() << "valgrind is not installed";
    }
};

struct path_case {
    const char *name;
    std::string input;
    const char *failing_call; // made to fail by the preloaded library, or null
    input_source in;
    output_sink out;
    int status;
};

class MemcheckPath : public Memcheck, public testing::WithParamInterface<path_case> {};

TEST_P(MemcheckPath, RunsCleanToItsStatus)
{
    const path_case &c = GetParam();
    run_options options;
    options.wrapper = memcheck;
    options.input = c.in;
    options.output = c.out;
    if (c.failing_call != nullptr)
        options.env = failing_crypt(c.failing_call);

    const run_result r = run(c.input, options);
    EXPECT_EQ(errors_in(r.err), "");
    EXPECT_EQ(r.exit_code(), c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, MemcheckPath,
    testing::Values(path_case{"Hashed", "passphrase\n", nullptr, input_source::pipe, output_sink::pipe, 0},
                    path_case{"HashedFromAFile", "passphrase", nullptr, input_source::file, output_sink::pipe, 0},
                    path_case{"NoPassphrase", "\n", nullptr, input_source::pipe, output_sink::pipe, 1},
                    path_case{"EmptyInput", "", nullptr, input_source::pipe, output_sink::pipe, 1},
                    path_case{"TooLong", std::string(700, 'x') + "\n", nullptr, input_source::pipe, output_sink::pipe,
                              1},
                    path_case{"NoSetting", "passphrase\n", "gensalt", input_source::pipe, output_sink::pipe, 1},
                    path_case{"NoHash", "passphrase\n", "crypt", input_source::pipe, output_sink::pipe, 1},
                    path_case{"FullOutput", "passphrase\n", nullptr, input_source::pipe, output_sink::dev_full, 1},
                    path_case{"ClosedInput", "", nullptr, input_source::closed, output_sink::pipe, 1},
                    path_case{"ClosedOutput", "passphrase\n", nullptr, input_source::pipe, output_sink::closed, 1}),
    row_name);

// At a terminal, each way a typed line can end: a line feed, ^D twice after
// some bytes (no line feed to cut), and a line longer than the entry, whose
// rest is read and dropped.
struct typed_case {
    const char *name;
    std::string typed;
    int status;
};

class MemcheckTerminal : public Memcheck, public testing::WithParamInterface<typed_case> {};

TEST_P(MemcheckTerminal, RunsCleanToItsStatus)
{
    const typed_case &c = GetParam();
    std::vector<std::string> argv = memcheck;
    argv.emplace_back(binary);
    terminal_options options;
    options.timeout_ms = 60000;
    terminal_run run = start_at_prompt(argv, fresh_attributes(), options);
    ASSERT_TRUE(run.ready) << run.seen.text;
    send(run.master, c.typed);
    const int status = run.wait(120000);
    read_to_end(run.master, run.seen);
    EXPECT_EQ(errors_in(run.seen.text), "");
    EXPECT_EQ(how_it_ended(status), "exited " + std::to_string(c.status));
}

INSTANTIATE_TEST_SUITE_P(Typed, MemcheckTerminal,
                         testing::Values(typed_case{"Line", "on a terminal\n", 0},
                                         typed_case{"EndedByEndOfInput", "on a terminal\x04\x04", 0},
                                         typed_case{"LongerThanTheEntry", std::string(1100, 'k') + "\n", 1}),
                         row_name);

// Through the handler of a stop signal, so that its own calls are checked
// too. valgrind drops the default action of a stop signal that the program
// raises itself, so the handler comes straight back as if continued at once:
// it puts the terminal back, then switches echo off again. The master side in
// packet mode reports the first of those changes.
TEST_F(Memcheck, ThroughTheStopHandler)
{
    std::vector<std::string> argv = memcheck;
    argv.emplace_back(binary);
    job_options options;
    options.packet_mode = true;
    options.attrs.c_lflag |= EXTPROC;
    job_run job = start_as_job(argv, options);
    ASSERT_GT(job.pid, 0);
    screen shown;
    ASSERT_TRUE(wait_for_echo(job.master, false, 60000));
    while (attributes_changed(job.master, shown)) {
    }

    signal_child(job.pid, SIGTSTP);
    ASSERT_TRUE(attributes_changed(job.master, shown, 60000)) << "the handler did not put the terminal back";
    packet_mode(job.master, false);
    ASSERT_TRUE(wait_for_echo(job.master, false, 60000)) << "echo not switched off again";
    send(job.master, "after a stop\n");
    EXPECT_EQ(next_event(job, 120000), "exited 0");
    read_to_end(job.master, shown);
    EXPECT_EQ(errors_in(shown.text), "");
}

} // namespace
