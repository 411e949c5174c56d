// SPDX-License-Identifier: MIT
#include "hash_check.h"

#include <crypt.h>
#include <fcntl.h>
#include <random>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "child.h"

namespace harness {

std::vector<std::string> failing_crypt(const char *call)
{
    // The dynamic loader splits LD_PRELOAD at blanks, so a build tree whose
    // path holds one cannot be named there: the library is named by a
    // descriptor that every run inherits instead.
    static const int library = open(FAILING_CRYPT, O_RDONLY);
    if (library < 0)
        abort();
    return {"LD_PRELOAD=/proc/self/fd/" + std::to_string(library), std::string("HASHPASS_TEST_FAIL=") + call};
}

std::string printed_hash(const std::string &out)
{
    size_t at = out.find(result_label);
    if (at == std::string::npos)
        return "";
    at += strlen(result_label);
    size_t end = out.find_first_of("\r\n", at);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string crypt_of(const std::string &phrase, const std::string &setting)
{
    void *data = nullptr;
    int size = 0;
    const char *hash = crypt_ra(phrase.c_str(), setting.c_str(), &data, &size);
    std::string result = hash != nullptr ? hash : "";
    free(data);
    return result;
}

testing::AssertionResult verifies(const std::string &phrase, const std::string &hash)
{
    if (hash.empty())
        return testing::AssertionFailure() << "no hash was printed for \"" << phrase << "\"";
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
    return last == std::string::npos ? "" : s.substr(0, last + 1);
}

std::string distinctive(size_t length, unsigned seed)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::mt19937 gen(seed);
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
    std::string s;
    for (size_t i = 0; i < length; ++i)
        s.push_back(alphabet[pick(gen)]);
    return s;
}

} // namespace harness
