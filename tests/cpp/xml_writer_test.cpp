// The streaming writer: the same bytes as the tree path (ElementMaker,
// prettify_xml, render) for a table of document shapes and for random
// trees, output that libxml2 reads back as the same document, and the
// writer's refusals.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "xml/format.hpp"
#include "xml/maker.hpp"
#include "xml/serialize.hpp"
#include "xml/writer.hpp"

namespace x = kestrum::xml;

namespace {

// The shape table stores only the bytes after this declaration, and tests prepend it. It quotes
// with single quotes while every attribute value is written with double quotes.
constexpr std::string_view kDecl = "<?xml version='1.0' encoding='utf-8'?>\n";

// A document model both paths are driven from. An empty tag is a text
// piece: before the first child it is the element's text, after a child its
// tail.
struct Node {
  std::string tag;
  // Attributes in order. Repeated names are allowed and are handed to both paths unchanged.
  std::vector<std::pair<std::string, std::string>> attrs;
  // Children and text pieces in document order. Consecutive text pieces stay separate here, and
  // the paths under test join them (see TextsInARowJoin).
  std::vector<Node> content;
  std::string text;
};

// The text field is left empty, since an element carries its text as T pieces in content.
Node N(std::string tag, std::vector<std::pair<std::string, std::string>> attrs = {}, std::vector<Node> content = {}) {
  return {std::move(tag), std::move(attrs), std::move(content), {}};
}
// Empty tag, no attributes and no content: only text is read from this node.
Node T(std::string text) { return {{}, {}, {}, std::move(text)}; }

// The namespace arguments shared by the maker and the writer.
struct Namespaces {
  // Chooses which constructor overload maker() and writer() call, so both paths get the same
  // arguments.
  enum Kind { None, Default, Map } kind = None;
  std::string uri;
  x::PrefixMap all;
  std::vector<std::optional<std::string>> selected;
};
const Namespaces kNone{};
const Namespaces kDefault{Namespaces::Default, "urn:x", {}, {}};
// urn:d sits under the nullopt key but is not among the selected prefixes, and the
// PrefixesOnTheRoot bytes show it is never declared. urn:h, the URI of H004, comes out as the
// default namespace.
const Namespaces kPrefixes{Namespaces::Map,
                           {},
                           {{std::nullopt, "urn:d"}, {"H004", "urn:h"}, {"ds", "urn:ds"}, {"p", "urn:p"}},
                           {"H004", "ds", "p"}};
// Two prefixes for one URI. PrefixOfTheDefaultUri shows the element taking the unprefixed form
// while its attribute keeps the second prefix.
const Namespaces kShared{Namespaces::Map, {}, {{"H004", "urn:h"}, {"same", "urn:h"}}, {"H004", "same"}};

// The returned maker builds into d, so d must outlive it.
x::ElementMaker maker(x::Document& d, const Namespaces& ns) {
  switch (ns.kind) {
    case Namespaces::None: return x::ElementMaker(d);
    case Namespaces::Default: return x::ElementMaker(d, ns.uri);
    default: return x::ElementMaker(d, ns.all, ns.selected);
  }
}

// The streaming counterpart of maker(); it needs no document.
x::Writer writer(const Namespaces& ns) {
  switch (ns.kind) {
    case Namespaces::None: return x::Writer();
    case Namespaces::Default: return x::Writer(ns.uri);
    default: return x::Writer(ns.all, ns.selected);
  }
}

// Turns a Node into maker children: attributes first, then content in order. Each text piece goes
// in as a string, and each child element is built fully before its parent's call.
x::Element build(x::ElementMaker& E, const Node& n) {
  std::vector<x::ElementMaker::Child> children;
  for (auto& [name, value] : n.attrs) children.emplace_back(x::OwnedAttr{name, value});
  for (const Node& c : n.content) {
    if (c.tag.empty())
      children.emplace_back(c.text);
    else
      children.emplace_back(build(E, c));
  }
  // call() takes the children built at run time as one vector, where the smoke test passes a fixed
  // list to E(...).
  return E.call(n.tag, children);
}

struct TreeResult {
  std::string bytes, canonical;
};

// Reference bytes: builds the tree, makes it d's root, indents it and renders it. The canonical
// form is kept for the read-back check of the random test.
TreeResult tree_path(const Node& root, const Namespaces& ns) {
  x::Document d;
  x::ElementMaker E = maker(d, ns);
  x::Element e = build(E, root);
  d.set_root(e);
  x::prettify_xml(e);
  TreeResult r{x::render(e), {}};
  r.canonical = x::c14n(e);
  return r;
}

// `leaves`: elements holding one text go through leaf() instead of start/text/end.
void write(x::Writer& w, const Node& n, bool leaves) {
  std::vector<x::Attr> attrs;
  for (auto& [name, value] : n.attrs) attrs.push_back({name, value});
  // The leaf form applies only when the single content piece is text. No content, several pieces
  // or an element child all go through start/end, so running both modes covers both forms.
  if (leaves && n.content.size() == 1 && n.content[0].tag.empty()) {
    w.leaf(n.tag, attrs, n.content[0].text);
    return;
  }
  w.start(n.tag, attrs);
  // Text pieces before the first child become the element's text, and later ones become tails,
  // because text() is called at that point in the stream.
  for (const Node& c : n.content) {
    if (c.tag.empty())
      w.text(c.text);
    else
      write(w, c, leaves);
  }
  // Each start() above is matched by exactly one end() here.
  w.end();
}

// The string from finish() includes the declaration, like render().
std::string writer_path(const Node& root, const Namespaces& ns, bool leaves) {
  x::Writer w = writer(ns);
  write(w, root, leaves);
  return w.finish();
}

// --- document shapes, with the bytes written out ---

struct ShapeCase {
  const char* name;
  // Points at one of the file-level configurations, which live for the whole run.
  const Namespaces* ns;
  Node root;
  std::string body;  // after the declaration
};

// gtest finds this PrintTo for the parameter type and uses it in failure reports, so only the case
// name is printed.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class XmlWriterShapes : public ::testing::TestWithParam<ShapeCase> {};

// Each shape is checked against the same bytes three ways: tree path, writer with leaf(), writer
// with start/text/end only. A newline follows the root only where its closing tag is indented:
// NoNamespace ends "</r>\n", MixedTailAfterLastChild ends "end</r>".
TEST_P(XmlWriterShapes, SameBytesAsTheTreePath) {
  const ShapeCase& c = GetParam();
  const std::string expected = std::string(kDecl) + c.body;
  EXPECT_EQ(tree_path(c.root, *c.ns).bytes, expected);
  EXPECT_EQ(writer_path(c.root, *c.ns, true), expected);
  EXPECT_EQ(writer_path(c.root, *c.ns, false), expected);
}

// Cases to trace: EmptyTextRoot gives <D></D>, not <D/>. In MixedContent the blank tail after C
// becomes the closing indentation. TextsInARowJoin joins " " and "x" into " x", which is not blank
// and so gets no indentation before A. RepeatedAttributeReplacedInPlace keeps a and ds:b at their
// first places with the last values, since ds__b names ds:b. ColonInLocalName keeps the first
// colon as the prefix and writes the second as __.
INSTANTIATE_TEST_SUITE_P(
    XmlWriter, XmlWriterShapes,
    ::testing::Values(
        ShapeCase{"EmptyRoot", &kDefault, N("Document"), "<Document xmlns=\"urn:x\"/>"},
        ShapeCase{"NoNamespace", &kNone, N("r", {}, {N("a", {}, {T("1")})}), "<r>\n  <a>1</a>\n</r>\n"},
        ShapeCase{"TextOnlyRoot", &kDefault, N("D", {}, {T("abc")}), "<D xmlns=\"urn:x\">abc</D>"},
        ShapeCase{"EmptyTextRoot", &kDefault, N("D", {}, {T("")}), "<D xmlns=\"urn:x\"></D>"},
        ShapeCase{"Nested", &kDefault,
                  N("Document", {}, {N("A", {}, {N("B", {}, {T("x")}), N("C"), N("E", {}, {T("")})})}),
                  "<Document xmlns=\"urn:x\">\n  <A>\n    <B>x</B>\n    <C/>\n    <E></E>\n  </A>\n</Document>\n"},
        ShapeCase{"Deep", &kNone, N("a", {}, {N("b", {}, {N("c", {}, {N("d", {}, {N("e", {}, {T("5")})})})}), N("f")}),
                  "<a>\n  <b>\n    <c>\n      <d>\n        <e>5</e>\n      </d>\n    </c>\n  </b>\n  <f/>\n</a>\n"},
        ShapeCase{"TextEscapes", &kNone, N("D", {}, {N("T", {}, {T("a<b>&c\r\n\t\"' \xc3\xbc]]>")})}),
                  "<D>\n  <T>a&lt;b&gt;&amp;c&#13;\n\t\"' \xc3\xbc]]&gt;</T>\n</D>\n"},
        ShapeCase{"AttributeEscapes", &kNone, N("D", {{"v", "a<b>&\"'\r\n\t"}}),
                  "<D v=\"a&lt;b&gt;&amp;&quot;'&#13;&#10;&#9;\"/>"},
        ShapeCase{"BlankLeafTextKept", &kNone, N("D", {}, {N("B", {}, {T("  ")})}), "<D>\n  <B>  </B>\n</D>\n"},
        ShapeCase{"MixedContent", &kNone, N("r", {}, {N("A", {}, {T("hi"), N("B"), T(" there"), N("C"), T("  ")})}),
                  "<r>\n  <A>hi<B/> there<C/>\n  </A>\n</r>\n"},
        ShapeCase{"MixedTailAfterLastChild", &kNone, N("r", {}, {T("\n"), N("A"), T("end")}), "<r>\n  <A/>end</r>\n"},
        ShapeCase{"BlankTextAndTailsReplaced", &kNone,
                  N("r", {}, {T(" \n "), T(""), N("A"), T("\t"), N("B"), T("\xc2\xa0"), T("\xe3\x80\x80")}),
                  "<r>\n  <A/>\n  <B/>\n</r>\n"},
        ShapeCase{"TextsInARowJoin", &kNone, N("r", {}, {T(" "), T("x"), N("A")}), "<r> x<A/>\n</r>\n"},
        ShapeCase{"PrefixesOnTheRoot", &kPrefixes,
                  N("R", {}, {N("ds:Sig", {{"ds:Id", "s1"}, {"a", "1"}}, {N("ds__Value", {}, {T("v")})}), N("p:Q")}),
                  "<R xmlns=\"urn:h\" xmlns:ds=\"urn:ds\" xmlns:p=\"urn:p\">\n  <ds:Sig ds:Id=\"s1\" a=\"1\">\n"
                  "    <ds:Value>v</ds:Value>\n  </ds:Sig>\n  <p:Q/>\n</R>\n"},
        ShapeCase{"PrefixOfTheDefaultUri", &kShared, N("R", {}, {N("same:B", {{"same:x", "1"}})}),
                  "<R xmlns=\"urn:h\" xmlns:same=\"urn:h\">\n  <B same:x=\"1\"/>\n</R>\n"},
        ShapeCase{"RepeatedAttributeReplacedInPlace", &kPrefixes,
                  N("D", {{"a", "1"}, {"ds:b", "2"}, {"a", "3"}, {"ds__b", "4"}}),
                  "<D xmlns=\"urn:h\" xmlns:ds=\"urn:ds\" xmlns:p=\"urn:p\" a=\"3\" ds:b=\"4\"/>"},
        ShapeCase{"ColonInLocalName", &kPrefixes, N("ds:b:c"),
                  "<ds:b__c xmlns=\"urn:h\" xmlns:ds=\"urn:ds\" xmlns:p=\"urn:p\"/>"},
        ShapeCase{"EmptyDefaultUri", &kNone, N("D"), "<D/>"},
        ShapeCase{"PainLike", &kDefault,
                  N("Document", {},
                    {N("CstmrCdtTrfInitn", {},
                       {N("CdtTrfTxInf", {},
                          {N("PmtId", {}, {N("EndToEndId", {}, {T("NOTPROVIDED")})}),
                           N("Amt", {}, {N("InstdAmt", {{"Ccy", "EUR"}}, {T("12.50")})}),
                           N("Cdtr", {}, {N("Nm", {}, {T("")})})})})}),
                  "<Document xmlns=\"urn:x\">\n  <CstmrCdtTrfInitn>\n    <CdtTrfTxInf>\n      <PmtId>\n"
                  "        <EndToEndId>NOTPROVIDED</EndToEndId>\n      </PmtId>\n      <Amt>\n"
                  "        <InstdAmt Ccy=\"EUR\">12.50</InstdAmt>\n      </Amt>\n      <Cdtr>\n        <Nm></Nm>\n"
                  "      </Cdtr>\n    </CdtTrfTxInf>\n  </CstmrCdtTrfInitn>\n</Document>\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The test pins only that the writer and the builder agree when given an empty URI in the Default
// form.
TEST(XmlWriter, EmptyDefaultNamespaceIsDeclaredAsTheBuilderDoes) {
  const Namespaces empty{Namespaces::Default, "", {}, {}};
  const Node root = N("D", {}, {N("A")});
  EXPECT_EQ(writer_path(root, empty, true), tree_path(root, empty).bytes);
}

// A checked tag writes what the same name as text writes, in every place:
// document element, start, leaf with and without attributes, empty text,
// namespaces with a default and with a prefix.
TEST(XmlWriter, CheckedTagsWriteAsTheirText) {
  using namespace x::literals;
  // Two setups: the nullopt key alone, and the same key with a p prefix beside it. Each setup runs
  // the same calls twice, once with plain strings and once with _tag names.
  const std::vector<std::pair<x::PrefixMap, std::vector<std::optional<std::string>>>> maps{
      {{{std::nullopt, "urn:x"}}, {std::nullopt}},
      {{{std::nullopt, "urn:x"}, {"p", "urn:p"}}, {std::nullopt, "p"}},
  };
  for (const auto& [map, selected] : maps) {
    x::Writer by_text(map, selected), by_tag(map, selected);
    by_text.start("Document");
    by_tag.start("Document"_tag);
    by_text.start("a-b.c_d");
    by_tag.start("a-b.c_d"_tag);
    by_text.leaf("Nm", "x<y");
    by_tag.leaf("Nm"_tag, "x<y");
    // Ccy appears twice, and both forms must resolve the repeat the same way.
    by_text.leaf("InstdAmt", {{"Ccy", "EUR"}, {"Ccy", "USD"}}, "12.50");
    by_tag.leaf("InstdAmt"_tag, {{"Ccy", "EUR"}, {"Ccy", "USD"}}, "12.50");
    // An empty leaf text and a name that starts with an underscore.
    by_text.leaf("_E9", "");
    by_tag.leaf("_E9"_tag, "");
    by_text.start("Empty", {{"Ccy", "EUR"}});
    by_tag.start("Empty"_tag, {{"Ccy", "EUR"}});
    // Open at this point: Document, a-b.c_d, Empty. The first end() closes Empty, the space
    // becomes its tail inside a-b.c_d, and the last two ends close the rest.
    for (x::Writer* w : {&by_text, &by_tag}) {
      w->end();
      w->text(" ");
      w->end();
      w->end();
    }
    // Equal documents mean a checked tag writes exactly what its text writes.
    EXPECT_EQ(by_tag.finish(), by_text.finish());
  }
}

// leaf() on the root completes the document, so any further element is refused, with a checked
// name as with a plain one (see SecondRoot).
TEST(XmlWriter, CheckedTagsAfterTheDocumentElementAreRefused) {
  using namespace x::literals;
  x::Writer w("urn:x");
  w.leaf("Document"_tag, "");
  EXPECT_THROW(w.start("Again"_tag), kestrum::ValueError);
  EXPECT_THROW(w.leaf("Again"_tag, ""), kestrum::ValueError);
}

// --- random trees ---

struct Pools {
  // Neither pool may be empty, since pick() draws an index from 0 to size - 1.
  std::vector<std::string> tags, attrs;
};

// Shared by text pieces and attribute values: blanks of several kinds, markup characters, carriage
// returns, "]]>" and non-ASCII. This makes escaping and the blank-replacement rule come up often.
const std::vector<std::string> kTexts{"",      " ",     "  \n ", "\t",       "\xc2\xa0", "\xe3\x80\x80",  "abc",
                                      "a<b",   "x&y>z", "q\"'",  "cr\r\nlf", "12.50",    "M\xc3\xbcller", "]]>",
                                      " pad ", "\r",    "a\tb"};

// Builds an element at depth 0 to 4. It makes up to three attribute draws at 50% each, so names
// can repeat. Below depth 4 it adds 0 to 5 pieces, each one a child element with 65% chance. At
// depth 4 it adds at most one piece, always text, which bounds the recursion.
Node random_node(std::mt19937& rng, const Pools& pools, int depth) {
  auto pick = [&](const std::vector<std::string>& v) {
    // On an empty vector, size() - 1 would wrap to the largest size_t.
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  };
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  Node n = N(pick(pools.tags));
  for (int i = std::uniform_int_distribution<int>(0, 3)(rng); i > 0; --i)
    if (chance(50)) n.attrs.emplace_back(pick(pools.attrs), pick(kTexts));
  const int pieces = std::uniform_int_distribution<int>(0, depth < 4 ? 5 : 1)(rng);
  for (int i = 0; i < pieces; ++i) {
    if (depth >= 4 || chance(35))
      n.content.push_back(T(pick(kTexts)));
    else
      n.content.push_back(random_node(rng, pools, depth + 1));
  }
  return n;
}

TEST(XmlWriter, RandomTreesGiveTheTreePathBytesAndReadBack) {
  // The literal is split because a hex escape takes every hex digit that follows, so \x9f would
  // otherwise swallow the e.
  const Pools plain{{"A", "Bc", "Nm", "IBAN",
                     "Gr\xc3\xb6\xc3\x9f"
                     "e",
                     "x-y", "_u", "v.1"},
                    {"a", "b", "Ccy", "c-d"}};
  Pools prefixed = plain;
  // Adds names that use both the colon spelling and the __ spelling of a prefix.
  prefixed.tags.insert(prefixed.tags.end(), {"ds:Sig", "ds__Val", "p:Q", "H004:Hdr"});
  prefixed.attrs.insert(prefixed.attrs.end(), {"ds:Id", "p__t", "p:t"});
  Pools shared = plain;
  // Adds names in each of the two prefixes that share one URI.
  shared.tags.insert(shared.tags.end(), {"same:B", "H004:C"});
  shared.attrs.insert(shared.attrs.end(), {"same:x", "H004:y"});
  struct Config {
    const Namespaces* ns;
    const Pools* pools;
  };
  // Each setup is paired with names it can resolve, since an unknown prefix would throw instead of
  // producing bytes.
  const Config configs[] = {{&kNone, &plain}, {&kDefault, &plain}, {&kPrefixes, &prefixed}, {&kShared, &shared}};
  // A fixed seed gives the same trees on every run, so the printed round locates a failing tree.
  std::mt19937 rng(20261212);
  // 600 rounds times four configurations gives 2400 trees.
  for (int round = 0; round < 600; ++round) {
    for (const Config& c : configs) {
      const Node root = random_node(rng, *c.pools, 0);
      const TreeResult tree = tree_path(root, *c.ns);
      // Even rounds use leaf() and odd rounds use only start/text/end.
      const bool leaves = round % 2 == 0;
      const std::string written = writer_path(root, *c.ns, leaves);
      // ASSERT stops at the first mismatch, so one bad round is reported instead of a flood.
      ASSERT_EQ(written, tree.bytes) << "round " << round;
      // libxml2 reads the bytes back as the tree that was built.
      x::Document back = x::Document::parse(written);
      // Compares canonical forms, which checks the document read back rather than its bytes; the
      // line above already pinned the bytes.
      ASSERT_EQ(x::c14n(back.root()), tree.canonical) << "round " << round;
    }
  }
}

// --- refusals ---

struct ErrorCase {
  const char* name;
  // Writer calls that are expected to throw; the test supplies the writer.
  std::function<void(x::Writer&)> steps;
  // The exact what() text expected.
  std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class XmlWriterErrors : public ::testing::TestWithParam<ErrorCase> {};

// If the steps return, FAIL() marks the case. Any exception other than ValueError escapes to gtest
// and also fails it.
TEST_P(XmlWriterErrors, RaiseValueError) {
  const ErrorCase& c = GetParam();
  // Every case starts from a writer whose only namespace is the default urn:x, so any prefix is
  // unknown.
  x::Writer w("urn:x");
  try {
    c.steps(w);
    FAIL() << "no error";
  } catch (const kestrum::ValueError& e) { EXPECT_EQ(std::string(e.what()), c.message); }
}

// Shared by the three cases with NUL or a control character, whether it appears in text, leaf text
// or an attribute value.
const std::string kBadText = "XML writer: text holds NUL or a control character XML cannot carry";

INSTANTIATE_TEST_SUITE_P(
    XmlWriter, XmlWriterErrors,
    ::testing::Values(
        ErrorCase{"TextBeforeRoot", [](x::Writer& w) { w.text("x"); }, "XML writer: text outside the document element"},
        ErrorCase{"TextAfterRoot",
                  [](x::Writer& w) {
                    w.start("A");
                    w.end();
                    // Once the root has closed, text is outside the document element even though
                    // it comes after it.
                    w.text("x");
                  },
                  "XML writer: text outside the document element"},
        ErrorCase{"EndWithoutStart", [](x::Writer& w) { w.end(); }, "XML writer: end() without an open element"},
        ErrorCase{"SecondRoot",
                  [](x::Writer& w) {
                    w.leaf("A", "1");
                    // leaf() completed the root, so this start would open a second document
                    // element.
                    w.start("B");
                  },
                  "XML writer: the document element is already complete"},
        ErrorCase{"FinishOpen",
                  [](x::Writer& w) {
                    w.start("A");
                    // finish() is called while A is still open.
                    w.finish();
                  },
                  "XML writer: elements left open"},
        ErrorCase{"FinishEmpty", [](x::Writer& w) { w.finish(); }, "XML writer: no document element"},
        ErrorCase{"FinishTwice",
                  [](x::Writer& w) {
                    w.leaf("A", "");
                    w.finish();
                    // The first finish() succeeds; only the second one throws.
                    w.finish();
                  },
                  "XML writer: finish() called twice"},
        ErrorCase{"UnknownPrefix", [](x::Writer& w) { w.start("ds:X"); }, "Unknown namespace \"ds\""},
        ErrorCase{"UnknownAttributePrefix",
                  [](x::Writer& w) {
                    // xmlns is handled as an ordinary prefix, which is unknown here, so namespace
                    // declarations cannot be passed in as attributes.
                    w.start("A", {{"xmlns:q", "u"}});
                  },
                  "Unknown namespace \"xmlns\""},
        ErrorCase{"AttributePrefixOfTheDefaultUri",
                  [](x::Writer&) {
                    // Builds its own writer from kPrefixes, where urn:h, the URI of H004, is the
                    // default namespace; the w passed in is unused.
                    x::Writer p(kPrefixes.all, kPrefixes.selected);
                    p.start("H004:Hdr");  // an element takes the default namespace
                    // Attributes take no default namespace, so H004 names nothing for them and is
                    // refused. In kShared, by contrast, "same" gives urn:h a prefix.
                    p.start("A", {{"H004:y", "1"}});
                  },
                  "Unknown namespace \"H004\""},
        ErrorCase{"InvalidTag", [](x::Writer& w) { w.start("bad name"); }, "Invalid tag name 'bad name'"},
        ErrorCase{"InvalidLeafTag", [](x::Writer& w) { w.leaf("1x", "v"); }, "Invalid tag name '1x'"},
        ErrorCase{"InvalidAttribute",
                  [](x::Writer& w) {
                    // Attribute names are checked with the same rule as tag names.
                    w.start("A", {{"1x", "v"}});
                  },
                  "Invalid attribute name '1x'"},
        ErrorCase{"NulInText", [](x::Writer& w) { w.leaf("A", std::string_view("a\0b", 3)); }, kBadText},
        ErrorCase{"ControlInText",
                  [](x::Writer& w) {
                    w.start("A");
                    // The first byte of this text is a control character.
                    w.text("\x1b[0m");
                  },
                  kBadText},
        ErrorCase{"ControlInAttribute",
                  [](x::Writer& w) {
                    // A control byte in an attribute value is refused with the same message as in
                    // text.
                    w.start("A", {{"v", "\x01"}});
                  },
                  kBadText}),
    [](const auto& info) { return std::string(info.param.name); });

// Names the builder refuses are refused with the builder's message.
TEST(XmlWriter, NameErrorsMatchTheBuilder) {
  // Each name goes to both sides: the builder through a maker with urn:x, and the writer through
  // start().
  for (const char* tag : {"ds:X", "bad name", "1x", "a:", "__b", "{urn:x}A"}) {
    std::string built, written;
    try {
      x::Document d;
      x::ElementMaker E(d, "urn:x");
      // Only whether creating the element throws matters; the element itself is dropped.
      E(tag);
    } catch (const kestrum::ValueError& e) { built = e.what(); }
    try {
      x::Writer w("urn:x");
      w.start(tag);
    } catch (const kestrum::ValueError& e) { written = e.what(); }
    // A name the builder accepts must still be refused by the writer, as the message says of the
    // {urn:x}A form.
    if (built.empty()) {
      EXPECT_FALSE(written.empty()) << tag << ": the writer takes no Clark names";
    } else {
      // Otherwise the two messages must match exactly.
      EXPECT_EQ(written, built) << tag;
    }
  }
}

}  // namespace
