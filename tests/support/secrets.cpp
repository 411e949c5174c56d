// SPDX-License-Identifier: MIT
#include "secrets.h"

#include <random>

namespace harness {

// Draws each character from a generator started with the seed, so that a failing test can be
// repeated with the same text.
std::string distinctive(size_t length, unsigned seed)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::mt19937 gen(seed);
    // sizeof counts the closing null: 63 - 2 = 61 is the index of the last character, '9'.
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
    std::string s;
    for (size_t i = 0; i < length; ++i)
        s.push_back(alphabet[pick(gen)]);
    return s;
}

} // namespace harness
