// Code page names as files and users write them, and the byte-exact round trip.
#include <gtest/gtest.h>

#include "engine/codepage.h"

using namespace trv;

TEST(CodePage, NamesAndRoundTrips) {
    const struct { const char *name, *canonical; } names[] = {
        {"cp1252", "CP1252"}, {"1252", "CP1252"}, {"WINDOWS-1251", "CP1251"}, {"ibm437", "CP437"},
        {"GBK", "CP936"},     {"utf8", "UTF-8"},  {"iso8859-2", "ISO-8859-2"},
        {"CP99999999999999999999", ""}, {"99999999999", ""}, {"", ""}, {"klingon", ""},
    };
    for (const auto& n : names) {
        EXPECT_EQ(CodePage::canonicalName(n.name), n.canonical) << n.name;
        EXPECT_EQ(CodePage::get(n.name) != nullptr, *n.canonical != '\0') << n.name;
    }
    // Every byte of a single-byte code page comes back as it was, defined or not.
    auto cp = CodePage::get("CP437");
    ASSERT_TRUE(cp);
    std::string all;
    for (int b = 1; b < 256; ++b) all += char(b);
    std::string back;
    ASSERT_TRUE(cp->fromUtf8(cp->toUtf8(all), back));
    EXPECT_EQ(back, all);
    EXPECT_EQ(cp->toUtf8("\x81"), "ü");
    std::string bad;
    EXPECT_FALSE(cp->fromUtf8("€", back, &bad));
    EXPECT_EQ(bad, "€");
}
