#include "core/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarn::ascii {
namespace {

// The characters next to each class's ends, and bytes of UTF-8 sequences
// (negative as char), which no class takes in and case leaves alone.
TEST(Ascii, ClassesAndCaseAtTheirEdges) {
  const struct {
    char c;
    bool digit, alpha;
    int hex;
    char lower, upper;
  } cases[] = {
      {'/', false, false, -1, '/', '/'},
      {'0', true, false, 0, '0', '0'},
      {'9', true, false, 9, '9', '9'},
      {':', false, false, -1, ':', ':'},
      {'@', false, false, -1, '@', '@'},
      {'A', false, true, 10, 'a', 'A'},
      {'F', false, true, 15, 'f', 'F'},
      {'G', false, true, -1, 'g', 'G'},
      {'Z', false, true, -1, 'z', 'Z'},
      {'[', false, false, -1, '[', '['},
      {'`', false, false, -1, '`', '`'},
      {'a', false, true, 10, 'a', 'A'},
      {'f', false, true, 15, 'f', 'F'},
      {'z', false, true, -1, 'z', 'Z'},
      {'{', false, false, -1, '{', '{'},
      {'\xc3', false, false, -1, '\xc3', '\xc3'},
      {'\x80', false, false, -1, '\x80', '\x80'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
    EXPECT_EQ(IsDigit(c.c), c.digit);
    EXPECT_EQ(IsAlpha(c.c), c.alpha);
    EXPECT_EQ(IsAlnum(c.c), c.digit || c.alpha);
    EXPECT_EQ(HexValue(c.c), c.hex);
    EXPECT_EQ(Lower(c.c), c.lower);
    EXPECT_EQ(Upper(c.c), c.upper);
  }
  EXPECT_EQ(Lower("Content-Length: \xc3\x89T\xc3\xa9"), "content-length: \xc3\x89t\xc3\xa9");
}

TEST(Ascii, FoldedComparisonAndTrimming) {
  EXPECT_TRUE(EqualFold("Content-LENGTH", "content-length"));
  EXPECT_FALSE(EqualFold("content-length", "content-length "));
  EXPECT_FALSE(EqualFold("\xc3\x89", "\xc3\xa9"));  // É and é: not ASCII letters
  EXPECT_FALSE(EqualFold("[", "{"));                // one case bit apart, yet not letters
  EXPECT_TRUE(StartsWithFold("HTTPS://x", "https://"));
  EXPECT_FALSE(StartsWithFold("http", "https://"));
  EXPECT_EQ(TrimBlank(" \t bytes=0-1\t "), "bytes=0-1");
  EXPECT_EQ(TrimBlank("\r\nx\r\n"), "\r\nx\r\n");  // line ends are not blanks
  EXPECT_EQ(TrimBlank(" \t "), "");
}

}  // namespace
}  // namespace zarn::ascii
