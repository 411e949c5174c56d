// SPDX-License-Identifier: MIT
// Generated lines against a model of what the entry takes from them. Most
// cases call the entry itself, reading from memory; a few run the whole
// program and check its status and hash against the same model.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "entry_call.h"
#include "harness.h"

using namespace harness;
using entry_call::expected_passphrase;

namespace {

constexpr unsigned seed = 20261218;
constexpr size_t library_limit = 511; // the longest passphrase libxcrypt takes

const size_t edge_lengths[] = {0, 1, 2, 510, 511, 512, 513, 1022, 1023, 1024, 1025, 1500, 3000};

size_t generated_length(std::mt19937 &gen)
{
    const size_t which = std::uniform_int_distribution<size_t>(0, std::size(edge_lengths) + 3)(gen);
    if (which < std::size(edge_lengths))
        return edge_lengths[which];
    return std::uniform_int_distribution<size_t>(0, 1100)(gen);
}

// `length` bytes, and a line feed behind them half of the time.
std::string generated_input(std::mt19937 &gen, size_t length)
{
    // Line feeds, carriage returns and NUL bytes are common enough to land
    // anywhere in a line, rarer in long ones so that those stay long.
    const unsigned special_in = length > 100 ? 2000 : 12;
    std::uniform_int_distribution<unsigned> roll(0, special_in);
    std::uniform_int_distribution<int> byte(1, 255);
    std::string s;
    for (size_t i = 0; i < length; ++i) {
        switch (roll(gen)) {
        case 0: s.push_back('\n'); break;
        case 1: s.push_back('\r'); break;
        case 2: s.push_back('\0'); break;
        default: {
            const int b = byte(gen);
            s.push_back(static_cast<char>(b == '\n' ? 'n' : b));
            break;
        }
        }
    }
    if (gen() % 2 == 0)
        s.push_back('\n');
    return s;
}

std::string shown(const std::optional<std::string> &p)
{
    if (!p)
        return "none";
    std::string s = testing::PrintToString(*p);
    s += " (" + std::to_string(p->size()) + " bytes)";
    return s;
}

TEST(Model, TheEntryTakesWhatTheModelSays)
{
    std::mt19937 gen(seed);
    for (int i = 0; i < 600; ++i) {
        const std::string input = generated_input(gen, generated_length(gen));
        SCOPED_TRACE("seed " + std::to_string(seed) + ", case " + std::to_string(i) + ", input " +
                     std::to_string(input.size()) + " bytes");
        const auto expected = expected_passphrase(input);
        const entry_call::outcome got = entry_call::enter_from(input);
        ASSERT_EQ(got.passphrase.has_value(), expected.has_value())
            << "got " << shown(got.passphrase) << ", model " << shown(expected);
        if (expected) {
            ASSERT_EQ(*got.passphrase, *expected);
            ASSERT_TRUE(got.in_the_buffer) << "not a view into the start of the entry buffer";
        }
    }
}

TEST(Model, TheProgramEndsAsTheModelSays)
{
    std::mt19937 gen(seed + 1);
    // Each edge length once, so that every way a run can end is among them.
    for (size_t i = 0; i < std::size(edge_lengths); ++i) {
        const std::string input = generated_input(gen, edge_lengths[i]);
        SCOPED_TRACE("seed " + std::to_string(seed + 1) + ", case " + std::to_string(i) + ", input " +
                     std::to_string(input.size()) + " bytes");
        const auto expected = expected_passphrase(input);
        const bool hashes = expected && expected->size() <= library_limit;
        const run_result r = run(input);
        ASSERT_EQ(r.exit_code(), hashes ? 0 : 1) << "model " << shown(expected);
        if (hashes) {
            const std::string hash = printed_hash(r.out);
            ASSERT_TRUE(verifies(*expected, hash));
        } else {
            ASSERT_EQ(printed_hash(r.out), "");
        }
    }
}

} // namespace
