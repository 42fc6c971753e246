#include <gtest/gtest.h>

#include "sepa/model/text.hpp"

namespace kestrum::sepa {
namespace {

struct EncodeCase {
  const char* in;
  bool no_slashes;
  const char* out;
};

class EncodeSepa : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeSepa, ReducesToSepaChars) {
  EXPECT_EQ(encode_sepa(GetParam().in, GetParam().no_slashes), GetParam().out) << GetParam().in;
}

INSTANTIATE_TEST_SUITE_P(
    Table, EncodeSepa,
    ::testing::Values(EncodeCase{"", false, ""}, EncodeCase{" \t\u3000 ", false, ""}, EncodeCase{"@&\u20ac", false, ""},
                      EncodeCase{"M\u00fcller", false, "Mueller"}, EncodeCase{"Stra\u00dfe", false, "Strasse"},
                      EncodeCase{"\u00c4rger", false, "Aerger"}, EncodeCase{"Caf\u00e9", false, "Cafe"},
                      EncodeCase{"\u00c5ngstr\u00f6m", false, "Angstroem"}, EncodeCase{"S\u00f8ren", false, "Sren"},
                      EncodeCase{"gro\u1e9e", false, "gro"}, EncodeCase{"A & B", false, "A  B"},
                      EncodeCase{"Line 1\nLine 2", false, "Line 1, Line 2"},
                      EncodeCase{"Line 1\r\nLine 2", false, "Line 1, Line 2"}, EncodeCase{"\nx\n", false, "x"},
                      EncodeCase{"a\u00a0b", false, "a b"}, EncodeCase{"\ufb01ne \uff0f", false, "fine /"},
                      EncodeCase{"/ab//c/", true, "ab/c"}, EncodeCase{"a///b", true, "a/b"},
                      EncodeCase{" /a/ ", true, "a"}, EncodeCase{"///", true, ""},
                      EncodeCase{"\u20ac/abc", true, "/abc"}, EncodeCase{"/a//b/", false, "/a//b/"}));

// ASCII text with a no-break space at its end: the same text for every rule
// (the space is stripped, or removed from ids), but taken through the full
// Unicode handling. Each ASCII text must come out as its twin does.
constexpr const char* kAsciiTexts[] = {"",
                                       " ",
                                       "a",
                                       " Hello World ",
                                       "\tTab\x0bVT\x1c\x1f end\r",
                                       "A & B <c> \"d\" 'e' ~`!@#$%^*_=[]{}|;",
                                       "Line 1\nLine 2\n",
                                       "\n\nx",
                                       "x\r\n y",
                                       "/ab//c/",
                                       "a///b",
                                       " /a/ ",
                                       "///",
                                       "a/&/b",
                                       "a/\n/b",
                                       "//\n//",
                                       "abc-XYZ 0123456789 :?,-(+.)/",
                                       "\x01\x7f ctl",
                                       "  inner   spaces  "};

class AsciiTwin : public ::testing::TestWithParam<const char*> {};

TEST_P(AsciiTwin, EncodeAndUidAsTheUnicodePath) {
  const std::string ascii = GetParam(), twin = ascii + "\u00a0";
  for (bool no_slashes : {false, true})
    EXPECT_EQ(encode_sepa(ascii, no_slashes), encode_sepa(twin, no_slashes)) << no_slashes;
  Uuid ns{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  EXPECT_EQ(uid(ns, {ascii, "x y"}), uid(ns, {twin, "x y"}));
}

INSTANTIATE_TEST_SUITE_P(Table, AsciiTwin, ::testing::ValuesIn(kAsciiTexts));

TEST(Uid, PartVectorsAndNormalisation) {
  Uuid nil{};
  EXPECT_EQ(uid(nil, {"a b", "c"}), "F3105C12DBE85653B9566172C7FB8A8B");
  EXPECT_EQ(uid(nil, {}), "E129F27C51035C5C844BCDF0A15E160D");
  Uuid ns{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  EXPECT_EQ(uid(ns, {"ab", "c"}), uid(ns, {"a", "bc"}));
  EXPECT_EQ(uid(ns, {"a b", "c"}), uid(ns, {"ABC"}));
  EXPECT_EQ(uid(ns, {"stra\u00dfe"}), uid(ns, {"STRASSE"}));  // full upper-case mapping
  EXPECT_NE(uid(ns, {"abc"}), uid(nil, {"abc"}));
}

}  // namespace
}  // namespace kestrum::sepa
