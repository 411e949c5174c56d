// SPDX-License-Identifier: MIT
// The command when the crypt library or the standard streams fail: no
// result line that is not a hash, and no status 0 without the result line.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "harness.h"

using namespace harness;

namespace {

using harness::PrintTo;

const std::string prompt_and_line_feed = std::string(prompt) + "\n";

run_options with_failing(const char *call)
{
    run_options options;
    options.env = failing_crypt(call);
    return options;
}

const std::string both_called = "called crypt_gensalt_ra\ncalled crypt_ra\n";

TEST(Faults, TheInterposedLibraryPassesCallsThroughWhenNothingFails)
{
    const run_result r = run("passphrase\n", with_failing("nothing"));
    const std::string hash = printed_hash(r.out);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_TRUE(verifies("passphrase", hash));
    EXPECT_EQ(r.err, both_called);
}

// What the crypt library is asked, and what comes of it: no result line
// without a hash, and no call at all without a passphrase.
struct library_case {
    const char *name;
    std::string input;
    const char *mode;
    std::string calls;
};

class Library : public testing::TestWithParam<library_case> {};

TEST_P(Library, NoResultLineAndStatusOne)
{
    const library_case &c = GetParam();
    const run_result r = run(c.input, with_failing(c.mode));
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.out, prompt_and_line_feed);
    EXPECT_EQ(r.err, c.calls);
}

INSTANTIATE_TEST_SUITE_P(Calls, Library,
                         testing::Values(library_case{"NoSettingMeansNoHashing", "passphrase\n", "gensalt",
                                                      "called crypt_gensalt_ra\n"},
                                         library_case{"NoHash", "passphrase\n", "crypt", both_called},
                                         library_case{"EmptyInputCallsNothing", "", "nothing", ""},
                                         library_case{"EmptyLineCallsNothing", "\n", "nothing", ""}),
                         row_name);

TEST(Faults, AFullOutputIsAFailure)
{
    run_options options;
    options.output = output_sink::dev_full;
    const run_result r = run("passphrase\n", options);
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.err, "");
}

// Closed descriptors: the run ends quietly, with status 1 when nothing
// could be read or the result could not be written.
struct closed_case {
    const char *name;
    input_source input;
    output_sink output;
    std::string expected_out;
};

class Closed : public testing::TestWithParam<closed_case> {};

TEST_P(Closed, EndsWithStatusOneAndNoMessage)
{
    const closed_case &c = GetParam();
    run_options options;
    options.input = c.input;
    options.output = c.output;
    const run_result r = run("passphrase\n", options);
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.out, c.expected_out);
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, Closed,
    testing::Values(closed_case{"Input", input_source::closed, output_sink::pipe, prompt_and_line_feed},
                    closed_case{"Output", input_source::pipe, output_sink::closed, ""},
                    closed_case{"Both", input_source::closed, output_sink::closed, ""},
                    // Every write fails with EIO there.
                    closed_case{"HungUpTerminal", input_source::pipe, output_sink::hung_up_terminal, ""}),
    row_name);

} // namespace

namespace {

// A real fault, the processor's own, while echo is off: a C library's
// terminal call faults once it finds echo off, which is as soon as the run
// has taken the terminal. The fault ends the run by its signal, at once, and
// the terminal is given back first, without what was typed: typed ahead, so
// that it is there before the fault, however slow the run's start. A fault
// held back like the other signals would end the run with echo off; one
// merely recorded would fault again for ever.
TEST(Faults, ARealFaultWhileEchoIsOffEndsTheRunWithEchoOn)
{
    static const int library = open(FAULTING_TERMINAL, O_RDONLY);
    ASSERT_GE(library, 0) << FAULTING_TERMINAL;
    const termios before = fresh_attributes();
    terminal_options options;
    options.env = {"LD_PRELOAD=/proc/self/fd/" + std::to_string(library)};
    options.typed_ahead = "partialSECRET";
    terminal_run run = start_on_terminal(command(), before, options);
    run.held = keep_other_side_open(run.master);
    EXPECT_EQ(how_it_ended(run.wait()), "killed by SIGSEGV");
    EXPECT_TRUE(same_attributes(attributes(run.master), before)) << "echo left off";
    EXPECT_EQ(pending_input(run.master, run.held), "") << "the next reader gets what was typed";
}

} // namespace
