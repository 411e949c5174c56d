// SPDX-License-Identifier: MIT
#include "temp_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <string>
#include <unistd.h>

namespace harness {

temp_folder::temp_folder()
{
    std::filesystem::create_directories(HASHPASS_TEST_TEMP);
    // A test killed at its time limit leaves its folder behind, a secret
    // input line or a core image in it: the folders of test processes that
    // are gone are removed here, by the next test that makes one.
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(HASHPASS_TEST_TEMP, ignored)) {
        const pid_t owner = static_cast<pid_t>(atoi(entry.path().filename().c_str()));
        if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH)
            std::filesystem::remove_all(entry.path(), ignored);
    }
    std::string name = std::string(HASHPASS_TEST_TEMP) + "/" + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(name.data()) == nullptr)
        abort();
    path = name;
}

temp_folder::~temp_folder()
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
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
