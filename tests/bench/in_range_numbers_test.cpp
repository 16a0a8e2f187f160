#include <gtest/gtest.h>

#include <QString>

#include "bench/json_parse/in_range_numbers.h"
#include "service/foundation/json.h"

namespace {

const std::string kOnes27(27, '1'), kOnes28(28, '1');

TEST(InRangeNumbers, OnlyNumbersBeyondTheDecimalRangeChangeAndKeepTheirLength) {
    struct Case {
        std::string in, out;
        int replaced;
        bool whole = true;  // a complete document, which ParseJson then reads without a message
    } cases[] = {
        {R"({"a":8.849646e+29})", R"({"a":8.849646e+00})", 1},
        {"[1e30,-1E+30,1e29,2E300]", "[1e00,-1E+00,1e00,2E000]", 4},
        // the largest magnitude a decimal holds, and what rounds into range
        {"[79228162514264337593543950335,1e28,1e-30,-2.5e-3,0]", "[79228162514264337593543950335,1e28,1e-30,-2.5e-3,0]",
         0},
        {"[79228162514264337593543950336]", "[0." + kOnes27 + "]", 1},
        {"{\"n\":-100000000000000000000000000000}", "{\"n\":-0." + kOnes28 + "}", 1},
        {"[100000000000000000000000000000e+5]", "[0." + kOnes28 + "111]", 1},  // still too large with e+0
        // number-like keys and strings, escaped quotes, literals
        {R"({"1e30":"9e99 \"1e30\" \\","k":[true,false,null,5e40]})",
         R"({"1e30":"9e99 \"1e30\" \\","k":[true,false,null,5e00]})", 1},
        {R"(["1e30)", R"(["1e30)", 0, false},
        {"", "", 0, false},
    };
    for (const Case& c : cases) {
        const InRangeCopy copy = WithNumbersInRange(c.in);
        EXPECT_EQ(copy.text, c.out) << c.in;
        EXPECT_EQ(copy.replaced, c.replaced) << c.in;
        if (!c.whole) continue;
        JSON::ParseJson(QString::fromStdString(copy.text));
        EXPECT_EQ(JSON::GetJsonErrors().toStdString(), "") << c.in;
    }
}

}  // namespace
