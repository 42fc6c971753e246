/*
 * Builds PDFs with Document and checks them with external tools: qpdf for structure, pdftotext,
 * pdfinfo, pdffonts and pdfimages for content, and pdftoppm for rendered grey values. Besides
 * text, fonts, page breaks and images, it covers the mandate info line, a base64 JSON record
 * written as a "%%SEPA" comment line before startxref, read back here the way the mandate reader
 * does. Failing calls must leave the document, or an existing output file, as it was.
 */
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <openssl/evp.h>

#include "core/pyjson.hpp"
#include "pdf/document.hpp"
#include "pdf/image_read.hpp"
#include "pdf_tools.hpp"
#include "pix_fixture.hpp"

using kestrum::pdf::Document;
using nlohmann::ordered_json;
using pdf_test::run;

namespace {

std::string write_and_check(const pdf_test::TempDir& dir, const std::string& bytes,
                            const std::string& name = "doc.pdf") {
  // A qpdf complaint fails the test, but the path is still returned so the caller's own checks run
  // and report too.
  auto path = dir.write(name, bytes).string();
  auto check = run("qpdf --check " + path);
  EXPECT_EQ(check.status, 0) << check.out;
  return path;
}

std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock yields three bytes per four characters, padding included, so one byte is cut
  // per trailing '=' (at most two): "QQ==" gives three bytes, kept as one.
  out.resize(n - std::count(text.end() - std::min<size_t>(2, text.size()), text.end(), '='));
  return out;
}

// Reads the mandate info line back the way the mandate PDF reader does: in
// the last 64 KiB, with the line end found in front of the last "%%EOF".
std::optional<std::string> read_info_line(const std::string& pdf) {
  // Only the last 64 KiB are searched, as the mandate reader does; a shorter file is taken whole.
  const std::string tail = pdf.substr(pdf.size() > 65536 ? pdf.size() - 65536 : 0);
  size_t eof = tail.rfind("%%EOF");
  if (eof == std::string::npos) return std::nullopt;
  // The line end is whatever precedes %%EOF: CRLF if the two bytes before it are "\r\n", otherwise
  // the single byte before.
  std::string nl = eof >= 2 && tail.compare(eof - 2, 2, "\r\n") == 0 ? "\r\n" : tail.substr(eof - 1, 1);
  size_t at = tail.rfind(nl + "%%SEPA ");
  if (at == std::string::npos) return std::nullopt;
  // Seven is the length of "%%SEPA "; the payload runs up to the next line end.
  size_t begin = at + nl.size() + 7;
  return base64_decode(tail.substr(begin, tail.find(nl, begin) - begin));
}

}  // namespace

TEST(PdfDocument, OpensAndShowsTextAndInfo) {
  Document doc;
  doc.set_title("Mandat Müller");
  doc.set_subject("Lastschrift");
  doc.set_author("Łukasz Nowak");  // beyond Latin-1: written as UTF-16
  doc.set_creator("kestrum");
  doc.add_page();
  doc.set_font("Helvetica", "B", 16);
  // Parentheses and the backslash must come back intact through pdftotext, so they cannot break
  // the PDF string they are written in.
  doc.cell(0, 10, "Grüße (Test) \\ Straße", "1", 1, "C");
  doc.set_font("Courier", "I", 10);
  doc.cell(60, 8, "Courier kursiv", "LTRB", 1, "R");
  // Family and style are matched without regard to case.
  doc.set_font("helvetica", "bi");
  doc.text(20, 60, "Bold oblique");
  doc.set_text_color(200, 0, 0);
  doc.cell(0, 8, "rot", "", 1);
  doc.set_fill_color(0);
  doc.rect(20, 100, 1.5, 12, "F");
  pdf_test::TempDir dir;
  auto path = write_and_check(dir, doc.output());

  auto text = run("pdftotext -enc UTF-8 " + path + " -").out;
  for (const char* expected : {"Grüße (Test) \\ Straße", "Courier kursiv", "Bold oblique", "rot"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in " << text;
  auto info = run("pdfinfo -enc UTF-8 " + path).out;
  // pdfinfo pads its labels to a fixed column, so the spacing is part of each expected string.
  for (const char* expected :
       {"Title:           Mandat Müller", "Subject:         Lastschrift", "Author:          Łukasz Nowak",
        "Creator:         kestrum", "Producer:        PyFPDF 1.7.2", "Pages:           1", "(A4)"})
    EXPECT_NE(info.find(expected), std::string::npos) << expected << " in " << info;
  auto fonts = run("pdffonts " + path).out;
  for (const char* expected : {"Helvetica-Bold ", "Courier-Oblique ", "Helvetica-BoldOblique "})
    EXPECT_NE(fonts.find(expected), std::string::npos) << fonts;
}

TEST(PdfDocument, EmptyDocumentHasOneBlankPage) {
  pdf_test::TempDir dir;
  auto path = write_and_check(dir, Document().output());
  EXPECT_NE(run("pdfinfo " + path).out.find("Pages:           1"), std::string::npos);
}

TEST(PdfDocument, CellsBreakPagesAtTheBottomMargin) {
  Document doc;
  doc.add_page();
  doc.set_font("Helvetica", "", 12);
  // 10 mm top margin, break 20 mm above the bottom: 26 cells of 10 mm fit.
  for (int i = 0; i < 27; ++i) doc.cell(0, 10, "line " + std::to_string(i), "", 1);
  // Trace: A4 is 297 mm high, so cells may end at 277 mm; 10 + 26 × 10 = 270, the 27th would end
  // at 280, goes to page 2 and leaves y at 10 + 10 = 20.
  EXPECT_EQ(doc.page_no(), 2);
  EXPECT_DOUBLE_EQ(doc.get_y(), 20.0);
  doc.set_auto_page_break(false);
  // With the break off, cells run past the bottom of page 2 without adding a page.
  for (int i = 0; i < 40; ++i) doc.cell(0, 10, "more", "", 1);
  EXPECT_EQ(doc.page_no(), 2);
}

TEST(PdfDocument, StringWidthUsesTheCoreFontMetrics) {
  Document doc;
  doc.set_font("Helvetica", "", 10);
  // "Wi": 944 + 222 thousandths of 10 pt.
  EXPECT_NEAR(doc.get_string_width("Wi"), (944 + 222) / 100.0 * 25.4 / 72, 1e-9);
  doc.set_font("Helvetica", "B", 10);
  // 'ä' counts as one glyph of width 556, so the UTF-8 input is measured per character, not per
  // byte.
  EXPECT_NEAR(doc.get_string_width("ä"), 556 / 100.0 * 25.4 / 72, 1e-9);
  doc.set_font("Courier", "", 10);
  // Courier is monospaced: every glyph is 600 thousandths, 6 pt at size 10.
  EXPECT_NEAR(doc.get_string_width("iW"), 2 * 6.0 * 25.4 / 72, 1e-9);
}

TEST(PdfDocument, RefusesWhatWouldCorruptTheFile) {
  Document doc;
  EXPECT_THROW(doc.cell(0, 5, "x"), kestrum::RuntimeError);  // no page yet
  EXPECT_THROW(doc.rect(0, 0, 1, 1, "F"), kestrum::RuntimeError);
  EXPECT_THROW(doc.set_font("Zapf", ""), kestrum::RuntimeError);
  EXPECT_THROW(doc.set_font("Helvetica", "U"), kestrum::RuntimeError);
  doc.add_page();
  doc.set_font("Helvetica", "", 12);
  const std::string before = doc.output();
  // A character the core fonts cannot show leaves the page as it was.
  EXPECT_THROW(doc.cell(0, 5, "Price 5 €", "1", 1), kestrum::UnicodeError);
  EXPECT_THROW(doc.cell(0, 5, "bad \xff utf-8"), kestrum::UnicodeError);
  // Both failures are found before anything is written: the output is byte for byte the same and y
  // stays at the 10 mm top margin.
  EXPECT_EQ(doc.output(), before);
  EXPECT_DOUBLE_EQ(doc.get_y(), 10.0);
}

struct InfoCase {
  const char* name;
  ordered_json record;
};

class PdfInfoLine : public ::testing::TestWithParam<InfoCase> {};

TEST_P(PdfInfoLine, RoundTripsThroughTheMandateReader) {
  Document doc;
  doc.add_page();
  doc.set_font("Helvetica", "", 12);
  doc.cell(0, 10, "Mandate", "", 1);
  doc.set_sepa_info(GetParam().record);
  const std::string pdf = doc.output();
  pdf_test::TempDir dir;
  write_and_check(dir, pdf);

  // The expected text uses the ", " and ": " separators seen in the next test, so the bytes, not
  // only the parsed value, must match.
  const std::string json = kestrum::py_json_dumps(GetParam().record);
  auto read = read_info_line(pdf);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, json);
  EXPECT_EQ(ordered_json::parse(*read), GetParam().record);
  // The line sits directly in front of "startxref", after the trailer.
  size_t sepa = pdf.rfind("\n%%SEPA ");
  EXPECT_EQ(pdf.find('\n', sepa + 1) + 1, pdf.rfind("startxref\n"));
  EXPECT_LT(pdf.rfind("trailer\n"), sepa);
}

// Cases: a nested record with booleans and a null, a bare null, and a character outside the Basic
// Multilingual Plane.
INSTANTIATE_TEST_SUITE_P(
    Records, PdfInfoLine,
    ::testing::Values(InfoCase{"mandate",
                               ordered_json{{"mandate_id", "KST-2024-0001"},
                                            {"signed", "2024-05-02"},
                                            {"recurrent", true},
                                            {"b2b", false},
                                            {"closed", nullptr},
                                            {"debtor", {{"name", "Jürgen Groß"}, {"iban", "DE89370400440532013000"}}}}},
                      InfoCase{"null", nullptr}, InfoCase{"non_bmp", ordered_json{{"name", "\xf0\x9f\x8f\xa6 Bank"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PdfDocument, InfoLineOnlyOnceSetAndAsAtOutput) {
  Document doc;
  doc.add_page();
  EXPECT_EQ(doc.output().find("%%SEPA"), std::string::npos);
  // Before any set_sepa_info, sepa_info() gives a null pointer and no line is written.
  EXPECT_EQ(doc.sepa_info(), nullptr);
  doc.set_sepa_info(ordered_json{{"mandate_id", "A"}});
  (*doc.sepa_info())["executed"] = "2024-06-01";  // changed after set: written
  // ordered_json keeps insertion order, so the added key comes last; a second output gives the
  // same line.
  EXPECT_EQ(*read_info_line(doc.output()), R"({"mandate_id": "A", "executed": "2024-06-01"})");
  EXPECT_EQ(*read_info_line(doc.output()), R"({"mandate_id": "A", "executed": "2024-06-01"})");
  doc.set_sepa_info(nullptr);
  // A JSON null still writes the line, as "null", rather than dropping it.
  EXPECT_EQ(*read_info_line(doc.output()), "null");
}

namespace {

using kestrum_test::png_of;

// A 40x20 image, left half dark, right half light, in the given depth.
std::string split_png(int depth, bool colormap = false) {
  kestrum::pdf::PixPtr pix(pixCreate(40, 20, depth));
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x) {
      bool dark = x < 20;
      // Leptonica pixel values: 1 is black at depth 1, a grey level at depth 8, and a packed
      // 0xRRGGBBAA at depth 32.
      l_uint32 v = depth == 1 ? dark : depth == 8 ? (dark ? 30 : 230) : dark ? 0x20408000 : 0xF0E0D000;
      pixSetPixel(pix.get(), x, y, v);
    }
  // As a palette image the PNG carries a colormap; pdfimages still lists it as rgb.
  if (colormap) return png_of(kestrum::pdf::PixPtr(pixConvertRGBToColormap(pix.get(), 1)).get());
  return png_of(pix.get());
}

// Grey value of the rendering at (x, y) mm of page 1, 72 dpi.
int grey_at(const std::string& pdf_path, double x_mm, double y_mm) {
  // At 72 dpi one pixel is one point, so mm convert by 72/25.4; 30 mm gives pixel 85.
  int px = static_cast<int>(x_mm * 72 / 25.4), py = static_cast<int>(y_mm * 72 / 25.4);
  // A 1×1 crop is rendered as grey PGM; its last byte is the pixel, which od prints as an unsigned
  // decimal.
  auto r = run("pdftoppm -gray -r 72 -f 1 -l 1 -x " + std::to_string(px) + " -y " + std::to_string(py) + " -W 1 -H 1 " +
               pdf_path + " | tail -c 1 | od -An -tu1");
  return std::stoi(r.out);
}

}  // namespace

struct ImageCase {
  const char* name;
  int depth;
  bool colormap;
  const char* listed;  // colour space and bits as pdfimages lists them
};

class PdfImage : public ::testing::TestWithParam<ImageCase> {};

TEST_P(PdfImage, PlacedFromMemoryRendersAsDrawn) {
  Document doc;
  doc.add_page();
  const std::string png = split_png(GetParam().depth, GetParam().colormap);
  // 40x20 px at 72 dpi: 14.11 x 7.06 mm; scaled to 80 x 40 mm here.
  doc.image("scan.png", 20, 30, 80, 0, "png", png);
  doc.image("scan.png", 20, 100, 80, 40);  // same name: same image object
  pdf_test::TempDir dir;
  auto path = write_and_check(dir, doc.output());
  auto list = run("pdfimages -list " + path).out;
  EXPECT_NE(list.find(GetParam().listed), std::string::npos) << list;
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 4) << list;  // header, rule, two placements
  // Height 0 kept the 2:1 aspect, so both placements are 80 × 40 mm: mid-height is top + 20, x 30
  // lies in the dark left half (20 to 60) and x 90 in the light right half (60 to 100).
  for (double top : {30.0, 100.0}) {
    EXPECT_LT(grey_at(path, 30, top + 20), 100) << "left half dark";
    EXPECT_GT(grey_at(path, 90, top + 20), 150) << "right half light";
  }
  // x 110 mm lies right of the images' 100 mm edge, on blank paper.
  EXPECT_GT(grey_at(path, 110, 50), 250) << "outside the image";
}

INSTANTIATE_TEST_SUITE_P(Depths, PdfImage,
                         ::testing::Values(ImageCase{"bilevel", 1, false, "gray    1   1"},
                                           ImageCase{"grey", 8, false, "gray    1   8"},
                                           ImageCase{"rgb", 32, false, "rgb     3   8"},
                                           ImageCase{"palette", 32, true, "rgb     3   8"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PdfDocument, ImageFlowsBelowTheCurrentPositionAtNaturalSize) {
  Document doc;
  doc.add_page();
  // With no position the image goes at the current y and y moves below it: 20 px at 72 dpi are 20
  // × 25.4/72 ≈ 7.06 mm under the 10 mm top margin.
  doc.image("a.png", std::nullopt, std::nullopt, 0, 0, "", split_png(8));
  EXPECT_NEAR(doc.get_y(), 10 + 20 * 25.4 / 72, 1e-9);
  // With an empty type a.png was accepted above, while a.gif is refused; type png with bytes that
  // are no PNG fails as well.
  EXPECT_THROW(doc.image("a.gif", 0, 0, 1, 1, "", std::string_view("GIF89a")), kestrum::RuntimeError);
  EXPECT_THROW(doc.image("b.png", 0, 0, 1, 1, "png", std::string_view("not a png")), kestrum::RuntimeError);
  EXPECT_THROW(doc.image("/nonexistent/c.png", 0, 0, 1, 1), kestrum::OSError);
  // A folder in the image's place fails to be read, not to be decoded.
  pdf_test::TempDir dir;
  std::filesystem::create_directory(dir.path / "d.png");
  try {
    doc.image((dir.path / "d.png").string(), 0, 0, 1, 1);
    FAIL();
  } catch (const kestrum::OSError& e) { EXPECT_EQ(e.err(), EISDIR); }
}

TEST(PdfDocument, OutputToFileReplacesWholeOrNotAtAll) {
  pdf_test::TempDir dir;
  Document doc;
  doc.add_page();
  auto path = dir.path / "form.pdf";
  doc.output(path);
  EXPECT_EQ(run("qpdf --check " + path.string()).status, 0);
  // A target folder that does not exist fails with OSError.
  EXPECT_THROW(doc.output(dir.path / "missing" / "form.pdf"), kestrum::OSError);
  doc.set_sepa_info(ordered_json::binary({1}));  // cannot be serialised
  // The record cannot be serialised; the TypeError must leave the earlier form.pdf still passing
  // qpdf.
  EXPECT_THROW(doc.output(path), kestrum::TypeError);
  EXPECT_EQ(run("qpdf --check " + path.string()).status, 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);  // no leftovers
}
