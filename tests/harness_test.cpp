// SPDX-License-Identifier: MIT
// What the tests rely on the harness for, where a fault of the harness would
// look like one of the program's, or would reach beyond the test.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>

#include "harness.h"

using namespace harness;

namespace {

// The job-control parent's own report: a stopped job that is continued and
// ends before the parent looks has been continued all the same. The parent is
// held stopped over both changes, so that it sees only the end; the tests that
// wait for "continued" after `fg` rely on this whatever the machine's load.
TEST(JobParent, ReportsTheContinueOfAJobThatEndedBeforeItLooked)
{
    job_run job = start_as_job({"/bin/sh", "-c", "kill -STOP $$; exit 3"});
    ASSERT_GT(job.pid, 0);
    ASSERT_EQ(next_event(job), "stopped " + std::to_string(SIGSTOP));
    ASSERT_EQ(signal_child(job.parent, SIGSTOP), 0);
    ASSERT_TRUE(wait_until_stopped(job.parent));
    ASSERT_EQ(signal_child(job.pid, SIGCONT), 0);
    const std::string job_stat = "/proc/" + std::to_string(job.pid) + "/stat";
    ASSERT_TRUE(wait_for([&] { return state_in(job_stat) == 'Z'; })) << "the job did not end";
    ASSERT_EQ(signal_child(job.parent, SIGCONT), 0);
    EXPECT_EQ(next_event(job), "continued");
    EXPECT_EQ(next_event(job), "exited 3");
}

// A child's pid that is not a process ID, as a failed fork leaves it, signals
// nothing: -1 would be every process the test may signal, as root the whole
// machine's. Signal 0 checks what would be sent without sending anything.
TEST(Signals, ReachOnlyAProcessTheTestStarted)
{
    for (pid_t not_a_child : {-1, 0}) {
        errno = 0;
        EXPECT_EQ(signal_child(not_a_child, 0), -1) << not_a_child;
        EXPECT_EQ(errno, EINVAL) << not_a_child;
        errno = 0;
        EXPECT_EQ(signal_group(not_a_child, 0), -1) << not_a_child;
        EXPECT_EQ(errno, EINVAL) << not_a_child;
    }
    job_run job = start_as_job({"/bin/sh", "-c", "kill -STOP $$; exit 0"});
    ASSERT_GT(job.pid, 0);
    EXPECT_EQ(signal_child(job.pid, 0), 0);
    EXPECT_EQ(signal_group(job.pid, 0), 0);
}

// The calls of a traced run, kept for the next test process, are those the
// run makes now: with a C library that makes one call more (preloaded here,
// as an upgrade would bring it), the list is traced anew, and each call the
// run itself makes keeps its place's name, by which the table names its rows.
TEST(TracedCalls, FollowALibraryThatMakesOneCallMore)
{
    SKIP_WITHOUT_TRACING();
    const std::vector<system_call> plain = calls_while_guarded(command(), "line\n");
    ASSERT_FALSE(plain.empty());
    const char *const preloaded = getenv("LD_PRELOAD");
    const std::string kept_preload = preloaded != nullptr ? preloaded : "";
    // Named by a descriptor that the run inherits, as the loader splits
    // LD_PRELOAD at blanks and a build tree's path may hold one.
    const owned_fd library{open(EXTRA_IOCTL, O_RDONLY)};
    ASSERT_GE(library, 0) << EXTRA_IOCTL;
    ASSERT_EQ(setenv("LD_PRELOAD", ("/proc/self/fd/" + std::to_string(library)).c_str(), 1), 0);
    const std::vector<system_call> more = calls_while_guarded(command(), "line\n");
    if (preloaded != nullptr)
        setenv("LD_PRELOAD", kept_preload.c_str(), 1);
    else
        unsetenv("LD_PRELOAD");

    auto places = [](const std::vector<system_call> &calls, const std::string &kind) {
        std::map<std::string, system_call> found;
        for (const system_call &call : calls) {
            if (call.place.rfind(kind + "_", 0) == 0)
                found[call.place] = call;
        }
        return found;
    };
    const auto asked = places(plain, "ioctl_TCGETS");
    EXPECT_GT(places(more, "ioctl_TCGETS").size(), asked.size()) << "the list kept was not traced anew";
    const auto set = places(plain, "ioctl_TCSETS");
    const auto set_with_more = places(more, "ioctl_TCSETS");
    ASSERT_FALSE(set.empty());
    ASSERT_EQ(set_with_more.size(), set.size());
    for (const auto &[place, call] : set) {
        EXPECT_GT(set_with_more.at(place).ordinal, call.ordinal) << place;
        EXPECT_EQ(set_with_more.at(place).line.substr(0, 40), call.line.substr(0, 40)) << place;
    }
}

// A test named in CTest's list that no longer exists, such as a table's row
// whose call the run no longer makes, fails rather than passes having run
// nothing.
TEST(TestNames, ThatSelectNoTestFail)
{
    // This test program, run as the binary is run here: behind the emulator
    // when there is one.
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self);
    ASSERT_GT(length, 0);
    auto this_program = [&](const std::string &filter) {
        std::vector<std::string> argv = command();
        argv.back() = std::string(self, static_cast<size_t>(length));
        argv.push_back("--gtest_filter=" + filter);
        return argv;
    };
    const run_result none = run_program(this_program("No.SuchTest"), "");
    EXPECT_EQ(none.exit_code(), 1) << none.err;
    EXPECT_NE(none.err.find("no test matches the filter No.SuchTest"), std::string::npos) << none.err;
    const run_result one = run_program(this_program("Signals.*"), "");
    EXPECT_EQ(one.exit_code(), 0) << one.out;
}

} // namespace
