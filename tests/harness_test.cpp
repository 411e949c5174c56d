// SPDX-License-Identifier: MIT
// What the tests rely on the harness for, where a fault of the harness would
// look like one of the program's, or would reach beyond the test.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>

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

} // namespace
