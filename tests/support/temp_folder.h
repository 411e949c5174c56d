// SPDX-License-Identifier: MIT
// Temporary files of the tests' own, under the build tree, and the copies
// that a test runs as another user, outside it.
#ifndef HASHPASS_TESTS_TEMP_FOLDER_H
#define HASHPASS_TESTS_TEMP_FOLDER_H

#include <string>

namespace harness {

// A folder of the test's own under the build tree, removed with all it holds
// when the handle goes. Nothing goes to the system's temporary folder, and
// what a killed test left behind is removed when the next folder is made.
struct temp_folder {
    std::string path;
    temp_folder();
    temp_folder(const temp_folder &) = delete;
    temp_folder &operator=(const temp_folder &) = delete;
    ~temp_folder();
    std::string file(const std::string &name) const { return path + "/" + name; }
};
// A folder that every user may enter, under /tmp, holding copies of what a
// test runs as another user, each runnable by all (mode 0755). It lies
// outside the build tree because a checkout under a folder that only its
// owner may enter (root's home, or one that mktemp -d made) keeps every other
// user out of the build tree, and so out of the binary there. The folder and
// its copies are removed when the handle goes; what a killed test left behind
// is removed when the next folder is made, as temp_folder does. Nothing secret
// goes here.
struct reachable_folder {
    std::string path;
    reachable_folder();
    reachable_folder(const reachable_folder &) = delete;
    reachable_folder &operator=(const reachable_folder &) = delete;
    ~reachable_folder();
    // Copies the file in, under its own name; the copy's path.
    std::string copy(const std::string &file) const;
};

// Writes content to a file, replacing it; false when that cannot be done.
bool write_file(const std::string &path, const std::string &content);

} // namespace harness

#endif
