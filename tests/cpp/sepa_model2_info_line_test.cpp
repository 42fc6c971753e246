// The mandate info line of existing PDFs: read, insert, rewrite, refuse.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/codecs.hpp"
#include "core/pyjson.hpp"
#include "sepa/model/mandate_info.hpp"
#include "sepa_model2_pdf_fixture.hpp"

namespace fs = std::filesystem;
using kestrum::sepa::MandateInfo;
using kestrum_test::make_pdf;

namespace {

// The info line's text is the record as JSON from py_json_dumps, then base64-encoded.
std::string b64_record(const MandateInfo& r) { return kestrum::b64encode(kestrum::py_json_dumps(r)); }

// Each test gets its own directory, named from the process id and the test name, so parameterized
// runs and parallel processes do not collide; path_ is the one PDF inside it.
class InfoLine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestrum-info-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    path_ = (dir_ / "M000001.pdf").string();
  }
  void TearDown() override {
    // The permissions are restored first, because one test leaves the directory read-only, which
    // would make remove_all fail.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  void write(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
  std::string path_;
};

// The record mixes a null, booleans and strings, so the round trip covers each JSON value kind;
// kRecord is also the record expected back after each write.
const MandateInfo kRecord = {{"mref", "M000001"},           {"signed", nullptr},
                             {"recurrent", true},           {"b2b", false},
                             {"cid", "DE98ZZZ09999999999"}, {"created", "2024-03-01T10:11:12.000123"}};

// Runs qpdf --check on the rewritten file when the tool is installed, as a second check of the PDF
// structure.
bool qpdf_accepts(const std::string& path) {
  if (std::system("command -v qpdf >/dev/null 2>&1") != 0) return true;  // no oracle here
  return std::system(("qpdf --check '" + path + "' >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

class InfoLineEol : public InfoLine, public ::testing::WithParamInterface<const char*> {};

// Each test instance uses one line end (LF, CRLF or CR) for the whole file.
TEST_P(InfoLineEol, InsertsReadsAndRewritesInPlace) {
  const std::string eol = GetParam();
  const std::string original = make_pdf(eol);
  write(original);
  // A PDF with no info line reads as an empty JSON object.
  EXPECT_EQ(kestrum::sepa::get_sepa_info(path_), MandateInfo::object());

  // Inserted as a line of its own before the terminator preceding "startxref".
  kestrum::sepa::set_sepa_info(path_, kRecord);
  std::string text = b64_record(kRecord);
  EXPECT_EQ(read(), make_pdf(eol, text));
  // The file grows by the new line alone: 7 bytes for "%%SEPA ", the encoded text and one line
  // end.
  EXPECT_EQ(read().size(), original.size() + eol.size() + 7 + text.size());
  EXPECT_EQ(kestrum::sepa::get_sepa_info(path_), kRecord);
  EXPECT_TRUE(qpdf_accepts(path_));

  // A longer record grows the file by the difference, a shorter one shrinks
  // it; the bytes before the text never change.
  MandateInfo longer = kRecord;
  // The non-ASCII name and the nested object lengthen the text, the empty object shortens it, and
  // ending with kRecord takes the file back to the state after the first insert.
  longer["debtor"] = {{"name", "Ärztekammer Nordrhein \u20ac"}, {"bic", nullptr}};
  for (const MandateInfo& r : {longer, MandateInfo(MandateInfo::object()), kRecord}) {
    std::string before = read();
    std::string new_text = b64_record(r);
    kestrum::sepa::set_sepa_info(path_, r);
    std::string after = read();
    EXPECT_EQ(after, make_pdf(eol, new_text));
    // The size changes by exactly the difference in encoded length, so the old text is replaced
    // and no second line is added.
    EXPECT_EQ(after.size(), before.size() - text.size() + new_text.size());
    EXPECT_EQ(kestrum::sepa::get_sepa_info(path_), r);
    text = new_text;
  }
  EXPECT_TRUE(qpdf_accepts(path_));
}

INSTANTIATE_TEST_SUITE_P(LineEnds, InfoLineEol, ::testing::Values("\n", "\r\n", "\r"));

// With two info lines, the one nearer to startxref wins, giving mref M2; a line holding only
// blanks reads as an empty object.
TEST_F(InfoLine, ReadsTheLastLineAndBlankLines) {
  std::string pdf = make_pdf("\n", b64_record(kRecord));
  std::string second = "%%SEPA " + b64_record({{"mref", "M2"}, {"signed", nullptr}}) + "\n";
  pdf.insert(pdf.rfind("startxref"), second);
  write(pdf);
  EXPECT_EQ(kestrum::sepa::get_sepa_info(path_)["mref"], "M2");
  write(make_pdf("\n", " \t "));
  EXPECT_EQ(kestrum::sepa::get_sepa_info(path_), MandateInfo::object());
}

// Escaped parentheses lose their backslash while a doubled backslash stays as written, and the
// lone byte 0xFC reads as U+00FC. The long title is 40000 bytes and decodes to 20000 '('
// characters.
TEST_F(InfoLine, ReadsTheDocumentTitle) {
  std::string long_title;
  for (int i = 0; i < 20000; ++i) long_title += "\\(";  // inside the tail that is searched
  struct Case {
    std::string raw, expected;
  } cases[] = {
      {"Mandat \\(Kopie\\) Nr. 1", "Mandat (Kopie) Nr. 1"},
      {"", ""},
      {"M\xfcller", "M\u00fcller"},
      {"a\\\\b", "a\\\\b"},
      {"\\\\\\(\\(", "\\\\(("},  // only the backslash right before a parenthesis goes
      {long_title, std::string(20000, '(')},
  };
  // The info line is the same in every case, so the record must be read correctly whatever the
  // title holds.
  for (const Case& c : cases) {
    write(make_pdf("\n", b64_record(kRecord), c.raw));
    auto info = kestrum::sepa::get_sepa_info_with_title(path_);
    EXPECT_EQ(info.title, c.expected) << c.raw;
    EXPECT_EQ(info.record, kRecord);
  }
  // An unclosed title string runs to the next ")" of the file; with none
  // left the scan still ends, with an empty title.
  std::string pdf = make_pdf("\n");
  // 17 is the length of "(Mandate M000001)" and 9 the length of "(kestrum)"; each replace drops
  // only the closing parenthesis.
  pdf.replace(pdf.find("(Mandate M000001)"), 17, "(Mandate M000001");
  write(pdf);
  // The unclosed title runs over the line end into the Producer entry and stops at its ")".
  EXPECT_EQ(kestrum::sepa::get_sepa_info_with_title(path_).title, "Mandate M000001\n/Producer (kestrum");
  pdf.replace(pdf.find("(kestrum)"), 9, "(kestrum");
  write(pdf);
  EXPECT_EQ(kestrum::sepa::get_sepa_info_with_title(path_).title, "");
}

// Each refused input must make the write and the read both throw RuntimeError with "no valid pdf
// file", keep the bytes as they were and leave no .lock file behind.
TEST_F(InfoLine, RefusedFilesStayUnchanged) {
  auto expect_refused = [&](const std::string& bytes) {
    write(bytes);
    EXPECT_THROW(kestrum::sepa::set_sepa_info(path_, kRecord), kestrum::RuntimeError);
    try {
      kestrum::sepa::get_sepa_info(path_);
      ADD_FAILURE() << "read accepted";
    } catch (const kestrum::RuntimeError& e) { EXPECT_STREQ(e.what(), "no valid pdf file"); }
    EXPECT_EQ(read(), bytes);
    EXPECT_FALSE(fs::exists(path_ + ".lock"));
  };
  std::string pdf = make_pdf("\n");
  expect_refused("");
  expect_refused("%PD");
  expect_refused("X" + pdf.substr(1));            // no "%PDF" header
  expect_refused(pdf + std::string(70000, 'x'));  // "%%EOF" outside the tail window
  std::string no_startxref = pdf;
  no_startxref.replace(no_startxref.find("startxref"), 9, "startXref");
  expect_refused(no_startxref);
  // The info line is the last content and has no line end after it.
  expect_refused("%PDF-1.4\n%%SEPA abc");  // line without terminator, no %%EOF
}

// A string that is not valid UTF-8 fails before any lock is taken, an existing .lock directory
// makes the write fail with "could not acquire lock", and a read-only directory makes it fail as
// well; after each, the file holds the same bytes.
TEST_F(InfoLine, FailuresBeforeOrDuringTheWriteLeaveTheFile) {
  const std::string pdf = make_pdf("\r\n", b64_record(kRecord));
  write(pdf);
  // Not representable as JSON text: refused before the file is locked.
  MandateInfo bad = {{"mref", std::string("\xff")}};
  EXPECT_THROW(kestrum::sepa::set_sepa_info(path_, bad), kestrum::UnicodeError);
  // The lock held by another process.
  fs::create_directory(path_ + ".lock");
  try {
    kestrum::sepa::set_sepa_info(path_, {{"mref", "X"}});
    ADD_FAILURE() << "lock ignored";
  } catch (const kestrum::RuntimeError& e) { EXPECT_STREQ(e.what(), "could not acquire lock"); }
  fs::remove(path_ + ".lock");
  EXPECT_EQ(read(), pdf);
  // The directory does not take the new file: the old one stays whole.
  if (geteuid() != 0) {
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(kestrum::sepa::set_sepa_info(path_, {{"mref", "X"}}), kestrum::Error);
    fs::permissions(dir_, fs::perms::owner_all);
    EXPECT_EQ(read(), pdf);
    // One entry left: the original file, with no new file remaining beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  }
  // A missing file is reported as ValueError.
  EXPECT_THROW(kestrum::sepa::get_sepa_info((dir_ / "missing.pdf").string()), kestrum::ValueError);
}

// Writing through a symlink changes the target: the link stays a link, the target keeps mode 0640,
// and the directory holds only the file and the link.
TEST_F(InfoLine, ARewriteKeepsThePermissionsAndTheLink) {
  write(make_pdf("\n"));
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string link = (dir_ / "link.pdf").string();
  fs::create_symlink(path_, link);
  kestrum::sepa::set_sepa_info(link, kRecord);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(kestrum::sepa::get_sepa_info(path_), kRecord);
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

// The three lines are a bare "abc", the base64 of truncated JSON, and the base64 of JSON holding
// the byte 0xE4, which is not valid UTF-8; each read must throw and leave no lock file.
TEST_F(InfoLine, UndecodableLinesRaiseValueErrors) {
  for (const std::string& text :
       {std::string("abc"), kestrum::b64encode("{\"a\": "), kestrum::b64encode("{\"a\": \"\xe4\"}")}) {
    write(make_pdf("\n", text));
    // ValueError or UnicodeError (a ValueError in Python)
    EXPECT_THROW(kestrum::sepa::get_sepa_info(path_), kestrum::Error) << text;
    EXPECT_FALSE(fs::exists(path_ + ".lock"));
  }
}
