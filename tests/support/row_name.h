// SPDX-License-Identifier: MIT
// A table's row named and printed by its `name`: the test's name ends with
// it, and gtest prints the row by it in a failure and in the list of tests
// that CTest names its tests from, where a row printed as its bytes would
// show its pointers, and the names would change from run to run.
#ifndef HASHPASS_TESTS_ROW_NAME_H
#define HASHPASS_TESTS_ROW_NAME_H

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>
#include <string_view>

namespace harness {

template <typename Row>
concept named_row = requires(const Row &row)
{
    {
        row.name
        } -> std::convertible_to<std::string_view>;
};

// The rows' part of the test names, as in
// INSTANTIATE_TEST_SUITE_P(Group, Suite, testing::Values(...), row_name).
inline constexpr struct row_namer {
    template <named_row Row>
    std::string operator()(const testing::TestParamInfo<Row> &info) const
    {
        return std::string(std::string_view(info.param.name));
    }
} row_name{};

// gtest finds this for a row of this namespace; a test's own rows, in its
// anonymous namespace, find it there through `using harness::PrintTo;`.
template <named_row Row>
void PrintTo(const Row &row, std::ostream *os)
{
    *os << std::string_view(row.name);
}

} // namespace harness

#endif
