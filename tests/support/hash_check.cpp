// SPDX-License-Identifier: MIT
#include "hash_check.h"

#include <crypt.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "program_text.h"

namespace harness {

std::string printed_hash(const std::string &out)
{
    size_t at = out.find(result_label);
    if (at == std::string::npos)
        return "";
    at += strlen(result_label);
    // A terminal ends the line with "\r\n" and a pipe with "\n", so stopping at either keeps a
    // stray '\r' out of the hash.
    size_t end = out.find_first_of("\r\n", at);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string crypt_of(const std::string &phrase, const std::string &setting)
{
    void *data = nullptr;
    int size = 0;
    const char *hash = crypt_ra(phrase.c_str(), setting.c_str(), &data, &size);
    // The hash points into the block crypt_ra allocated through data, so it is copied before that
    // block is freed.
    std::string result = hash != nullptr ? hash : "";
    free(data);
    return result;
}

testing::AssertionResult verifies(const std::string &phrase, const std::string &hash)
{
    if (hash.empty())
        return testing::AssertionFailure() << "no hash was printed for \"" << phrase << "\"";
    // A hash doubles as its own setting: crypt takes the method, cost and salt from its front, so
    // the right phrase reproduces the whole string.
    const std::string again = crypt_of(phrase, hash);
    if (again != hash)
        return testing::AssertionFailure() << "\"" << hash << "\" is not a hash of \"" << phrase
                                           << "\": the library makes \"" << again << "\" of it";
    return testing::AssertionSuccess();
}

std::string preferred_parameters()
{
    char *setting = crypt_gensalt_ra(nullptr, 0, nullptr, 0);
    if (setting == nullptr)
        return "";
    std::string s = setting;
    free(setting);
    size_t last = s.rfind('$');
    // For "$y$j9T$salt" the last '$' is at 6, so the first 7 characters, "$y$j9T$", are returned.
    return last == std::string::npos ? "" : s.substr(0, last + 1);
}

} // namespace harness
