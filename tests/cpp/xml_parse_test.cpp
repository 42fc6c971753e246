// Parsing: hostile input is refused without touching the file system, text
// is encoded by its declaration, comments go and whitespace stays.
#include <gtest/gtest.h>
#include <libxml/parserInternals.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>

#include "core/slices.hpp"
#include "xml/document.hpp"
#include "xml/format.hpp"
#include "xml/serialize.hpp"

namespace x = kestrum::xml;

namespace {

// Counts every attempt of libxml2 to load an outside resource.
int g_loads = 0;
// Returns no input, so nothing is ever loaded; the count only shows whether libxml2 tried to load
// anything.
xmlParserInputPtr counting_loader(const char*, const char*, xmlParserCtxtPtr) {
  ++g_loads;
  return nullptr;
}

// The external entity loader is process-wide, so SetUp installs the counting loader and TearDown
// restores the previous one. The temporary file holds the text that must never show up in an error
// message.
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

// Each hostile document must throw ValueError, its message must not contain the file's content,
// and the loader must never have been called.
TEST_P(HostileXml, IsRefusedAndNothingIsLoaded) {
  std::string doc = fill(GetParam());
  try {
    x::Document d = x::Document::parse(doc);
    FAIL() << "parsed: " << x::render(d.root());
  } catch (const kestrum::ValueError& e) { EXPECT_EQ(std::string(e.what()).find("TOP-SECRET"), std::string::npos); }
  EXPECT_EQ(g_loads, 0);
}

// Deeper than libxml2's limit for documents without XML_PARSE_HUGE.
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<d>";
  for (int i = 0; i < depth; ++i) s += "</d>";
  return s;
}

// Each entity expands tenfold: a is 10 characters, b 100, c 1,000, d 10,000, so the three &d; come
// to 30,000 characters. It is refused like the plain internal entity case above, before any
// expansion.
const std::string kLaughs =
    "<!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
    "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]><l>&d;&d;&d;</l>";

// The cases cover an external general entity, a parameter entity, an unparsed (NDATA) entity, an
// internal entity, nested expansion, an undeclared reference, nesting 300 deep, and references to
// an external subset.
INSTANTIATE_TEST_SUITE_P(Documents, HostileXml,
                         ::testing::Values("<!DOCTYPE r [<!ENTITY x SYSTEM \"SECRET\">]><r>&x;</r>",
                                           "<!DOCTYPE r [<!ENTITY % p SYSTEM \"SECRET\"> %p;]><r/>",
                                           "<!DOCTYPE r [<!ENTITY x SYSTEM \"SECRET\" NDATA n>]><r a='x'/>",
                                           "<!DOCTYPE r [<!ENTITY x \"internal\">]><r>&x;</r>", kLaughs,
                                           "<r>&undeclared;</r>", nested(300),
                                           // declared only in an external subset, which is never loaded
                                           "<!DOCTYPE r SYSTEM \"SECRET\"><r>a&ext;b</r>",
                                           "<!DOCTYPE r SYSTEM \"SECRET\"><r a='&ext;'/>"));

// A DOCTYPE naming an external subset but using nothing from it parses. The loader is restored
// before the checks so that a failure cannot leave it installed.
TEST(XmlParse, ExternalSubsetIsNeverLoaded) {
  g_loads = 0;
  xmlExternalEntityLoader previous = xmlGetExternalEntityLoader();
  xmlSetExternalEntityLoader(counting_loader);
  x::Document d = x::Document::parse("<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r a='1'/>");
  xmlSetExternalEntityLoader(previous);
  EXPECT_EQ(g_loads, 0);
  EXPECT_EQ(d.root().attr("a"), "1");
}

// The message names the reference as written and its line: 2, because the DOCTYPE is followed by a
// newline.
TEST(XmlParse, UnresolvableEntityReferenceIsRefusedByName) {
  try {
    x::Document::parse("<!DOCTYPE r SYSTEM \"r.dtd\">\n<r>a&ext;b</r>");
    FAIL();
  } catch (const kestrum::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "XML entity reference '&ext;' cannot be resolved, line 2");
  }
  // character references and the predefined entities stay text
  EXPECT_EQ(x::Document::parse("<!DOCTYPE r SYSTEM \"r.dtd\"><r>&amp;&#228;</r>").root().text(), "&\xc3\xa4");
}

// 200 levels stay within the limit that nested(300) exceeds.
TEST(XmlParse, DeepButAllowedNestingParses) { EXPECT_TRUE(x::Document::parse(nested(200)).root()); }

// Empty input, an unclosed tag, a mismatched end tag and bare text each throw ValueError, and each
// message gives a line.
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

// The comment is removed, while the whitespace around it and the processing instruction stay in
// the output.
TEST(XmlParse, CommentsDroppedWhitespaceAndProcessingInstructionsKept) {
  x::Document d = x::Document::parse("<r>\n  <!-- note --><a>1</a>\n  <?pi x?></r>");
  EXPECT_EQ(x::render(d.root(), {.xml_declaration = false}), "<r>\n  <a>1</a>\n  <?pi x?></r>");
}

// parse_text takes UTF-8 text and encodes it to the declared encoding before parsing, so both
// routes read the same "Müller".
TEST(XmlParse, TextIsEncodedByItsDeclaration) {
  const std::string latin1_text = "<?xml version='1.0' encoding='ISO-8859-1'?><r>M\xc3\xbcller</r>";
  EXPECT_EQ(x::Document::parse_text(latin1_text).root().text(), "M\xc3\xbcller");
  EXPECT_EQ(x::Document::parse("<?xml version='1.0' encoding='ISO-8859-1'?><r>M\xfcller</r>").root().text(),
            "M\xc3\xbcller");
  EXPECT_EQ(x::Document::parse_text("<r>\xe2\x82\xac</r>").root().text(), "\xe2\x82\xac");
  // An unknown encoding name is a LookupError, not a parse error.
  EXPECT_THROW(x::Document::parse_text("<?xml version='1.0' encoding='no-such-codec'?><r/>"), kestrum::LookupError);
  try {
    // The 43-character declaration plus "<r>" puts ä at character 46 and € at 47. € has no
    // ISO-8859-1 form, so start is 47 and end 48, counted in characters even though ä takes two
    // bytes.
    x::Document::parse_text("<?xml version='1.0' encoding='ISO-8859-1'?><r>\xc3\xa4\xe2\x82\xac</r>");
    FAIL();
  } catch (const kestrum::UnicodeEncodeError& e) {
    EXPECT_EQ(e.encoding(), "iso-8859-1");
    EXPECT_EQ(e.start(), 47u);  // the euro sign, after the a-umlaut: counted in characters
    EXPECT_EQ(e.end(), 48u);
    EXPECT_EQ(e.reason(), "ordinal not in range(256)");
  }
}

struct EncodingCase {
  std::string xml, expected;
};

class XmlEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(XmlEncoding, DeclaredNameOrUtf8) { EXPECT_EQ(x::get_xml_encoding(GetParam().xml), GetParam().expected); }

// Traced: no declaration gives utf-8; the name is lowercased and trimmed inside its quotes. Spaces
// around "=" or a newline before encoding hide it, but a carriage return does not. Unmatched
// quotes are accepted, a blank name gives utf-8, and so does a declaration after 1024 spaces.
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

// Large inputs are read in pieces of 256 KiB; what is read, and how a
// failure is worded, do not depend on where the pieces end.
namespace {

constexpr size_t kPiece = 256 * 1024;

// libxml2's own whole-buffer parse with the library's options: the error
// text the library words ("message, line L, column C"), or "" when the
// document is well-formed.
std::string whole_buffer_error(const std::string& doc) {
  // The structured error handler is silenced only around the read, so nothing is printed, and
  // reset afterwards. A failure is either no document or a context marked not well-formed.
  kestrum::Handle<xmlFreeParserCtxt> ctxt(xmlNewParserCtxt());
  xmlSetStructuredErrorFunc(nullptr, [](void*, xmlErrorPtr) {});
  kestrum::Handle<xmlFreeDoc> d(
      xmlCtxtReadMemory(ctxt.get(), doc.data(), int(doc.size()), nullptr, nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_COMPACT | XML_PARSE_BIG_LINES));
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  std::string out;
  if (!d || !ctxt->wellFormed) {
    const xmlError* err = xmlCtxtGetLastError(ctxt.get());
    std::string msg(err->message);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    // xmlError's int2 holds the column. The message is trimmed of trailing newlines and spaces
    // before line and column are added.
    out = msg + ", line " + std::to_string(err->line) + ", column " + std::to_string(err->int2);
  }
  return out;
}

// <r> with filler elements, then `tail` placed so that it begins `shift`
// bytes before the end of the first piece (negative: after it).
std::string around_border(const std::string& tail, long shift, size_t border = kPiece) {
  std::string doc = "<r>";
  // With the default border, shift 3 starts the tail at byte 262141 and -3 at 262147. Filler
  // elements of exactly 12 bytes ("<f>0123</f>\n") are added only while they fit, and 0 to 11
  // spaces then pad to that byte.
  size_t start = size_t(long(border) - shift);
  while (doc.size() + 12 <= start) doc += "<f>0123</f>\n";
  doc.append(start - doc.size(), ' ');
  return doc + tail;
}

struct BorderCase {
  const char* name;
  std::string tail;
};

class PieceBorder : public ::testing::TestWithParam<std::tuple<BorderCase, long>> {};

// The whole-buffer error must be non-empty, so the document really is malformed. Parsing in pieces
// must then throw with exactly that wording, line and column included.
TEST_P(PieceBorder, ErrorIsWordedAsTheWholeBufferParserWordsIt) {
  auto [c, shift] = GetParam();
  std::string doc = around_border(c.tail, shift);
  std::string expected = whole_buffer_error(doc);
  ASSERT_FALSE(expected.empty()) << c.name;
  try {
    x::Document::parse(doc);
    ADD_FAILURE() << c.name << " parsed";
  } catch (const kestrum::ValueError& e) { EXPECT_EQ(std::string(e.what()), expected) << c.name; }
}

// Seven broken tails at five offsets each make 35 cases. For example, the invalid byte pair
// \xc3\x28 is split by the border or lands just after it.
INSTANTIATE_TEST_SUITE_P(Malformed, PieceBorder,
                         ::testing::Combine(::testing::Values(BorderCase{"mismatched end tag", "<a>x</b></r>"},
                                                              BorderCase{"unclosed attribute", "<a v='1></a></r>"},
                                                              BorderCase{"bad character reference", "<a>&#0;</a></r>"},
                                                              BorderCase{"undeclared entity", "<a>&nope;</a></r>"},
                                                              BorderCase{"truncated", "<a>text"},
                                                              BorderCase{"trailing content", "<a/></r><s/>"},
                                                              BorderCase{"invalid UTF-8", "<a>\xc3\x28</a></r>"}),
                                            ::testing::Values(-3L, 1L, 2L, 3L, 5L)));

TEST(XmlPieces, EntityDeclaredAfterTheFirstPieceIsRefusedWithItsLine) {
  std::string doc = "<!DOCTYPE r [\n<!-- " + std::string(kPiece, 'c') + " -->\n<!ENTITY e \"x\">]><r>&e;</r>";
  try {
    x::Document::parse(doc);
    FAIL() << "parsed";
  } catch (const kestrum::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "XML entity declarations are not allowed (entity 'e'), line 3");
  }
}

struct SplitText {
  const char* name;
  std::string declaration, encoded, utf8;  // one character of the text, as stored and as read
};

class XmlPiecesText : public ::testing::TestWithParam<SplitText> {};

// Text of several pieces whose characters straddle every border is read
// whole, as the whole-buffer parser reads it.
TEST_P(XmlPiecesText, TextAcrossBordersIsReadWhole) {
  const SplitText& c = GetParam();
  // Two-byte UTF-8 gives 3*262144/2+7 = 393223 characters, or 786446 bytes, over three pieces. The
  // extra space at shift 1 moves every character by one byte against the borders.
  size_t n = 3 * kPiece / c.encoded.size() + 7;
  std::string text, expected;
  for (size_t i = 0; i < n; ++i) text += c.encoded, expected += c.utf8;
  for (long shift : {0L, 1L}) {
    std::string doc = c.declaration + std::string(size_t(shift), ' ') + "<r><a>" + text + "</a><b x='1'/></r>";
    x::Document d = x::Document::parse(doc);
    EXPECT_EQ(d.root().child("a").text(), expected) << c.name << " " << shift;
    EXPECT_EQ(d.root().child("b").attr("x"), "1") << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Encodings, XmlPiecesText,
                         ::testing::Values(SplitText{"utf-8 two bytes", "", "\xc3\xbc", "\xc3\xbc"},
                                           SplitText{"utf-8 three bytes", "", "\xe2\x82\xac", "\xe2\x82\xac"},
                                           SplitText{"latin-1", "<?xml version='1.0' encoding='ISO-8859-1'?>", "\xfc",
                                                     "\xc3\xbc"}));

// Each loop adds one element numbered by n until the document passes three pieces. The last
// element's attribute and its tail "\n  " show nothing was lost at a border.
TEST(XmlPieces, ManyElementsOverManyPiecesAreAllRead) {
  std::string doc = "<r>";
  size_t n = 0;
  while (doc.size() < 3 * kPiece) doc += "<e n='" + std::to_string(n++) + "'>v</e>\n  ";
  doc += "</r>";
  x::Document d = x::Document::parse(doc);
  EXPECT_EQ(d.root().child_count(), n);
  EXPECT_EQ(d.root()[long(n) - 1].attr("n"), std::to_string(n - 1));
  EXPECT_EQ(d.root()[long(n) - 1].tail(), "\n  ");
}

}  // namespace

// Start tags of very many attributes are refused before libxml2 reads them
// (it checks each attribute against every earlier one). The count sees a
// document as libxml2 reads it, so that nothing but attributes counts and
// no tag libxml2 reads goes uncounted.
namespace {

// Builds n distinct attributes prefix0 ... prefix(n-1); with "xmlns:p" as the prefix they become
// namespace declarations.
std::string attrs(size_t n, const std::string& prefix = "a") {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += " " + prefix + std::to_string(i) + "='v'";
  return s;
}

// Writes a little-endian byte order mark, then each byte followed by a zero byte, which is
// UTF-16LE only for ASCII input.
std::string utf16le(const std::string& ascii) {
  std::string out = "\xff\xfe";
  for (char c : ascii) out += c, out += '\0';
  return out;
}

struct CrowdCase {
  const char* name;
  std::string doc;
  bool refused;
};

class CrowdedTag : public ::testing::TestWithParam<CrowdCase> {};

TEST_P(CrowdedTag, RefusedOnlyOverTheLimit) {
  const CrowdCase& c = GetParam();
  if (!c.refused) {
    EXPECT_NO_THROW(x::Document::parse(c.doc)) << c.name;
    return;
  }
  try {
    x::Document::parse(c.doc);
    ADD_FAILURE() << c.name << " parsed";
  } catch (const kestrum::XMLSyntaxError& e) {
    EXPECT_EQ(std::string(e.what()), "XML start tag with more than 256 attributes, line 2") << c.name;
  }
}

// A thousand '=' characters, placed in values, text, comments, CDATA and PIs to show that '='
// outside attribute syntax adds nothing to the count.
const std::string kMany = std::string(1000, '=');

// 256 attributes pass and 257 fail, including at a scan slice border, as namespace declarations,
// and after a quoted '>'. UTF-16 and UTF-7, where '<' is "+ADw-", are counted as decoded.
INSTANTIATE_TEST_SUITE_P(
    Documents, CrowdedTag,
    ::testing::Values(CrowdCase{"at the limit", "<r>\n<e" + attrs(256) + "/></r>", false},
                      CrowdCase{"one over", "<r>\n<e" + attrs(257) + "/></r>", true},
                      CrowdCase{"one over, across a slice of the scan",
                                "<r>\n<!--" + std::string(kestrum::kSliceSize - 100, 'c') + "--><e" + attrs(257) +
                                    "/></r>",
                                true},
                      CrowdCase{"namespace declarations count", "<r>\n<e" + attrs(257, "xmlns:p") + "/></r>", true},
                      CrowdCase{"'=' in values, text, comments, CDATA, PIs",
                                "<r a='" + kMany + "' b=\"" + kMany + "\">\n" + kMany + "'<!-- \" " + kMany + " -->" +
                                    "<![CDATA[" + kMany + "]]><?pi " + kMany + "?></r>",
                                false},
                      // libxml2 reads on after a broken comment, so a tag in one counts
                      CrowdCase{"a tag inside a comment", "<r>\n<!-- <e" + attrs(257) + "/> --></r>", true},
                      CrowdCase{"'>' in a value does not end the tag", "<r>\n<e v='>'" + attrs(256) + "/></r>", true},
                      CrowdCase{"a quote in text does not hide a tag", "<r>it's\n<e" + attrs(257) + "/></r>", true},
                      CrowdCase{"a value cut short by '<'", "<r>\n<a b='x<e" + attrs(257) + "/></r>", true},
                      CrowdCase{"UTF-16", utf16le("<r>\n<e" + attrs(257) + "/></r>"), true},
                      CrowdCase{"UTF-16 at the limit", utf16le("<r>\n<e" + attrs(256) + "/></r>"), false},
                      CrowdCase{"UTF-7 (no '<' byte in a tag)",
                                "<?xml version='1.0' encoding='UTF-7'?>\n+ADw-e" + attrs(257) + "/+AD4-", true},
                      CrowdCase{"ISO-8859-1",
                                "<?xml version='1.0' encoding='ISO-8859-1'?>\n<e v='\xfc'" + attrs(257) + "/>", true}),
    [](const auto& info) {
      // gtest test names must be identifiers, so every character of the case name that is not
      // alphanumeric becomes '_'.
      std::string name;
      for (char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// libxml2's complaints never reach stderr: those made without a parser
// context (encoding conversion, canonicalization) are logged.
TEST(XmlReports, NothingReachesStderr) {
  ::testing::internal::CaptureStderr();
  // Invalid Shift_JIS bytes fail during encoding conversion, and canonicalizing a relative
  // namespace URI fails too. Neither may print anything, so the captured stderr must be empty.
  EXPECT_THROW(x::Document::parse("<?xml version='1.0' encoding='Shift_JIS'?>\n<r>\x81\xff</r>"),
               kestrum::XMLSyntaxError);
  x::Document relative = x::Document::parse("<r xmlns='relative/uri'><a/></r>");
  EXPECT_THROW(x::c14n(relative.root()), kestrum::ValueError);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
