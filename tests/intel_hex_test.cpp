/*
 * Checks hex_pair against a table of two-character texts, with valid and invalid digits.
 */
#include <gtest/gtest.h>

#include "intel_hex.hpp"

TEST(HexPair, DecodesBothCasesAndCountsOtherCharactersAsZero) {
    // A bad character zeroes only its own digit: "1g" keeps the 1 as high digit and gives 0x10.
    struct {
        const char* text;
        int value;
    } const cases[] = {
        {"00", 0x00}, {"09", 0x09}, {"A5", 0xA5}, {"a5", 0xA5}, {"fF", 0xFF},
        {"G1", 0x01}, {"1g", 0x10}, {" 7", 0x07}, {"::", 0x00}, {"F\n", 0xF0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_pair(c.text), c.value) << c.text;
    }
}
