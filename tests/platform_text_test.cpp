// The text conversions the driver's log lines and the BLE backends' names rely on.
#include <string>

#include <gtest/gtest.h>

#include "platform/text.h"

namespace {

TEST(PlatformText, Utf16ToUtf8MatchesTheSystemConversion) {
    struct Case {
        std::u16string in;
        std::string out;
    };
    const Case cases[] = {
        {u"", ""},
        {u"Pistol", "Pistol"},
        {u"Pistol\u00e9", "Pistol\xc3\xa9"},  // two bytes
        {u"\u30d4\u30b9\u30c8\u30eb", "\xe3\x83\x94\xe3\x82\xb9\xe3\x83\x88\xe3\x83\xab"},
        {u"\U0001F52B", "\xf0\x9f\x94\xab"},                   // a surrogate pair
        {u"a\xd83dz", "a\xef\xbf\xbdz"},                       // unpaired high surrogate
        {u"\xdc2b", "\xef\xbf\xbd"},                           // unpaired low surrogate
        {u"\xd83d", "\xef\xbf\xbd"},                           // high surrogate at the end
        {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},  // the whole text, NUL included
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::Utf16ToUtf8(c.in), c.out);
    }
}

TEST(PlatformText, Utf8ToUtf16TakesOnlyShortestFormsAndReplacesEachBrokenSequenceOnce) {
    struct Case {
        std::string in;
        std::u16string out;
    };
    const Case cases[] = {
        {"Pistol", u"Pistol"},
        {"Pist\xc3\xb6l \xf0\x9f\x94\xab", u"Pist\u00f6l \U0001F52B"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"a\xff"
         "b",
         u"a\uFFFDb"},  // no lead byte
        {"a\x80"
         "b",
         u"a\uFFFDb"},          // a stray continuation byte
        {"a\xc3", u"a\uFFFD"},  // cut short at the end
        {"\xe3\x83"
         "A",
         u"\uFFFDA"},                               // cut short: what follows is read afresh
        {"\xc0\xaf", u"\uFFFD"},                    // overlong '/' in two bytes
        {"\xe0\x80\xaf", u"\uFFFD"},                // ... in three
        {"\xf0\x80\x80\xaf", u"\uFFFD"},            // ... in four
        {"\xe0\x9f\xbf", u"\uFFFD"},                // overlong U+07FF
        {"\xed\xa0\x80", u"\uFFFD"},                // a surrogate
        {"\xf4\x90\x80\x80", u"\uFFFD"},            // above U+10FFFF
        {"\xdf\xbf\xef\xbf\xbf", u"\u07FF\uFFFF"},  // the largest two- and three-byte forms
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::Utf8ToUtf16(c.in), c.out) << c.in;
    }
}

TEST(PlatformText, FormatGuidIsBracedUpperCaseAnd38Long) {
    const platform::Guid service{
        0x0000fff0, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb}};
    EXPECT_EQ(platform::FormatGuid(service), u"{0000FFF0-0000-1000-8000-00805F9B34FB}");
    const platform::Guid mixed{
        0x12ab34cd, 0xef01, 0x0a0b, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
    EXPECT_EQ(platform::FormatGuid(mixed), u"{12AB34CD-EF01-0A0B-0123-456789ABCDEF}");
    const platform::Guid ones{
        0xffffffff, 0xffff, 0xffff, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
    EXPECT_EQ(platform::FormatGuid(ones).size(), 38u);
    EXPECT_EQ(platform::FormatGuid(platform::Guid{}), u"{00000000-0000-0000-0000-000000000000}");
}

}  // namespace
