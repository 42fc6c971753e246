// The one strict UTF-8 check, held against Python's own decoder: what it
// accepts, and for what it refuses, the reason and the byte span of the
// error. Every user of the check must agree with it: the decoder error of
// check_utf8, the code points of next_utf8_code_point and the validity test
// of bytes2string.
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/codecs.hpp"
#include "core/pyjson.hpp"
#include "pdf_tools.hpp"

namespace {

// Each case at the start of the text and after a valid prefix, so that
// positions are checked as well as reasons.
const std::vector<std::string> kCases = {
    "plain ASCII",
    "\x7f",
    "\xc2\x80",  // lowest two-byte form
    "\xdf\xbf",  // highest two-byte form
    "\xc0\x80",  // overlong two-byte forms
    "\xc1\xbf",
    "\x80",  // lone continuation bytes
    "\xbf",
    "\xc2",          // truncated
    "\xc2\x41",      // continuation missing
    "\xe0\xa0\x80",  // lowest three-byte form
    "\xe0\x9f\xbf",  // overlong three-byte form
    "\xe0\xa0",      // truncated after a good first continuation
    "\xe0\x80",      // truncated after a bad first continuation
    "\xe1\x80\x41",  // bad second continuation
    "\xed\x9f\xbf",  // last before the surrogates
    "\xed\xa0\x80",  // encoded surrogates
    "\xed\xbf\xbf",
    "\xee\x80\x80",
    "\xef\xbf\xbf",
    "\xf0\x90\x80\x80",  // lowest four-byte form
    "\xf0\x8f\xbf\xbf",  // overlong four-byte form
    "\xf0\x90\x80",      // truncated four-byte forms
    "\xf3\xbf",
    "\xf1\x80\x80\x41",  // bad third continuation
    "\xf4\x8f\xbf\xbf",  // U+10FFFF
    "\xf4\x90\x80\x80",  // beyond U+10FFFF
    "\xf5\x80\x80\x80",  // lead bytes that start nothing
    "\xf8\x88\x80\x80\x80",
    "\xfe",
    "\xff",
    "M\xc3\xbcller \xe2\x82\xac \xf0\x9f\x98\x80",
};

// Python's verdict on each text, one line each: "ok", or "start end reason".
std::vector<std::string> python_verdicts(const std::vector<std::string>& texts) {
  std::string cmd =
      "python3 -c 'import sys\n"
      "for h in sys.argv[1:]:\n"
      "  try: bytes.fromhex(h).decode(\"utf-8\"); print(\"ok\")\n"
      "  except UnicodeDecodeError as e: print(e.start, e.end, e.reason)'";
  for (const std::string& t : texts) cmd += " '" + kestrum::hexlify(t) + "'";
  std::vector<std::string> lines;
  std::istringstream in(pdf_test::run(cmd, false).out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string our_verdict(const std::string& text) {
  try {
    kestrum::check_utf8(text);
    return "ok";
  } catch (const kestrum::UnicodeDecodeError& e) {
    return std::to_string(e.start()) + " " + std::to_string(e.end()) + " " + e.reason();
  }
}

TEST(Utf8, EveryCheckAgreesWithPythonsDecoder) {
  std::vector<std::string> texts;
  for (const std::string& c : kCases) {
    texts.push_back(c);
    texts.push_back("ab\xc3\xa4" + c + "z");
  }
  const std::vector<std::string> expected = python_verdicts(texts);
  ASSERT_EQ(expected.size(), texts.size()) << "python3 did not answer for every case";
  for (size_t k = 0; k < texts.size(); ++k) {
    const std::string& text = texts[k];
    const bool valid = expected[k] == "ok";
    EXPECT_EQ(our_verdict(text), expected[k]) << kestrum::hexlify(text);

    bool decodes = true;
    std::u32string points;
    try {
      for (size_t i = 0; i < text.size();) points += kestrum::next_utf8_code_point(text, i);
    } catch (const kestrum::UnicodeError&) { decodes = false; }
    EXPECT_EQ(decodes, valid) << kestrum::hexlify(text);
    if (decodes) {  // and back to the same bytes
      std::string again;
      for (char32_t c : points) kestrum::append_utf8(again, c);
      EXPECT_EQ(again, text) << kestrum::hexlify(text);
    }

    // bytes2string keeps UTF-8 as it is and reads anything else as Latin-1.
    EXPECT_EQ(kestrum::bytes2string(text) == text, valid) << kestrum::hexlify(text);
  }
}

}  // namespace
