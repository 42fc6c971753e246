// The frozen tree against libxml2's own: for every document, each element,
// name, namespace, attribute, text and count a FrozenDocument gives is what
// the Document of the same input gives, and a refused input fails the same
// way. The documents cover what the frozen builder reads itself and what it
// leaves to libxml2's tree (document types, xml:id, unbound prefixes,
// warnings, limits).
#include <gtest/gtest.h>
#include <libxml/parserInternals.h>

#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "xml/document.hpp"
#include "xml/element.hpp"
#include "xml/frozen.hpp"

namespace x = kestrum::xml;

namespace {

std::optional<std::string> own(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

// The element itself: names, text, attributes.
void expect_same_element(x::Element e, x::FrozenElement f, const std::string& here) {
  ASSERT_EQ(static_cast<bool>(e), static_cast<bool>(f)) << here;
  if (!e) return;
  EXPECT_EQ(e.local_name(), f.local_name()) << here;
  EXPECT_EQ(e.ns_uri(), f.ns_uri()) << here;
  EXPECT_EQ(e.tag(), f.tag()) << here;
  EXPECT_EQ(e.text(), own(f.text())) << here;
  auto attrs = e.attrs();
  auto frozen_attrs = f.attrs();
  ASSERT_EQ(attrs.size(), frozen_attrs.size()) << here;
  for (size_t i = 0; i < attrs.size(); ++i) {
    EXPECT_EQ(attrs[i].first, frozen_attrs[i].first) << here;
    EXPECT_EQ(attrs[i].second, frozen_attrs[i].second) << here;
    EXPECT_EQ(e.attr(attrs[i].first), own(f.attr(attrs[i].first))) << here;
    EXPECT_EQ(e.attr("@" + attrs[i].first), own(f.attr("@" + attrs[i].first))) << here;
  }
  EXPECT_EQ(e.attr("missing"), own(f.attr("missing"))) << here;
}

// The element and its subtree, and the look-ups among its children.
void expect_same(x::Element e, x::FrozenElement f, const std::string& where) {
  const std::string here = where + "/" + e.tag();
  expect_same_element(e, f, here);
  if (!e || !f) return;
  const bool few = e.child_count() <= 50;  // look-ups cost the number of children each
  if (few) { EXPECT_EQ(e.count(), f.count()) << here; }
  x::Element ec = e.first_child();
  x::FrozenElement fc = f.first_child();
  for (; ec || fc; ec = ec.next_sibling(), fc = fc.next_sibling()) {
    expect_same(ec, fc, here);
    if (!ec || !fc) return;
    if (!few) continue;
    // Look-ups by name, in this element's namespace and by "{uri}name".
    expect_same_element(e.child(ec.local_name()), f.child(ec.local_name()), here + " child");
    expect_same_element(e.child(ec.tag()), f.child(ec.tag()), here + " child by tag");
    EXPECT_EQ(e.children(ec.local_name()).size(), f.children(ec.local_name()).size()) << here;
  }
  expect_same_element(e.child("Missing"), f.child("Missing"), here);
}

// The document a reader makes of `xml`, or the kind and text of its error.
template <class Doc>
std::optional<Doc> read(const std::string& xml, bool as_text, std::string& error) {
  try {
    return as_text ? Doc::parse_text(xml) : Doc::parse(xml);
  } catch (const std::exception& e) { error = std::string(typeid(e).name()) + ": " + e.what(); }
  return std::nullopt;
}

// Both readers of the same bytes, or the same error of both.
void expect_same_document(const std::string& xml, bool as_text = false) {
  std::string error, frozen_error;
  std::optional<x::Document> doc = read<x::Document>(xml, as_text, error);
  std::optional<x::FrozenDocument> frozen = read<x::FrozenDocument>(xml, as_text, frozen_error);
  ASSERT_EQ(error, frozen_error) << xml.substr(0, 200);
  if (doc) expect_same(doc->root(), frozen->root(), "");
}

// The text as UTF-16LE bytes after a byte order mark.
std::string utf16le(std::u16string_view text) {
  std::string out = "\xFF\xFE";
  for (char16_t c : text) {
    out += char(c & 0xFF);
    out += char(c >> 8);
  }
  return out;
}

class FrozenMatchesTree : public ::testing::TestWithParam<std::string> {};

TEST_P(FrozenMatchesTree, AsBytes) { expect_same_document(GetParam()); }
TEST_P(FrozenMatchesTree, AsText) { expect_same_document(GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(
    Documents, FrozenMatchesTree,
    ::testing::Values(
        // Namespaces: default, prefixed, shadowed, undeclared, on attributes.
        R"(<a:root xmlns:a="urn:a" xmlns:b="urn:b" xmlns="urn:d"><a:x b:at="1" z="2"><plain xmlns=""><in/></plain></a:x>
<y>äöü &#13; "q"</y><?pi data?></a:root>)",
        R"(<r xmlns:p="urn:1"><s xmlns:p="urn:2"><p:t p:a="v"/></s><p:u/><t/><t/><p:t/></r>)",
        R"(<r xmlns="urn:x"><a xmlns=""><b/></a><c xml:lang="de">t</c></r>)",
        // Texts: entities, character references, CDATA, comments and
        // instructions inside them, tails, empty and blank ones.
        "<r>a &amp; b &lt; &#x41;<![CDATA[<c>]]>d<!-- gone -->e<x/>tail<y></y><z/><w><![CDATA[]]></w>\n  </r>",
        "<r><a>one<?pi?>two</a><b><!-- only --></b><c> </c><d>\t\r\n x \r\n</d></r>",
        // Attribute values: references, normalised blanks, non-ASCII, empty.
        R"(<r a="x &amp; y" b="&#38;#60;" c="tab	nl
end" d="ä€" e="" f='single "q"' g="&lt;&gt;&apos;&quot;"/>)",
        // Declared encodings.
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a=\"\xE4\">\xF6</r>", "\xEF\xBB\xBF<r>bom</r>",
        // Left to libxml2's tree: document types (a defaulted attribute is
        // no attribute of the element), xml:id, an unbound prefix, a
        // warning about a relative namespace URI.
        R"(<!DOCTYPE r [<!ATTLIST r a CDATA "d" b CDATA #IMPLIED>]><r b="1"><s/></r>)",
        R"(<!DOCTYPE r SYSTEM "nowhere.dtd"><r/>)", R"(<r><s xml:id="first">t</s><s xml:id="1x"/></r>)",
        R"(<p:r xmlns:q="urn:q"><q:s p:a="1" b="2"/></p:r>)", R"(<r xmlns="relative/uri"><s/></r>)",
        // Character references beyond the basic plane and to blanks that
        // attribute normalisation would otherwise turn into spaces.
        "<r a=\"&#x1F600;&#9;&#10;&#60;\" b=\"x\r\ny\">&#x1F600;&#xA0;&#0060;</r>",
        // Comments and instructions around the document element, a
        // standalone declaration, xml:space, blank-only texts.
        "<?xml version=\"1.0\" standalone=\"yes\"?><!-- c --><?pi x?>\n<r xml:space=\"preserve\">  <a> </a>\n"
        "<b xml:space=\"default\">\n  </b>\n</r><!-- after --><?after?>\n",
        // UTF-16 with its byte order mark.
        utf16le(u"<r a=\"\u00E4\">\u20AC</r>"),
        // Refused or broken input: the same error.
        R"(<!DOCTYPE r [<!ENTITY % p SYSTEM "http://127.0.0.1:9/p">%p;]><r/>)", "<r a='&nope;'/>",
        R"(<!DOCTYPE r [<!ENTITY e "x">]><r>&e;</r>)", "<r>&undeclared;</r>", "<r><s></r>", "<r a='1' a='2'/>", "",
        "   ", "<r/><r/>", "<r>\xFF</r>", "<?xml version=\"1.0\" encoding=\"no-such\"?><r/>"));

// A document larger than the parser's pieces, with texts that run across
// them, and long texts that outgrow the frozen tree's blocks.
TEST(FrozenDocument, LargeDocumentMatches) {
  std::string xml = "<?xml version=\"1.0\"?><doc xmlns=\"urn:big\">";
  for (int i = 0; i < 6000; ++i) {
    xml += "<item n=\"" + std::to_string(i) + "\" a=\"&amp;" + std::to_string(i % 7) + "\"><name>Name " +
           std::to_string(i) + "</name><v>" + std::string(size_t(i % 97) * 13, char('a' + i % 26)) + "</v>";
    if (i % 500 == 0) xml += "<long>" + std::string(300000 + size_t(i), 'L') + "</long>";
    xml += "</item>\n";
  }
  xml += "</doc>";
  expect_same_document(xml);
}

// The limits of libxml2's tree builder hold for the frozen one: the depth,
// and a text no longer than the tree takes.
TEST(FrozenDocument, TextLimitIsTheTreeBuilders) {
  const std::string text(XML_MAX_TEXT_LENGTH, 'x');
  expect_same_document("<r><a>" + text + "</a><b/></r>");
  expect_same_document("<r><a>" + text + "y</a><b/></r>");
  expect_same_document("<r><a/>" + text + "y<b/></r>");
}

// libxml2's deprecated process-wide default that drops blank texts (another
// library in the process may set it) makes the tree builder ask which blanks
// may go; the frozen one cannot answer that and leaves such a parse to it.
TEST(FrozenDocument, ProcessWideBlanksDefaultIsTheTreeBuilders) {
  struct Restore {
    int before = xmlKeepBlanksDefault(0);
    ~Restore() { xmlKeepBlanksDefault(before); }
  } restore;
  expect_same_document("<r>\n  <a> </a>\n  <b>  <c/>  </b>\n</r>");
}

TEST(FrozenDocument, DepthLimitIsTheTreeBuilders) {
  for (int depth : {256, 257, 258, 300}) {
    std::string xml;
    for (int i = 0; i < depth; ++i) xml += "<e>";
    xml += "x";
    for (int i = 0; i < depth; ++i) xml += "</e>";
    expect_same_document(xml);
  }
}

}  // namespace

// Documents mixed from the pieces the cases above take one at a time, in
// random order and nesting (a fixed seed): namespaces, attribute values,
// texts split by comments, instructions and CDATA, references; some of them
// broken by an unbound prefix or an undeclared entity.
TEST(FrozenDocument, MixedDocumentsMatch) {
  static const char* const kTexts[] = {"plain",          " ",
                                       "\n  ",           "a &amp; b",
                                       "&#x1F600;&#13;", "<![CDATA[<x>&]]>",
                                       "<![CDATA[]]>",   "<!-- c -->",
                                       "<?pi d?>",       "\xC3\xA4\xE2\x82\xAC",
                                       "\r\n\t"};
  static const char* const kAttrs[] = {" a=\"1\"",         " b='x &amp; &#38;#60; y'", " p:c=\"\t\n\"",
                                       " xml:lang=\"de\"", " q:d=\"unbound\"",         " e=\"&#9;&lt;\""};
  static const char* const kNames[] = {"Ntry", "p:Amt", "Dtls", "q:X", "Ustrd"};
  static const char* const kSpaces[] = {"", " xmlns=\"urn:d\"", " xmlns:p=\"urn:p\"", " xmlns=\"\"",
                                        " xmlns:p=\"urn:p2\""};
  std::mt19937 random(20261213);
  auto pick = [&](const auto& list) { return list[random() % std::size(list)]; };
  std::function<void(std::string&, int)> element = [&](std::string& out, int depth) {
    const char* name = random() % 50 == 0 ? pick(kNames) : kNames[random() % 3 == 0 ? 1 : random() % 3 == 0 ? 2 : 0];
    if (std::string_view(name) == "q:X" && random() % 4) name = "X";
    out += "<";
    out += name;
    out += pick(kSpaces);
    for (int i = int(random() % 3); i > 0; --i) {
      const char* a = pick(kAttrs);
      if (std::string_view(a).find("q:") != std::string_view::npos && random() % 8) continue;
      if (out.find(std::string_view(a).substr(0, 3), out.rfind('<')) == std::string::npos) out += a;
    }
    out += ">";
    for (int i = int(random() % 5); i > 0; --i) {
      if (depth < 6 && random() % 2)
        element(out, depth + 1);
      else
        out += pick(kTexts);
    }
    out += "</";
    out += name;
    out += ">";
  };
  for (int n = 0; n < 400; ++n) {
    std::string xml = "<root xmlns:p=\"urn:p\">";
    element(xml, 0);
    xml += random() % 20 == 0 ? "&undeclared;</root>" : "</root>";
    expect_same_document(xml);
    if (HasFatalFailure()) return;
  }
}
