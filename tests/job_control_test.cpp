// SPDX-License-Identifier: MIT
// The command as a job of a real interactive shell: suspended with the
// suspend key, brought back with `fg`, and finished there.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

using namespace harness;

namespace {

const char *const shell_prompt = "READY> ";

TEST(JobControl, APassphraseTypedAfterFgIsNotShownAndIsHashed)
{
    terminal_options options;
    options.env = {"PS1=READY> ", "HISTFILE=/dev/null", "LC_ALL=C"};
    terminal_run shell =
        start_on_terminal({"/bin/bash", "--norc", "--noprofile", "--noediting", "-i"}, fresh_attributes(), options);
    screen seen;
    ASSERT_TRUE(read_until(shell.master, shell_prompt, seen)) << seen.text;

    send(shell.master, command_line() + "\n");
    ASSERT_TRUE(read_until(shell.master, prompt, seen)) << seen.text;
    ASSERT_TRUE(wait_for_echo(shell.master, false));

    send(shell.master, "\x1a");
    ASSERT_TRUE(read_until(shell.master, "Stopped", seen)) << seen.text;
    ASSERT_TRUE(read_until(shell.master, shell_prompt, seen)) << seen.text;
    EXPECT_TRUE(wait_for_echo(shell.master, true)) << "echo off at the shell's prompt";

    send(shell.master, "fg\n");
    ASSERT_TRUE(wait_for_echo(shell.master, false)) << "echo stayed on after fg";
    const size_t after_fg = seen.text.size();
    send(shell.master, "typed after fg\n");
    ASSERT_TRUE(read_until(shell.master, shell_prompt, seen)) << seen.text;
    send(shell.master, "echo \"status=$?\"\n");
    ASSERT_TRUE(read_until(shell.master, "status=", seen)) << seen.text;
    ASSERT_TRUE(read_until(shell.master, shell_prompt, seen)) << seen.text;

    const std::string shown = seen.text.substr(after_fg);
    EXPECT_EQ(shown.find("typed"), std::string::npos) << "the passphrase was shown: " << shown;
    EXPECT_NE(shown.find("status=0"), std::string::npos) << shown;
    const std::string hash = printed_hash(shown);
    EXPECT_EQ(crypt_of("typed after fg", hash), hash) << shown;

    send(shell.master, "exit\n");
    const int status = wait_end(shell.pid);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    close(shell.master);
}

} // namespace
