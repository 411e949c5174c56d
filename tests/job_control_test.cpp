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
    terminal_run shell = start_on_terminal({"/bin/bash", "--norc", "--noprofile", "--noediting", "-i"},
                                           fresh_attributes(), {"PS1=READY> ", "HISTFILE=/dev/null", "LC_ALL=C"});
    std::string screen;
    ASSERT_TRUE(read_until(shell.master, shell_prompt, screen)) << screen;

    send(shell.master, std::string(binary) + "\n");
    ASSERT_TRUE(read_until(shell.master, prompt, screen)) << screen;
    ASSERT_TRUE(wait_for_echo(shell.master, false));

    send(shell.master, "\x1a");
    ASSERT_TRUE(read_until(shell.master, "Stopped", screen)) << screen;
    ASSERT_TRUE(read_until(shell.master, shell_prompt, screen)) << screen;
    EXPECT_TRUE(wait_for_echo(shell.master, true)) << "echo off at the shell's prompt";

    send(shell.master, "fg\n");
    ASSERT_TRUE(wait_for_echo(shell.master, false)) << "echo stayed on after fg";
    const size_t after_fg = screen.size();
    send(shell.master, "typed after fg\n");
    ASSERT_TRUE(read_until(shell.master, shell_prompt, screen)) << screen;
    send(shell.master, "echo \"status=$?\"\n");
    ASSERT_TRUE(read_until(shell.master, "status=", screen)) << screen;
    ASSERT_TRUE(read_until(shell.master, shell_prompt, screen)) << screen;

    const std::string shown = screen.substr(after_fg);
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
