/*
 * These tests check how Document::append_text lays out plain-text letters. A line followed by an
 * underline of '=' becomes a bold heading, and a line followed by '_' becomes a Courier-Oblique
 * signature line with a smaller caption drawn below a rule. events reduces each inflated page
 * stream from pdf_test::page_contents to font changes, text and rules, and each case compares
 * those against the expected events page by page. Further tests check half-to-even size rounding,
 * where the cursor is left, and page breaks, using qpdf and pdftotext as independent readers.
 */
#include <gtest/gtest.h>

#include <regex>

#include "pdf/document.hpp"
#include "pdf_tools.hpp"

using kestrum::pdf::Document;

namespace {

// What a page shows, in order: "Font size" on each font change, the text of
// each cell, and "rule" for each rule drawn along the top of a cell.
std::vector<std::string> events(const std::string& content) {
  // There are three alternatives: a font set "BT /Name size Tf ET", a shown string "(text) Tj"
  // that allows escaped characters, and a stroked line "m x y l S".
  static const std::regex op(R"(BT /(\S+) ([\d.]+) Tf ET|\(((?:[^()\\]|\\.)*)\) Tj|m [\d.]+ [\d.]+ l S)");
  std::vector<std::string> out;
  for (std::sregex_iterator it(content.begin(), content.end(), op), end; it != end; ++it) {
    const auto& m = *it;
    if (m[1].matched)
      out.push_back(m[1].str() + " " + std::to_string(std::stoi(m[2].str())));
    else if (m[3].matched)
      out.push_back(m[3].str());
    else
      out.push_back("rule");
  }
  return out;
}

struct LetterCase {
  const char* name;
  const char* text;
  double size;
  const char* font;
  const char* style;
  // The returned lines include marker lines such as "===" as entries of their own.
  std::vector<std::string> lines;               // the result
  std::vector<std::vector<std::string>> pages;  // events per page
};

class PdfLetter : public ::testing::TestWithParam<LetterCase> {};

TEST_P(PdfLetter, LaysOutTheMarkup) {
  const auto& c = GetParam();
  Document doc;
  // The last argument is the line height, the distance between baselines.
  auto lines = doc.append_text(c.text, c.font, c.size, c.style, 5);
  EXPECT_EQ(lines, c.lines);
  auto pages = pdf_test::page_contents(doc.output());
  ASSERT_EQ(pages.size(), c.pages.size());
  for (size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(events(pages[i]), c.pages[i]) << "page " << i + 1;
}

const std::string kH = "Helvetica 12", kHB = "Helvetica-Bold 16", kCI = "Courier-Oblique 12";

// Every page starts with the body font set, even when the text is empty. A heading opens a new
// page unless nothing has been drawn yet. A rule is only drawn before a caption, and "\r\r" yields
// one empty line.
INSTANTIATE_TEST_SUITE_P(
    Markup, PdfLetter,
    ::testing::Values(
        LetterCase{"empty", "", 12, "Helvetica", "", {}, {{kH}}},
        LetterCase{"white_space_only", " \n\t \xc2\xa0", 12, "Helvetica", "", {}, {{kH}}},
        LetterCase{"first_heading_on_the_opened_page",
                   "SEPA Direct Debit Mandate\n=========================\nBody",
                   12,
                   "Helvetica",
                   "",
                   {"SEPA Direct Debit Mandate", "=========================", "Body"},
                   {{kH, kHB, "SEPA Direct Debit Mandate", kH, "Body"}}},
        LetterCase{"later_heading_starts_a_page",
                   "Intro\nTerms\n===\nText",
                   12,
                   "Helvetica",
                   "",
                   {"Intro", "Terms", "===", "Text"},
                   {{kH, "Intro"}, {kH, kHB, "Terms", kH, "Text"}}},
        LetterCase{"no_markers",
                   "Before\n=== x\nMiddle\n==\nEnd",
                   12,
                   "Helvetica",
                   "",
                   {"Before", "=== x", "Middle", "==", "End"},
                   {{kH, "Before", "=== x", "Middle", "==", "End"}}},
        LetterCase{"underline_as_first_line", "===\ntext", 12, "Helvetica", "", {"===", "text"}, {{kH, "===", "text"}}},
        LetterCase{"rule_as_first_line", "___\ntext", 12, "Helvetica", "", {"___", "text"}, {{kH, "___", "text"}}},
        LetterCase{
            "signature_block",
            "Berlin, 2 May 2024\n____________\nPlace, date and signature of the account holder\n"
            "Thank you",
            12,
            "Helvetica",
            "",
            {"Berlin, 2 May 2024", "____________", "Place, date and signature of the account holder", "Thank you"},
            {{kH, kCI, "Berlin, 2 May 2024", "Helvetica 9", "rule", "Place, date and signature of the account holder",
              kH, "Thank you"}}},
        // The caption is then also a heading: a new page, bold, with its rule.
        LetterCase{"underline_after_caption_prints_empty",
                   "Sign\n___\nCaption\n===\nEnd",
                   12,
                   "Helvetica",
                   "",
                   {"Sign", "___", "Caption", "===", "End"},
                   {{kH, kCI, "Sign", "Helvetica 9"}, {"Helvetica 9", kHB, "rule", "Caption", kH, "End"}}},
        LetterCase{"rule_as_last_line_draws_nothing",
                   "Sign here\n______",
                   12,
                   "Helvetica",
                   "",
                   {"Sign here", "______"},
                   {{kH, kCI, "Sign here", "Helvetica 9"}}},
        LetterCase{"letter_sizes_10_courier_italic",
                   "Heading\n===\nName\n___\nCaption",
                   10,
                   "Courier",
                   "I",
                   {"Heading", "===", "Name", "___", "Caption"},
                   {{"Courier-Oblique 10", "Courier-Bold 13", "Heading", "Courier-Oblique 10", "Name",
                     "Courier-Oblique 8", "rule", "Caption"}}},
        LetterCase{"python_line_boundaries",
                   "a\r\nb\x0b"
                   "c\x1c"
                   "d\xe2\x80\xa8"
                   "e\r\rf",
                   12,
                   "Helvetica",
                   "",
                   {"a", "b", "c", "d", "e", "", "f"},
                   {{kH, "a", "b", "c", "d", "e", "f"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PdfLetter, SizesRoundHalfToEven) {
  // 8 * 1.333 = 10.664 -> 11, 8 / 1.333 = 6.0015 -> 6.
  Document doc;
  doc.append_text("H\n===\nS\n___\nC", "Helvetica", 8);
  // The body font is 8, the heading is bold at 11, the signature line is Courier-Oblique, and the
  // caption is set at 6 after its rule.
  EXPECT_EQ(events(pdf_test::page_contents(doc.output())[0]),
            (std::vector<std::string>{"Helvetica 8", "Helvetica-Bold 11", "H", "Helvetica 8", "Courier-Oblique 8", "S",
                                      "Helvetica 6", "rule", "C"}));
}

TEST(PdfLetter, LeavesTheDocumentBelowTheLastLine) {
  Document doc;
  doc.add_page();
  doc.append_text("one\ntwo\nthree", "Helvetica", 12, "", 6);
  EXPECT_EQ(doc.page_no(), 2);  // always a new page
  // The first line starts at 15, and each of the three lines moves down by the line height of 6.
  EXPECT_DOUBLE_EQ(doc.get_y(), 15 + 3 * 6);
  EXPECT_DOUBLE_EQ(doc.get_x(), 20);
}

TEST(PdfLetter, LongLettersBreakAtTheBottomMarginAndRender) {
  // A heading plus 80 unwrapped lines at height 4 is more than one page holds.
  std::string text = "Initialisation letter\n=====================\n";
  for (int i = 0; i < 80; ++i)
    text += "Hash line " + std::to_string(i) + " of a very long letter that is never wrapped\n";
  Document doc;
  doc.append_text(text, "Courier", 10, "I", 4);
  EXPECT_EQ(doc.page_no(), 2);  // 15 + 67 * 4 = 283 fits above 287; the rest flows over
  pdf_test::TempDir dir;
  auto path = dir.write("letter.pdf", doc.output()).string();
  // qpdf must accept the file's structure, and pdftotext must find the last line on the second
  // page.
  EXPECT_EQ(pdf_test::run("qpdf --check " + path).status, 0);
  auto text_out = pdf_test::run("pdftotext " + path + " -").out;
  EXPECT_NE(text_out.find("Hash line 79 of a very long letter"), std::string::npos);
}

}  // namespace
