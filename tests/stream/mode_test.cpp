#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "stream/stream.h"

using namespace qtx;

namespace {

struct ModeCase {
    const char* mode;
    int32_t flags; // -1: refused
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << '"' << c.mode << "\" -> " << c.flags; }

std::string CaseName(const ::testing::TestParamInfo<ModeCase>& info) {
    std::string name;
    for (const char* c = info.param.mode; *c; ++c) {
        if ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z')) name += *c;
        else if (*c == '+') name += "Plus";
        else name += "X";
    }
    return "n" + std::to_string(info.index) + "_" + (name.empty() ? "empty" : name);
}

class ParseStreamModeTable : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ParseStreamModeTable, GivesTheFlagWord) {
    EXPECT_EQ(ParseStreamMode(GetParam().mode), GetParam().flags) << '"' << GetParam().mode << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ParseStreamModeTable,
    ::testing::Values(
        // The modes the filter uses.
        ModeCase{"rb", 0x8000}, ModeCase{"rbm", 0x9000}, ModeCase{"wb+", 0x8302},
        ModeCase{"wbm", 0x9301},
        // The access letters, binary by default.
        ModeCase{"r", 0x8000}, ModeCase{"r+", 0x8002}, ModeCase{"w", 0x8301}, ModeCase{"w+", 0x8302},
        ModeCase{"a", 0x8109}, ModeCase{"a+", 0x810A}, ModeCase{"a+t", 0x410A}, ModeCase{"rt", 0x4000},
        ModeCase{"wt+m", 0x5302}, ModeCase{"r+bm", 0x9002},
        // '+', 't' and 'm' count wherever they stand; other letters are ignored.
        ModeCase{"rm+t", 0x5002}, ModeCase{"rxyz", 0x8000},
        // Case folding comes after the test for a lower-case mode letter.
        ModeCase{"Rb", 0x8000}, ModeCase{"WB+", 0x8302}, ModeCase{"R+", 0x8002},
        ModeCase{"R", -1}, ModeCase{"RB", -1},
        // Refused outright.
        ModeCase{"", -1}, ModeCase{"rbmt+", -1}, ModeCase{"x", -1}, ModeCase{"t", -1},
        ModeCase{"b", -1}, ModeCase{"+r", -1}, ModeCase{"mr", -1}),
    CaseName);

TEST(ParseStreamMode, NullIsRefused) { EXPECT_EQ(ParseStreamMode(nullptr), -1); }

TEST(ParseStreamMode, ReadsNoFurtherThanFiveCharacters) {
    // An unterminated buffer: the parser must stop after the fifth byte.
    const char unterminated[5] = {'r', 'b', 'b', 'b', 'b'};
    EXPECT_EQ(ParseStreamMode(unterminated), -1);
}

} // namespace
