// Parsing: hostile input is refused without touching the file system, text
// is encoded by its declaration, comments go and whitespace stays.
#include <gtest/gtest.h>
#include <libxml/parserInternals.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "xml/document.hpp"
#include "xml/format.hpp"
#include "xml/serialize.hpp"

namespace x = kestrum::xml;

namespace {

// Counts every attempt of libxml2 to load an outside resource.
int g_loads = 0;
xmlParserInputPtr counting_loader(const char*, const char*, xmlParserCtxtPtr) {
  ++g_loads;
  return nullptr;
}

class HostileXml : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    secret_ = ::testing::TempDir() + "kestrum_xxe_secret.txt";
    std::ofstream(secret_) << "TOP-SECRET";
    previous_ = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(counting_loader);
    g_loads = 0;
  }
  void TearDown() override {
    xmlSetExternalEntityLoader(previous_);
    std::remove(secret_.c_str());
  }
  std::string fill(std::string s) {
    for (size_t p; (p = s.find("SECRET")) != std::string::npos;) s.replace(p, 6, "file://" + secret_);
    return s;
  }
  std::string secret_;
  xmlExternalEntityLoader previous_ = nullptr;
};

TEST_P(HostileXml, IsRefusedAndNothingIsLoaded) {
  std::string doc = fill(GetParam());
  try {
    x::Document d = x::Document::parse(doc);
    FAIL() << "parsed: " << x::render(d.root());
  } catch (const kestrum::ValueError& e) {
    EXPECT_EQ(std::string(e.what()).find("TOP-SECRET"), std::string::npos);
  }
  EXPECT_EQ(g_loads, 0);
}

// Deeper than libxml2's limit for documents without XML_PARSE_HUGE.
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<d>";
  for (int i = 0; i < depth; ++i) s += "</d>";
  return s;
}

const std::string kLaughs =
    "<!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
    "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]><l>&d;&d;&d;</l>";

INSTANTIATE_TEST_SUITE_P(
    Documents, HostileXml,
    ::testing::Values("<!DOCTYPE r [<!ENTITY x SYSTEM \"SECRET\">]><r>&x;</r>",
                      "<!DOCTYPE r [<!ENTITY % p SYSTEM \"SECRET\"> %p;]><r/>",
                      "<!DOCTYPE r [<!ENTITY x SYSTEM \"SECRET\" NDATA n>]><r a='x'/>",
                      "<!DOCTYPE r [<!ENTITY x \"internal\">]><r>&x;</r>",
                      kLaughs,
                      "<r>&undeclared;</r>",
                      nested(300)));

TEST(XmlParse, ExternalSubsetIsNeverLoaded) {
  g_loads = 0;
  xmlExternalEntityLoader previous = xmlGetExternalEntityLoader();
  xmlSetExternalEntityLoader(counting_loader);
  x::Document d = x::Document::parse("<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r a='1'/>");
  xmlSetExternalEntityLoader(previous);
  EXPECT_EQ(g_loads, 0);
  EXPECT_EQ(d.root().attr("a"), "1");
}

TEST(XmlParse, DeepButAllowedNestingParses) { EXPECT_TRUE(x::Document::parse(nested(200)).root()); }

TEST(XmlParse, MalformedAndEmptyInputFailWithTheParserMessage) {
  for (const char* bad : {"", "<a>", "<a></b>", "text"}) {
    try {
      x::Document::parse(bad);
      ADD_FAILURE() << bad;
    } catch (const kestrum::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("line"), std::string::npos) << e.what();
    }
  }
}

TEST(XmlParse, CommentsDroppedWhitespaceAndProcessingInstructionsKept) {
  x::Document d = x::Document::parse("<r>\n  <!-- note --><a>1</a>\n  <?pi x?></r>");
  EXPECT_EQ(x::render(d.root(), {.xml_declaration = false}), "<r>\n  <a>1</a>\n  <?pi x?></r>");
}

TEST(XmlParse, TextIsEncodedByItsDeclaration) {
  const std::string latin1_text = "<?xml version='1.0' encoding='ISO-8859-1'?><r>M\xc3\xbcller</r>";
  EXPECT_EQ(x::Document::parse_text(latin1_text).root().text(), "M\xc3\xbcller");
  EXPECT_EQ(x::Document::parse("<?xml version='1.0' encoding='ISO-8859-1'?><r>M\xfcller</r>").root().text(),
            "M\xc3\xbcller");
  EXPECT_EQ(x::Document::parse_text("<r>\xe2\x82\xac</r>").root().text(), "\xe2\x82\xac");
  EXPECT_THROW(x::Document::parse_text("<?xml version='1.0' encoding='no-such-codec'?><r/>"), kestrum::ValueError);
  EXPECT_THROW(x::Document::parse_text("<?xml version='1.0' encoding='ISO-8859-1'?><r>\xe2\x82\xac</r>"),
               kestrum::ValueError);
}

struct EncodingCase {
  std::string xml, expected;
};

class XmlEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(XmlEncoding, DeclaredNameOrUtf8) { EXPECT_EQ(x::get_xml_encoding(GetParam().xml), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Declarations, XmlEncoding,
    ::testing::Values(EncodingCase{"<r/>", "utf-8"},
                      EncodingCase{"<?xml version='1.0' encoding='ISO-8859-1'?><r/>", "iso-8859-1"},
                      EncodingCase{"<?xml version=\"1.0\" encoding=\" LATIN1 \"?>", "latin1"},
                      EncodingCase{"<?xml version='1.0' encoding = 'latin1'?>", "utf-8"},
                      EncodingCase{"<?xml version='1.0'\nencoding='latin1'?>", "utf-8"},
                      EncodingCase{"<?xml version='1.0'\rencoding='latin1'?>", "latin1"},
                      EncodingCase{"<?xml version='1.0' encoding='latin1\"?>", "latin1"},
                      EncodingCase{"<?xml version='1.0' encoding='  '?>", "utf-8"},
                      EncodingCase{std::string(1024, ' ') + "<?xml version='1.0' encoding='latin1'?>", "utf-8"}));

}  // namespace
