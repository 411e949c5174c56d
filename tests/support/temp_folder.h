// SPDX-License-Identifier: MIT
// Temporary files of the tests' own, under the build tree.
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
// Writes content to a file, replacing it; false when that cannot be done.
bool write_file(const std::string &path, const std::string &content);

} // namespace harness

#endif
