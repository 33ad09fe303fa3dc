/*
 * Checks hexOf on fixed bytes and randomHex by its form alone: 16 bytes give 32 lower-case digits,
 * whatever their value.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include "base/random_hex.h"

TEST(Hex, EachByteIsTwoLowerCaseDigits) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff, 0x10};
    EXPECT_EQ(base::hexOf(bytes), "000fa5ff10");
    EXPECT_EQ(base::hexOf({}), "");
    const std::string id = base::randomHex(16);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
}
