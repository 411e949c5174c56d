// SPDX-License-Identifier: MIT
// The documented ways to set a password from hashpass, run as written under
// dash and bash on a throwaway account: the account takes the printed hash
// when hashpass succeeds, and is left exactly as it was when it fails.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "harness.h"

using namespace harness;

namespace {

// As the README and the man page show them.
const char *const with_chpasswd = "out=$(hashpass < passphrase.txt) &&\n"
                                  "printf 'alice:%s\\n' \"${out##*Hashed passphrase is: }\" | chpasswd -e\n";
const char *const with_usermod = "out=$(hashpass < passphrase.txt) &&\n"
                                 "usermod -p \"${out##*Hashed passphrase is: }\" alice\n";
const char *const only_the_hash = "out=$(hashpass < passphrase.txt) &&\n"
                                  "printf '%s\\n' \"${out##*Hashed passphrase is: }\"\n";
const char *const from_a_pipe = "printf '%s\\n' \"$passphrase\" | hashpass\n";

std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The lines without their indent, and without the shell's prompt where an
// example shows a command with what it prints.
std::vector<std::string> trimmed_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t from = line.find_first_not_of(" \t");
        const size_t to = line.find_last_not_of(" \t");
        std::string trimmed = from == std::string::npos ? "" : line.substr(from, to - from + 1);
        if (trimmed.rfind("$ ", 0) == 0)
            trimmed.erase(0, 2);
        lines.push_back(trimmed);
    }
    return lines;
}

// True when the lines of `example` follow one another somewhere in `text`.
bool shows(const std::string &text, const std::string &example)
{
    const std::vector<std::string> have = trimmed_lines(text);
    const std::vector<std::string> want = trimmed_lines(example);
    for (size_t at = 0; at + want.size() <= have.size(); ++at) {
        if (std::equal(want.begin(), want.end(), have.begin() + static_cast<long>(at)))
            return true;
    }
    return false;
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(Examples, AreTheOnesTheReadmeAndTheManPageShow)
{
    const std::string readme = file_text(HASHPASS_README);
    const run_result man = run_program({"/usr/bin/groff", "-man", "-Tascii", "-P-cbu", HASHPASS_MAN_PAGE}, "");
    ASSERT_EQ(man.exit_code(), 0) << man.err;
    for (const char *example : {with_chpasswd, with_usermod, only_the_hash, from_a_pipe}) {
        EXPECT_TRUE(shows(readme, example)) << "the README does not show:\n" << example;
        EXPECT_TRUE(shows(man.out, example)) << "the man page does not show:\n" << example;
    }
}

// Runs an example under `shell` in `dir`, which holds the passphrase file,
// with this build's hashpass and, for the account examples, `user`.
run_result run_example(const char *shell, const char *example, const temp_folder &dir, const std::string &user = "")
{
    std::string script = replaced(example, "hashpass <", command_line() + " <");
    script = replaced(script, "| hashpass", "| " + command_line());
    script = replaced(script, "alice", user);
    run_options options;
    options.directory = dir.path;
    return run_program({shell, "-c", script}, "", options);
}

const char *const shells[] = {"/bin/sh", "/bin/bash"};

// The passphrase files of a run that fails: no hash may come of them.
struct failing_file {
    const char *name;
    const char *content; // null: no file at all
};
const failing_file failing_files[] = {{"empty file", ""}, {"empty line", "\n"}, {"missing file", nullptr}};

void write_passphrase_file(const temp_folder &dir, const char *content)
{
    if (content == nullptr)
        unlink(dir.file("passphrase.txt").c_str());
    else
        ASSERT_TRUE(write_file(dir.file("passphrase.txt"), content));
}

// Keeping only the hash: it is printed, alone, when hashpass succeeds, and
// nothing is printed and the status is not 0 when it fails, so that no
// script ever takes an empty hash for one.
TEST(OnlyTheHash, IsPrintedOnlyWhenTheRunSucceeds)
{
    const temp_folder dir;
    for (const char *shell : shells) {
        SCOPED_TRACE(shell);
        ASSERT_NO_FATAL_FAILURE(write_passphrase_file(dir, "examples passphrase\n"));
        const run_result good = run_example(shell, only_the_hash, dir);
        EXPECT_EQ(good.exit_code(), 0) << good.err;
        ASSERT_FALSE(good.out.empty());
        const std::string hash = good.out.substr(0, good.out.size() - 1);
        EXPECT_EQ(good.out, hash + "\n");
        EXPECT_TRUE(verifies("examples passphrase", hash)) << good.out;
        for (const failing_file &file : failing_files) {
            SCOPED_TRACE(file.name);
            ASSERT_NO_FATAL_FAILURE(write_passphrase_file(dir, file.content));
            const run_result failed = run_example(shell, only_the_hash, dir);
            EXPECT_NE(failed.exit_code(), 0);
            EXPECT_EQ(failed.out, "");
        }
    }
}

// The pipe's example hashes the line the variable holds.
TEST(FromAPipe, HashesWhatTheVariableHolds)
{
    const temp_folder dir;
    const std::string example = std::string("passphrase='examples passphrase'\n") + from_a_pipe;
    for (const char *shell : shells) {
        SCOPED_TRACE(shell);
        const run_result r = run_example(shell, example.c_str(), dir);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_TRUE(verifies("examples passphrase", printed_hash(r.out))) << r.out;
    }
}

// The account's line in /etc/shadow.
std::string shadow_entry(const std::string &user)
{
    std::istringstream shadow(file_text("/etc/shadow"));
    for (std::string line; std::getline(shadow, line);) {
        if (line.rfind(user + ":", 0) == 0)
            return line;
    }
    return "";
}

std::string password_field(const std::string &entry)
{
    const size_t from = entry.find(':') + 1;
    return entry.substr(from, entry.find(':', from) - from);
}

// The throwaway accounts are named for the test process that made them, so
// that one a killed run left behind is known by a process that is gone.
const std::string account_prefix = "hpexample";

std::string account_of(pid_t owner) { return account_prefix + std::to_string(owner); }

bool make_account(const std::string &name)
{
    return run_program({"/usr/sbin/useradd", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                        "/usr/sbin/nologin", name},
                       "")
               .exit_code() == 0;
}

bool has_account(const std::string &name)
{
    return file_text("/etc/passwd").find("\n" + name + ":") != std::string::npos;
}

// Removes the accounts of test processes that have ended without removing
// their own, as the temporary folders of a killed run are removed.
void remove_left_accounts()
{
    std::istringstream passwd(file_text("/etc/passwd"));
    for (std::string line; std::getline(passwd, line);) {
        const std::string name = line.substr(0, line.find(':'));
        const std::string digits = name.substr(std::min(name.size(), account_prefix.size()));
        if (name.rfind(account_prefix, 0) != 0 || digits.empty() ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const long owner = atol(digits.c_str());
        if (owner > 0 && kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH)
            run_program({"/usr/sbin/userdel", name}, "");
    }
}

// A process ID that no process has now: a child's, once it has been reaped.
pid_t gone_pid()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    wait_end(child);
    return child;
}

class OnAnAccount : public testing::Test {
protected:
    static std::string user;

    static void SetUpTestSuite()
    {
        if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0)
            return;
        remove_left_accounts();
        user = account_of(getpid());
        if (!make_account(user))
            user.clear();
    }

    static void TearDownTestSuite()
    {
        if (!user.empty())
            run_program({"/usr/sbin/userdel", user}, "");
        user.clear();
    }

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to make and change a throwaway account";
        ASSERT_FALSE(user.empty()) << "could not make the throwaway account";
    }

    temp_folder dir;
};

std::string OnAnAccount::user;

const char *const examples[] = {with_chpasswd, with_usermod};

TEST_F(OnAnAccount, AGoodPassphraseSetsThePrintedHash)
{
    ASSERT_NO_FATAL_FAILURE(write_passphrase_file(dir, "examples passphrase\n"));
    std::string previous = password_field(shadow_entry(user));
    for (const char *shell : shells) {
        for (const char *example : examples) {
            SCOPED_TRACE(std::string(shell) + ": " + example);
            const run_result r = run_example(shell, example, dir, user);
            EXPECT_EQ(r.exit_code(), 0) << r.err;
            const std::string stored = password_field(shadow_entry(user));
            // Every run draws a new salt: an example that set nothing would
            // leave the hash an earlier one stored.
            EXPECT_NE(stored, previous) << "the example did not set the password";
            EXPECT_TRUE(verifies("examples passphrase", stored)) << "stored: " << stored;
            EXPECT_EQ(stored.substr(0, preferred_parameters().size()), preferred_parameters());
            previous = stored;
        }
    }
}

// What a killed run left is removed by the next; an account of a process
// that is still there is not.
TEST_F(OnAnAccount, OneLeftByAKilledRunIsRemoved)
{
    const pid_t gone = gone_pid();
    ASSERT_GT(gone, 0);
    const std::string left = account_of(gone);
    ASSERT_TRUE(make_account(left));
    remove_left_accounts();
    EXPECT_FALSE(has_account(left)) << left;
    EXPECT_TRUE(has_account(user)) << user;
    if (has_account(left))
        run_program({"/usr/sbin/userdel", left}, "");
}

TEST_F(OnAnAccount, AFailedRunChangesNothing)
{
    for (const failing_file &file : failing_files) {
        ASSERT_NO_FATAL_FAILURE(write_passphrase_file(dir, file.content));
        for (const char *shell : shells) {
            for (const char *example : examples) {
                SCOPED_TRACE(std::string(file.name) + ", " + shell + ": " + example);
                const std::string before = shadow_entry(user);
                const run_result r = run_example(shell, example, dir, user);
                EXPECT_NE(r.exit_code(), 0);
                EXPECT_EQ(shadow_entry(user), before) << "the account was changed";
            }
        }
    }
}

} // namespace
