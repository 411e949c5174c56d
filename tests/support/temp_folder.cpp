// SPDX-License-Identifier: MIT
#include "temp_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace harness {

namespace {

// Whether the test process that made a folder named "PID-..." is gone.
bool maker_gone(const std::string &name)
{
    const pid_t maker = static_cast<pid_t>(atoi(name.c_str()));
    return maker > 0 && kill(maker, 0) != 0 && errno == ESRCH;
}

// A new folder in `parent`, named for this process.
std::string folder_in(const std::string &parent, const std::string &prefix)
{
    std::string name = parent + "/" + prefix + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(name.data()) == nullptr)
        abort();
    return name;
}

const char *const reachable_parent = "/tmp";
const std::string reachable_prefix = "hashpass-tests-";

} // namespace

temp_folder::temp_folder()
{
    std::filesystem::create_directories(HASHPASS_TEST_TEMP);
    // A test killed at its time limit leaves its folder behind, a secret
    // input line or a core image in it: the folders of test processes that
    // are gone are removed here, by the next test that makes one.
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(HASHPASS_TEST_TEMP, ignored)) {
        if (maker_gone(entry.path().filename()))
            std::filesystem::remove_all(entry.path(), ignored);
    }
    path = folder_in(HASHPASS_TEST_TEMP, "");
}

temp_folder::~temp_folder()
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

reachable_folder::reachable_folder()
{
    // Others write to /tmp too: only a folder of this user's, a folder and
    // not a link, is taken for one a killed test left behind.
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(reachable_parent, ignored)) {
        const std::string name = entry.path().filename();
        struct stat found {};
        if (name.starts_with(reachable_prefix) && lstat(entry.path().c_str(), &found) == 0 && S_ISDIR(found.st_mode) &&
            found.st_uid == geteuid() && maker_gone(name.substr(reachable_prefix.size())))
            std::filesystem::remove_all(entry.path(), ignored);
    }
    path = folder_in(reachable_parent, reachable_prefix);
    // mkdtemp makes it for its owner alone.
    if (chmod(path.c_str(), 0755) != 0)
        abort();
}

reachable_folder::~reachable_folder()
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string reachable_folder::copy(const std::string &file) const
{
    const std::string to = path + "/" + std::filesystem::path(file).filename().string();
    std::filesystem::copy_file(file, to);
    std::filesystem::permissions(to, std::filesystem::perms(0755));
    return to;
}

bool write_file(const std::string &path, const std::string &content)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0 && done == content.size();
}

} // namespace harness
