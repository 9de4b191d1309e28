/*
 * Checks a key=value text format, read through from_bytes and parses and written by to_string.
 * Each line splits at its last equals sign and both sides are trimmed. Lines without an equals
 * sign, with an empty key or with invalid UTF-8 are skipped while the lines around them still
 * count.
 */
#include "qentutil/src/conf.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

using qentutil::conf::KVConfig;
using Pairs = std::map<std::string, std::string>;

namespace {
// The sorted copy makes comparisons independent of the order in which iter() yields pairs.
Pairs pairs_of(const KVConfig& c) { return Pairs(c.iter().begin(), c.iter().end()); }
}  // namespace

TEST(KVConfig, ParsesTable) {
    struct Case {
        const char* name;
        std::string text;
        Pairs want;
    };
    const Case cases[] = {
        {"empty input", "", {}},
        {"crlf and trimming", "a = 1\r\nb=2", {{"a", "1"}, {"b", "2"}}},
        {"empty value", "a=", {{"a", ""}}},
        {"no equals sign", "a", {}},
        {"later key wins", "k=1\nk=2\n", {{"k", "2"}}},
        {"last equals sign splits", "a=b=c", {{"a=b", "c"}}},
        {"no comment syntax", "#x=1", {{"#x", "1"}}},
        {"invalid utf-8 value skipped", "a=1\nb=\xff\xfe\nc=3", {{"a", "1"}, {"c", "3"}}},
        {"invalid utf-8 key skipped", "\xc3(=1\nd=4", {{"d", "4"}}},
        {"overlong encoding is invalid", "e=\xc0\xaf\nf=5", {{"f", "5"}}},
        {"last line keeps all characters", "a=1\nb=xyz", {{"a", "1"}, {"b", "xyz"}}},
        {"blank lines", "\n\n a=1 \n\n", {{"a", "1"}}},
        {"unicode white space trimmed", "\xe3\x80\x80k\xc2\xa0=\tv\xe3\x80\x80", {{"k", "v"}}},
        {"utf-8 kept inside", "名=值 x", {{"名", "值 x"}}},
        // An empty key is skipped on the first line and on every later line alike.
        {"empty key first line", "=1\na=2", {{"a", "2"}}},
        {"empty key later line", "a=2\n=1\n", {{"a", "2"}}},
        {"blank key later line", "a=2\n  =1", {{"a", "2"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pairs_of(KVConfig::from_bytes(c.text)), c.want) << c.name;
    }
}

TEST(KVConfig, ParsesAddsToExistingMap) {
    KVConfig c;
    c.parses("a=1\nb=2");
    // The key b occurs in both texts and takes the newer value; a is left alone.
    c.parses("b=3\nc=4");
    EXPECT_EQ(pairs_of(c), (Pairs{{"a", "1"}, {"b", "3"}, {"c", "4"}}));
}

TEST(KVConfig, ToStringWritesEveryPair) {
    EXPECT_EQ(KVConfig().to_string(), "");
    EXPECT_EQ(KVConfig::from_bytes("x=y").to_string(), "x=y\n");

    // Round trip of a larger map: order is the map's own, content is the same.
    KVConfig c = KVConfig::from_bytes("a=1\nb= 2\nc=x=y\n");
    // Key "c=x" with value "y" is written as "c=x=y", which splits at the last equals sign into
    // the same pair again.
    EXPECT_EQ(pairs_of(KVConfig::from_bytes(c.to_string())), pairs_of(c));
}
