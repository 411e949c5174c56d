// SPDX-License-Identifier: MIT
// The command with its standard input on a pipe or a file, judged by the
// bytes it writes, its exit status, and what crypt makes of the hash.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

using namespace harness;

namespace {

using harness::PrintTo;

std::string hashed_output(const std::string &hash) { return std::string(prompt) + "\n" + result_label + hash + "\n"; }

const std::string no_passphrase_output = std::string(prompt) + "\n";

TEST(Pipe, PrintsPromptLineFeedAndAHashOfThePassphrase)
{
    const run_result r = run("correct horse battery staple\n");
    const std::string hash = printed_hash(r.out);

    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, hashed_output(hash));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(verifies("correct horse battery staple", hash));
    EXPECT_FALSE(verifies("correct horse battery stapl", hash));
    EXPECT_FALSE(verifies("correct horse battery staple\n", hash));
}

TEST(Pipe, UsesTheLibrarysPreferredMethodAndCost)
{
    const std::string parameters = preferred_parameters();
    ASSERT_FALSE(parameters.empty());
    const std::string hash = printed_hash(run("s3cret\n").out);
    EXPECT_EQ(hash.substr(0, parameters.size()), parameters) << hash;
}

TEST(Pipe, TwoRunsOnOnePassphraseDrawDifferentSalts)
{
    const std::string first = printed_hash(run("same\n").out);
    const std::string second = printed_hash(run("same\n").out);
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, second);
    EXPECT_TRUE(verifies("same", second));
}

TEST(Pipe, ArgumentsChangeNothing)
{
    run_options options;
    options.args = {"--help", "-c", "5", "$6$salt$", ""};
    const run_result r = run("passphrase\n", options);
    const std::string hash = printed_hash(r.out);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, hashed_output(hash));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(verifies("passphrase", hash));
    EXPECT_EQ(hash.substr(0, preferred_parameters().size()), preferred_parameters());
}

TEST(Pipe, InputFromAFileGivesTheSameOutput)
{
    run_options options;
    options.input = input_source::file;
    const run_result r = run("from a file\nsecond line\n", options);
    const std::string hash = printed_hash(r.out);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, hashed_output(hash));
    EXPECT_TRUE(verifies("from a file", hash));
}

// What a command after hashpass on the same input reads: exactly what
// hashpass did not. A line longer than the entry takes is cut after 1023
// bytes, and the rest of that line is left too.
TEST(Pipe, LeavesTheRestOfTheInputUnread)
{
    std::string long_line;
    for (size_t i = 0; i < 1500; ++i)
        long_line.push_back(static_cast<char>('a' + i % 26));
    const struct {
        std::string input;
        std::string rest;
    } cases[] = {{"first\nthe rest\n", "the rest\n"},
                 {long_line + "\nnext\n", long_line.substr(1023) + "\nnext\n"},
                 {long_line.substr(0, 1023) + "\nnext\n", "\nnext\n"},
                 {long_line.substr(0, 1022) + "\nnext\n", "next\n"}};
    for (const auto &c : cases) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "\"$@\" > /dev/null; cat", "sh"};
        const std::vector<std::string> hashpass = command();
        argv.insert(argv.end(), hashpass.begin(), hashpass.end());
        const run_result r = run_program(argv, c.input);
        EXPECT_EQ(r.out, c.rest) << "input of " << c.input.size() << " bytes";
    }
}

// Signals that come and go without ending or stopping anything (a continue,
// a window resized, a child ended, urgent data) do not cut a line that
// arrives slowly on a pipe, whether they interrupt its read or not.
TEST(Pipe, HarmlessSignalsDoNotCutASlowLine)
{
    piped_run run = start_piped(command());
    ASSERT_TRUE(read_until(run.output, prompt, run.seen)) << run.seen.text;
    send(run.input, "half of ");
    for (int round = 0; round < 50; ++round) {
        for (int sig : {SIGCONT, SIGWINCH, SIGCHLD, SIGURG})
            signal_child(run.pid, sig);
    }
    send(run.input, "the line\n");
    run.input.reset();
    read_to_end(run.output, run.seen);
    const int status = run.wait();
    EXPECT_EQ(how_it_ended(status), "exited 0");
    EXPECT_TRUE(verifies("half of the line", printed_hash(run.seen.text))) << run.seen.text;
}

// A read that fails after part of the line has come: half a passphrase must
// not be hashed as if it were the whole. The read that would take the byte
// after the half fails, by strace, and no other.
TEST(Pipe, AReadErrorAfterPartOfALineEndsWithStatusOne)
{
    SKIP_WITHOUT_TRACING();
    const std::string half = "half a pass";
    const std::string input = half + "phrase\n";
    std::vector<system_call> reads;
    for (const system_call &call : calls_on_a_pipe(command(), input)) {
        if (call.line.rfind("read(0,", 0) == 0)
            reads.push_back(call);
    }
    ASSERT_GT(reads.size(), half.size()) << "not a byte at a time";
    const run_result r = run_program(with_error_at(reads[half.size()], "EIO", command()), input);
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.out, no_passphrase_output);
}

// A pipe left non-blocking, whose writer has not written yet: the run waits
// for the line, as it does on any pipe, and hashes it. It waits asleep, not
// spinning, and only after a read has found nothing there, so that a pipe
// that has its line costs no call more.
TEST(Pipe, LeftNonBlockingWaitsForTheLine)
{
    piped_run run = start_piped(command(), "", true);
    ASSERT_TRUE(read_until(run.output, prompt, run.seen)) << run.seen.text;
    const std::string stat = "/proc/" + std::to_string(run.pid) + "/stat";
    EXPECT_TRUE(wait_for([&] { return state_in(stat) == 'S'; })) << "not waiting: " << state_in(stat);
    send(run.input, "written ");
    send(run.input, "later\n");
    run.input.reset();
    read_to_end(run.output, run.seen);
    EXPECT_EQ(how_it_ended(run.wait()), "exited 0");
    EXPECT_TRUE(verifies("written later", printed_hash(run.seen.text))) << run.seen.text;
}

// The same pipe, whose writer stays open once it has written the line, as a
// program that goes on running after it has answered: the line's arrival
// ends the wait, not the writer's end, and the run hashes it at once.
TEST(Pipe, LeftNonBlockingTakesTheLineWhileTheWriterStaysOpen)
{
    piped_run run = start_piped(command(), "", true);
    ASSERT_TRUE(read_until(run.output, prompt, run.seen)) << run.seen.text;
    const std::string stat = "/proc/" + std::to_string(run.pid) + "/stat";
    ASSERT_TRUE(wait_for([&] { return state_in(stat) == 'S'; })) << "not waiting: " << state_in(stat);
    send(run.input, "written later\n");
    ASSERT_TRUE(read_result_line(run.output, run.seen, "\n")) << "no hash while the writer is open: " << run.seen.text;
    EXPECT_EQ(how_it_ended(run.wait()), "exited 0");
    EXPECT_TRUE(verifies("written later", printed_hash(run.seen.text))) << run.seen.text;
}

// The same pipe, whose writer ends after it has written part of a line or
// nothing at all, once the run waits: the end of the input ends the wait and
// the read, as on any pipe, with the part as the passphrase or with none.
// Read again, the end only says so again: a run that took it for nothing yet
// would read it for ever.
struct ending_case {
    const char *name;
    const char *written;
    const char *passphrase; // hashed, or none
};

class LeftNonBlockingEnds : public testing::TestWithParam<ending_case> {};

TEST_P(LeftNonBlockingEnds, WithTheInput)
{
    const ending_case &c = GetParam();
    piped_run run = start_piped(command(), "", true);
    ASSERT_TRUE(read_until(run.output, prompt, run.seen)) << run.seen.text;
    const std::string stat = "/proc/" + std::to_string(run.pid) + "/stat";
    ASSERT_TRUE(wait_for([&] { return state_in(stat) == 'S'; })) << "not waiting: " << state_in(stat);
    send(run.input, c.written);
    run.input.reset();
    read_to_end(run.output, run.seen);
    const int status = run.wait();
    if (c.passphrase == nullptr) {
        EXPECT_EQ(how_it_ended(status), "exited 1");
        EXPECT_EQ(run.seen.text, no_passphrase_output);
        return;
    }
    EXPECT_EQ(how_it_ended(status), "exited 0");
    EXPECT_TRUE(verifies(c.passphrase, printed_hash(run.seen.text))) << run.seen.text;
}

INSTANTIATE_TEST_SUITE_P(Pipes, LeftNonBlockingEnds,
                         testing::Values(ending_case{"WithoutALineFeed", "written later", "written later"},
                                         ending_case{"WithNothing", "", nullptr}),
                         row_name);

// What the line on standard input yields: the passphrase that was hashed, or
// none, in which case only the prompt and a line feed are written.
struct entry_case {
    const char *name;
    std::string input;
    bool hashed;
    std::string passphrase;
};

class PipedLine : public testing::TestWithParam<entry_case> {};

TEST_P(PipedLine, HashesWhatTheLineHolds)
{
    const entry_case &c = GetParam();
    const run_result r = run(c.input);
    EXPECT_EQ(r.err, "");
    if (!c.hashed) {
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_EQ(r.out, no_passphrase_output);
        return;
    }
    const std::string hash = printed_hash(r.out);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, hashed_output(hash));
    EXPECT_TRUE(verifies(c.passphrase, hash)) << "passphrase was not hashed as given";
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Lines, PipedLine,
    testing::Values(entry_case{"TextAndLineFeed", "abc\n", true, "abc"},
                    entry_case{"TextWithoutLineFeed", "abc", true, "abc"}, entry_case{"SingleByte", "x\n", true, "x"},
                    entry_case{"OnlyTheFirstLine", "first\nsecond\n", true, "first"},
                    entry_case{"BlanksAndTabsKept", " \t pass word \t\n", true, " \t pass word \t"},
                    entry_case{"CarriageReturnKept", "dos line\r\n", true, "dos line\r"},
                    entry_case{"EndsAtNulByte", "before\0after\n"s, true, "before"},
                    entry_case{"EightBitBytesUnchanged", "gr\xc3\xbc\xc3\x9f \xff\x01\n", true,
                               "gr\xc3\xbc\xc3\x9f \xff\x01"},
                    entry_case{"LongestTheLibraryTakes", std::string(511, 'p') + "\n", true, std::string(511, 'p')},
                    entry_case{"EmptyInput", "", false, ""}, entry_case{"OnlyALineFeed", "\n", false, ""},
                    entry_case{"LineFeedThenText", "\nlater\n", false, ""},
                    entry_case{"StartsWithNulByte", "\0hidden\n"s, false, ""},
                    // The library refuses passphrases of 512 bytes and more; with no hash
                    // there is no result line, and the status says so.
                    entry_case{"TooLongForTheLibrary", std::string(512, 'p') + "\n", false, ""},
                    entry_case{"LongerThanTheEntryBuffer", std::string(3000, 'q') + "\n", false, ""}),
    row_name);

} // namespace
