// The shared text rules where Python cannot be asked: malformed UTF-8 from
// files and the code-point and byte forms the parsers use. Python's own
// answers for well-formed text are compared in tests/python/test_pytext.py.
#include "core/pytext.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kestrum;

TEST(PyText, MalformedUtf8ReadsAsReplacementCharacterAndIsNeverSpace) {
  // A lone continuation byte, a truncated sequence, an encoded surrogate.
  for (std::string bad : {"\x80", "\xE2\x80", "\xED\xA0\x80", "\xC0\xAF"}) {
    std::string text = " " + bad + " ";
    size_t i = 1;
    EXPECT_EQ(pytext::next_char(text, i), U'\uFFFD') << bad.size();
    EXPECT_GT(i, 1u);
    EXPECT_EQ(pytext::strip(text), bad);  // kept, with the blanks around it gone
    EXPECT_EQ(pytext::rstrip(bad + "\u3000"), bad);
    EXPECT_FALSE(pytext::int_text(text));
    EXPECT_FALSE(pytext::float_value(text));
  }
  // A multi-byte space right after a stray continuation byte is still found.
  EXPECT_EQ(pytext::rstrip("a\x80\xE3\x80\x80"), "a\x80");
}

TEST(PyText, LinesSplitAtEveryBreakWithCrLfAsOne) {
  auto lines = [](std::u32string_view s) {
    std::vector<std::u32string_view> out;
    pytext::for_each_line(s, pytext::is_line_break, [&](std::u32string_view l) { out.push_back(l); });
    return out;
  };
  using V = std::vector<std::u32string_view>;
  EXPECT_EQ(lines(U"a\r\nb\rc\n\nd\u2028"), (V{U"a", U"b", U"c", U"", U"d"}));
  EXPECT_EQ(lines(U""), V{});
  EXPECT_EQ(lines(U"\r\n"), V{U""});
  // Bytes break at LF and CR only.
  std::vector<std::string_view> bytes;
  pytext::for_each_line(std::string_view("a\x0b\x1c\r\nb"), pytext::is_bytes_line_break,
                        [&](std::string_view l) { bytes.push_back(l); });
  EXPECT_EQ(bytes, (std::vector<std::string_view>{"a\x0b\x1c", "b"}));
}

TEST(PyText, BytesStripKnowsAsciiWhiteSpaceOnly) {
  EXPECT_EQ(pytext::bytes_strip(" \t\r\n\v\fx y\f"), "x y");
  EXPECT_EQ(pytext::bytes_strip("\x1cx\xc2\xa0"), "\x1cx\xc2\xa0");  // not bytes white space
  EXPECT_EQ(pytext::bytes_strip("  "), "");
}

TEST(PyText, CodePointFormsMatchTheUtf8Forms) {
  EXPECT_EQ(pytext::strip(std::u32string_view(U"\u3000\x1c a b\u2029")), U"a b");
  EXPECT_EQ(pytext::int_text(std::u32string_view(U" \u0661_2 ")), "12");
  EXPECT_EQ(pytext::repr(std::u32string_view(U"a\u00a0'")), "\"a\\xa0'\"");
  EXPECT_TRUE(pytext::all_digits(std::u32string_view(U"1\u00b2")));
  EXPECT_FALSE(pytext::all_digits(std::u32string_view(U"")));
}
