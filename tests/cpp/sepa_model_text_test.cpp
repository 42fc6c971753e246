/*
 * Checks encode_sepa, which reduces text to the SEPA character set, and uid, which hashes
 * normalised text parts under a namespace id. A table fixes single cases. encode_sepa_reference
 * replays the rule as whole-text replacements through ICU and serves as the oracle for randomised
 * texts, invalid UTF-8 included. Long inputs check whole results. ASCII texts paired with a twin
 * ending in a no-break space check that both paths agree for encode_sepa and for uid.
 */
#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <random>
#include <string>
#include <vector>

#include "core/pytext.hpp"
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

// Umlauts and ß are spelled out, and other accents fall away after decomposition. Characters with
// no ASCII form, such as ø, ẞ, € and &, are dropped, leaving their spaces. A newline or CRLF
// inside the text becomes ", ", since the stray \r is dropped. With no_slashes, edge slashes are
// trimmed and runs collapsed before other characters are dropped, so "€/abc" keeps its slash.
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

// The text rule as first written, one replacement after the other on the
// whole text (slow on long texts, but plainly right): the oracle for the
// one-pass rule.
std::string encode_sepa_reference(std::string_view s, bool no_slashes) {
  // The text is stripped first, so newlines at the edges vanish instead of becoming ", ".
  s = pytext::strip(s);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // Slashes are handled before any character is dropped, which is why a leading character removed
  // later still shields the slash behind it.
  if (no_slashes) {
    int32_t begin = 0, end = text.length();
    while (begin < end && text[begin] == u'/') ++begin;
    while (end > begin && text[end - 1] == u'/') --end;
    text = icu::UnicodeString(text, begin, end - begin);
    while (text.indexOf(u"//") >= 0) text.findAndReplace(u"//", u"/");
  }
  // The seven German letters are spelled out and each newline becomes ", ", all before NFKD could
  // split the umlauts.
  const char16_t* table[][2] = {{u"\u00C4", u"Ae"}, {u"\u00D6", u"Oe"}, {u"\u00DC", u"Ue"}, {u"\u00E4", u"ae"},
                                {u"\u00F6", u"oe"}, {u"\u00FC", u"ue"}, {u"\u00DF", u"ss"}, {u"\n", u", "}};
  for (const auto& r : table) text.findAndReplace(r[0], r[1]);
  UErrorCode status = U_ZERO_ERROR;
  // NFKD splits accented letters into a base letter and a combining mark, and folds compatibility
  // forms such as the fi ligature or the fullwidth solidus to ASCII.
  icu::UnicodeString normal = icu::Normalizer2::getNFKDInstance(status)->normalize(text, status);
  std::string kept;
  // Only UTF-16 units below 0x80 that occur in SEPA_CHARS are kept, so combining marks, surrogate
  // halves and the replacement characters ICU makes for bad UTF-8 are all dropped.
  for (int32_t i = 0; i < normal.length(); ++i)
    if (normal[i] < 0x80 && SEPA_CHARS.find(static_cast<char>(normal[i])) != std::string_view::npos)
      kept += static_cast<char>(normal[i]);
  // Dropping characters can leave spaces at the edges, so they are trimmed again, and a text of
  // spaces only becomes empty.
  size_t b = kept.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return kept.substr(b, kept.find_last_not_of(' ') - b + 1);
}

// Pieces the compared texts are made of: every replaced character, white
// space of several kinds, characters NFKD changes or that are dropped,
// characters beyond the BMP, and bytes that are no UTF-8.
const std::vector<std::string> kPieces = {"a",
                                          "Z",
                                          "0",
                                          " ",
                                          "  ",
                                          "/",
                                          "//",
                                          "\n",
                                          "\r\n",
                                          "\t",
                                          "&",
                                          "@",
                                          "'",
                                          ":?,-(+.)",
                                          "\u00c4",
                                          "\u00d6",
                                          "\u00dc",
                                          "\u00e4",
                                          "\u00f6",
                                          "\u00fc",
                                          "\u00df",
                                          "\u1e9e",
                                          "\u00e9",
                                          "e\u0301",
                                          "\u0308",
                                          "\u00c5",
                                          "\u00f8",
                                          "\u20ac",
                                          "\u00a0",
                                          "\u3000",
                                          "\u2028",
                                          "\u0085",
                                          "\u200b",
                                          "\ufb01",
                                          "\uff0f",
                                          "\uff21",
                                          "\u2460",
                                          "\u00bd",
                                          "\uac00",
                                          "\u4e2d",
                                          "\U0001F600",
                                          "\U0001D400",
                                          "\u01c5",
                                          "\u00b4",
                                          "\u0391\u03b2",
                                          "\u0416",
                                          "\xff",
                                          "\xc3",
                                          "\xed\xa0\x80",
                                          "\xf4\x90\x80\x80",
                                          "\xc3\x28"};

TEST(EncodeSepa, OnePassRuleGivesTheResultsOfTheReplacementsOneByOne) {
  // A fixed seed makes any failing text reproducible.
  std::mt19937 random(21);
  std::uniform_int_distribution<size_t> piece(0, kPieces.size() - 1), length(0, 24);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Most rounds join 0 to 24 pieces, and the last ten join 2000 pieces each to cover long texts.
    for (size_t n = round < 19990 ? length(random) : 2000; n > 0; --n) text += kPieces[piece(random)];
    for (bool no_slashes : {false, true})
      ASSERT_EQ(encode_sepa(text, no_slashes), encode_sepa_reference(text, no_slashes))
          << "no_slashes=" << no_slashes << " text=" << pytext::repr(text);
  }
}

TEST(EncodeSepa, LongTextsWhole) {
  // Each umlaut spelled out, each run of solidi one: the results whole.
  std::string umlauts, expected;
  // Each Ö becomes Oe, so 300000 of them must give 600000 characters.
  for (int i = 0; i < 300000; ++i) umlauts += "\u00d6";
  for (int i = 0; i < 300000; ++i) expected += "Oe";
  EXPECT_EQ(encode_sepa(umlauts), expected);
  std::string slashes = "\u00e4";
  // Trace: ä, then x at every thousandth step and a slash otherwise, gives 300 x's each followed
  // by 999 slashes. The last run is trailing and trimmed, and the others collapse to one, giving
  // ae then x then 299 times "/x".
  for (int i = 0; i < 300000; ++i) slashes += i % 1000 ? "/" : "x";
  expected.clear();
  expected = "ae";
  for (int i = 0; i < 300; ++i) expected += i ? "/x" : "x";
  EXPECT_EQ(encode_sepa(slashes, true), expected);
}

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
  // The twin adds a no-break space, which every rule strips or removes, so the results must match.
  const std::string ascii = GetParam(), twin = ascii + "\u00a0";
  for (bool no_slashes : {false, true})
    EXPECT_EQ(encode_sepa(ascii, no_slashes), encode_sepa(twin, no_slashes)) << no_slashes;
  Uuid ns{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  // uid must treat the ASCII text and its twin alike, whatever the other part holds.
  EXPECT_EQ(uid(ns, {ascii, "x y"}), uid(ns, {twin, "x y"}));
}

INSTANTIATE_TEST_SUITE_P(Table, AsciiTwin, ::testing::ValuesIn(kAsciiTexts));

// The cases show that uid gives 32 upper-case hex digits, and that it depends on the joined text
// rather than on how it is split into parts. It also ignores spaces and upper-cases with the full
// mapping, so straße and STRASSE give the same id, and a different namespace gives a different id.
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
