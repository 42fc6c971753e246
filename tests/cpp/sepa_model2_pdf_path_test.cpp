// Where a mandate store keeps the PDF of a reference.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "sepa/model/pdf_path.hpp"

using kestrum::sepa::get_pdf_path;

// The reference is upper-cased, so "m000001" names the same file as "M000001". A trailing slash on
// base is not doubled, "x" gets no subdirectories, and the empty reference gives just ".pdf".
TEST(MandatePdfPath, KnownReferences) {
  struct Case {
    const char *mref, *base, *path;
  } cases[] = {
      {"M000001", "", "04/ea/cd/4c/cb/e9/M000001.pdf"},
      {"m000001", "", "04/ea/cd/4c/cb/e9/M000001.pdf"},
      {"M000002", "", "04/ea/cd/4c/cb/e9/M000002.pdf"},
      {"M000100", "", "04/ea/cd/4c/cb/f9/M000100.pdf"},
      {"M000001", "/srv/store", "/srv/store/04/ea/cd/4c/cb/e9/M000001.pdf"},
      {"M000001", "/srv/store/", "/srv/store/04/ea/cd/4c/cb/e9/M000001.pdf"},
      {"x", "/srv/store", "/srv/store/X.pdf"},
      {"", "", ".pdf"},
      {"..", "/srv/store", "/srv/store/02/...pdf"},
  };
  for (const Case& c : cases) EXPECT_EQ(get_pdf_path(c.mref, c.base), c.path) << c.mref;
  // Full Unicode upper-casing, as the store has always named its files.
  EXPECT_EQ(get_pdf_path("stra\u00dfe"), get_pdf_path("STRASSE"));
}

// The 2000 references, spaced 7919 apart, must each give directory names of two lowercase hex
// digits, never "ff", and a file name equal to the reference plus ".pdf".
TEST(MandatePdfPath, DirectoryNamesAreTwoHexDigitsBelowFf) {
  const std::regex dir("[0-9a-f]{2}");
  for (int i = 0; i < 2000; ++i) {
    std::string mref = "REF" + std::to_string(i * 7919);
    std::string path = get_pdf_path(mref);
    size_t start = 0;
    // The path is walked slash by slash, so start ends on the last component, the file name.
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
      std::string name = path.substr(start, slash - start);
      EXPECT_TRUE(std::regex_match(name, dir)) << path;
      EXPECT_NE(name, "ff");
    }
    EXPECT_EQ(path.substr(start), mref + ".pdf");
  }
}

TEST(MandatePdfPath, ReferencesThatWouldLeaveTheStoreAreRefused) {
  for (const char* mref : {"../x", "/etc/passwd", "a/b", "A/../../B"}) {
    try {
      get_pdf_path(mref, "/srv/store");
      ADD_FAILURE() << mref;
    } catch (const kestrum::ValueError& e) { EXPECT_STREQ(e.what(), "invalid mandate reference"); }
  }
  EXPECT_THROW(get_pdf_path(std::string("A\0B", 3)), kestrum::ValueError);
  EXPECT_THROW(get_pdf_path("\u00e4"), kestrum::UnicodeError);
}
