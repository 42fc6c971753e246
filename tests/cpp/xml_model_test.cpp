// The element model and the builder: paths, null-safe lookup, element
// dicts, indentation, and the builder's child rules and messages.
#include <gtest/gtest.h>

#include "xml/dict.hpp"
#include "xml/format.hpp"
#include "xml/maker.hpp"
#include "xml/path.hpp"
#include "xml/serialize.hpp"

namespace x = kestrum::xml;

namespace {

// Renders without the XML declaration, so expectations hold only the element markup; the tests
// below compare against it.
std::string body(x::Element e) { return x::render(e, {.xml_declaration = false}); }

// One path case: the path as given, the form Path::prepare must rewrite it to, and how many
// elements findall returns for it on kEbics.
struct PathCase {
  std::string path, rewritten;
  size_t matches;
};

class XmlPath : public ::testing::TestWithParam<PathCase> {};

// Three OrderID elements at different places: one direct child in the default namespace, one
// direct child in no namespace (xmlns=''), and one nested under b/c. The cases below count them.
const char* kEbics =
    "<r xmlns='urn:org:ebics:H004' xmlns:ds='urn:ds'><OrderID>1</OrderID><header><mutable>"
    "<ReturnCode>000000</ReturnCode></mutable></header><OrderID xmlns=''>2</OrderID>"
    "<b><ds:SignedInfo><ds:DigestValue>d</ds:DigestValue></ds:SignedInfo><c><OrderID>3</OrderID></c></b></r>";

// Checks the rewrite, then that findall returns the expected count and that find finds something
// exactly when findall does.
TEST_P(XmlPath, RewritesAndMatches) {
  const PathCase& c = GetParam();
  EXPECT_EQ(x::Path::prepare(c.path), c.rewritten);
  x::Document d = x::Document::parse(kEbics);
  x::Namespaces ns{{"ds", "urn:ds"}};
  EXPECT_EQ(d.root().findall(c.path, &ns).size(), c.matches);
  EXPECT_EQ(bool(d.root().find(c.path, &ns)), c.matches > 0);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, XmlPath,
    ::testing::Values(PathCase{"OrderID", "{*}OrderID", 2}, PathCase{"*/OrderID", ".//{*}OrderID", 3},
                      PathCase{"header/mutable/ReturnCode", "{*}header/{*}mutable/{*}ReturnCode", 1},
                      PathCase{"*/DigestValue", ".//{*}DigestValue", 1}, PathCase{"*", "./", 4},
                      PathCase{"b/*", "{*}b/./", 2},
                      PathCase{"{urn:org:ebics:H004}OrderID", "{urn:org:ebics:H004}OrderID", 1},
                      PathCase{"{}OrderID", "{}OrderID", 1}, PathCase{"*/ds:SignedInfo", ".//ds:SignedInfo", 1},
                      PathCase{"../OrderID", "{*}../{*}OrderID", 0},
                      PathCase{"*/b/*/OrderID", ".//{*}b/.//{*}OrderID", 1}));

TEST(XmlPath, RefusedPaths) {
  x::Element e = x::Document::parse(kEbics).root();
  for (const char* bad : {"/r", "", "ds:SignedInfo", "*/*/x", "a[1]"})
    EXPECT_THROW(e.find(bad), kestrum::ValueError) << bad;
}

// A missing child is a falsy Element. Chained look-ups and accessors on it give nullopt, 0 or
// empty instead of throwing.
TEST(XmlModel, NullSafeLookupAndSiblings) {
  x::Document d = x::Document::parse("<r a='1'><B>x</B><B>y</B><C/></r>");
  x::Element r = d.root();
  // "X" does not exist, so the call on it for "Y" also runs on a missing element.
  x::Element missing = r.child("X").child("Y");
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.text(), std::nullopt);
  EXPECT_EQ(missing.count(), 0u);
  EXPECT_EQ(missing.attr("a"), std::nullopt);
  EXPECT_TRUE(missing.children().empty());
  // A leading "@" on the attribute name is accepted and means the same attribute.
  EXPECT_EQ(r.attr("@a"), r.attr("a"));
  // count is the number of siblings sharing this tag, the element itself included: two B children
  // here, and 1 for the root.
  EXPECT_EQ(r.child("B").count(), 2u);
  EXPECT_EQ(r.child("B").sibling(1).text(), "y");
  // A negative index counts from the end: -1 among two B siblings is the second one, "y". Index 2
  // is past the end and gives a falsy element.
  EXPECT_EQ(r.child("B").sibling(-1).text(), "y");
  EXPECT_FALSE(r.child("B").sibling(2));
  EXPECT_EQ(r.count(), 1u);
  // An empty element's text is nullopt, just like a missing element's. Only its truthiness tells
  // the two apart.
  EXPECT_EQ(r.child("C").text(), std::nullopt);
  EXPECT_TRUE(r.child("C"));
}

// Child look-ups by local name and namespace: the parent's own namespace
// for a plain name, whichever declaration carries it; "{uri}" for another.
struct ChildCase {
  const char* name;
  const char* text;  // nullptr: no such child
};

class XmlChildLookup : public ::testing::TestWithParam<ChildCase> {};

// The root is in urn:a through p, and q declares urn:a again. Ab, Ac and Ad reach urn:a through
// three different declarations, Ae is in urn:b and Af is in no namespace. A and Abc check that
// names match whole, not by prefix.
const char* kMixedNamespaces =
    "<p:r xmlns:p='urn:a' xmlns:q='urn:a'>"
    "<p:Ab>1</p:Ab><q:Ac>2</q:Ac><Ad xmlns='urn:a'>3</Ad><Ae xmlns='urn:b'>4</Ae><Af xmlns=''>5</Af>"
    "<p:A>6</p:A><p:Abc>7</p:Abc></p:r>";

TEST_P(XmlChildLookup, MatchesNameAndNamespace) {
  const ChildCase& c = GetParam();
  x::Document d = x::Document::parse(kMixedNamespaces);
  x::Element found = d.root().child(c.name);
  if (!c.text) {
    EXPECT_FALSE(found) << c.name;
    return;
  }
  ASSERT_TRUE(found) << c.name;
  EXPECT_EQ(found.text(), c.text) << c.name;
  // For each found case, children(name) must return just that one element, so child and children
  // follow the same namespace rule.
  EXPECT_EQ(d.root().children(c.name).size(), 1u) << c.name;
}

// Traced: "Ae" finds nothing because Ae is in urn:b, not the parent's urn:a; "{urn:b}Ae" finds
// "4". "Af" misses and "{}Af" finds "5". "A" hits only A and not Ab or Abc, and the empty name
// matches nothing.
INSTANTIATE_TEST_SUITE_P(Cases, XmlChildLookup,
                         ::testing::Values(ChildCase{"Ab", "1"}, ChildCase{"Ac", "2"}, ChildCase{"Ad", "3"},
                                           ChildCase{"Ae", nullptr}, ChildCase{"{urn:b}Ae", "4"},
                                           ChildCase{"{urn:a}Ae", nullptr}, ChildCase{"Af", nullptr},
                                           ChildCase{"{}Af", "5"}, ChildCase{"{urn:a}Ac", "2"}, ChildCase{"A", "6"},
                                           ChildCase{"Abc", "7"}, ChildCase{"Abcd", nullptr}, ChildCase{"", nullptr}));

// The string_view length is honoured: a name with an embedded or trailing NUL is not cut short to
// "Ab" and so finds nothing.
TEST(XmlChildLookup, NameWithNulNeverMatches) {
  x::Document d = x::Document::parse("<r><Ab>1</Ab></r>");
  EXPECT_FALSE(d.root().child(std::string_view("Ab\0", 3)));
  EXPECT_FALSE(d.root().child(std::string_view("A\0b", 3)));
  EXPECT_TRUE(d.root().child(std::string_view("Ab", 2)));
}

// There are two B elements in urn:a (default and q), one in urn:b and one in no namespace. Only
// the two urn:a ones count as same-tag siblings; the C between them does not matter.
TEST(XmlChildLookup, SiblingsOfOneTagAcrossDeclarations) {
  x::Document d = x::Document::parse(
      "<r xmlns='urn:a' xmlns:q='urn:a'><B>1</B><q:B>2</q:B><B xmlns='urn:b'>3</B><C/><B xmlns=''>4</B></r>");
  x::Element first = d.root().child("B");
  EXPECT_EQ(first.count(), 2u);
  // The last of the two urn:a B siblings is q:B, whose text is "2".
  EXPECT_EQ(first.sibling(-1).text(), "2");
  x::Element other = d.root().child("{urn:b}B");
  EXPECT_EQ(other.count(), 1u);
  EXPECT_EQ(d.root().child("{}B").same_tag_siblings().size(), 1u);
}

// append returns the new child, which r[-1] then finds as the last child. insert(0) puts "First"
// ahead of a, and replace(0) swaps it for "Repl". set_attr accepts the "@" form.
TEST(XmlModel, AppendInsertReplaceAndAttributes) {
  x::Document d = x::Document::parse("<r xmlns='urn:r'><a/></r>");
  x::Element r = d.root();
  x::Element o = r.append("OrderID");
  EXPECT_EQ(o.tag(), "OrderID");
  EXPECT_EQ(r[-1], o);
  r.insert(0, "First");
  EXPECT_EQ(r[0].local_name(), "First");
  r.replace(0, "Repl");
  EXPECT_EQ(r[0].local_name(), "Repl");
  r.set_attr("@Type", "string");
  EXPECT_EQ(r.attr("Type"), "string");
  // Refused: an attribute name with a space, a prefixed tag given as a string to append, and
  // appending r, o's own parent, under o.
  EXPECT_THROW(r.set_attr("bad name", "v"), kestrum::ValueError);
  EXPECT_THROW(r.append("bad:tag"), kestrum::ValueError);
  EXPECT_THROW(o.append(r), kestrum::ValueError);
  // The unqualified child stays unqualified in the tree; the writer prints
  // it without an undeclaration, as libxml2 does.
  EXPECT_EQ(body(r), "<r xmlns=\"urn:r\" Type=\"string\"><Repl/><a/><OrderID/></r>");
  // Canonical form writes every empty element as a start and end tag pair.
  EXPECT_EQ(x::c14n(r), "<r xmlns=\"urn:r\" Type=\"string\"><Repl></Repl><a></a><OrderID></OrderID></r>");
}

// A subelement rendered alone gets the declarations it uses from its ancestors (xmlns:p, then
// xmlns) and keeps its tail text "tail". render writes the declaration unless told otherwise.
TEST(XmlModel, RenderOfASubelementCarriesScopeAndTail) {
  x::Document d = x::Document::parse("<r xmlns='urn:r' xmlns:p='urn:p'><p:a>x</p:a>tail<b/></r>");
  EXPECT_EQ(x::render(d.root().first_child()),
            "<?xml version='1.0' encoding='utf-8'?>\n<p:a xmlns:p=\"urn:p\" xmlns=\"urn:r\">x</p:a>tail");
  // The first 44 characters are the 43-character declaration naming the chosen encoding, plus its
  // newline.
  EXPECT_EQ(x::render(d.root(), {.encoding = "iso-8859-1", .xml_declaration = true}).substr(0, 44),
            "<?xml version='1.0' encoding='iso-8859-1'?>\n");
}

// consistent asks to_dict for the same shape whether or not an element has children, as the cases
// below show.
struct DictCase {
  std::string xml;
  bool consistent;
  std::string json;
};

class XmlToDict : public ::testing::TestWithParam<DictCase> {};

TEST_P(XmlToDict, Content) {
  x::Document d = x::Document::parse(GetParam().xml);
  EXPECT_EQ(x::to_dict(d.root(), GetParam().consistent).dump(), GetParam().json);
}

// Traced: repeated tags become a list and an empty element becomes null ({} when consistent). Text
// is stripped to "12" ("#text" when consistent). Attributes go under "@" by local name, with
// values unstripped. Tail text is dropped, and p:a and a merge into one list because namespaces
// are ignored.
INSTANTIATE_TEST_SUITE_P(
    Elements, XmlToDict,
    ::testing::Values(DictCase{"<r><a>1</a><a>2</a><b/></r>", false, R"({"r":{"a":["1","2"],"b":null}})"},
                      DictCase{"<r/>", false, R"({"r":null})"}, DictCase{"<r/>", true, R"({"r":{}})"},
                      DictCase{"<r> 12\n</r>", false, R"({"r":"12"})"},
                      DictCase{"<r> 12\n</r>", true, R"({"r":{"#text":"12"}})"},
                      DictCase{"<r xmlns:p='urn:p' p:x='1' y=' 2 '>t</r>", false,
                               R"({"r":{"@x":"1","@y":" 2 ","#text":"t"}})"},
                      DictCase{"<r>head<a/>tail</r>", false, R"({"r":{"a":null,"#text":"head"}})"},
                      DictCase{"<p:r xmlns:p='urn:p'><p:a>1</p:a><a>2</a></p:r>", false, R"({"r":{"a":["1","2"]}})"}));

// A processing instruction child cannot be turned into a dict entry and throws AttributeError.
TEST(XmlToDict, ProcessingInstructionChildFails) {
  x::Document d = x::Document::parse("<r><?pi x?></r>");
  EXPECT_THROW(x::to_dict(d.root()), kestrum::AttributeError);
}

// Blank-only positions get a newline plus two spaces per level. "keep" and the non-blank tail
// "text" after b stay as they are, and the root gets a trailing newline. A second run changes
// nothing, and a lone empty root gets no newline.
TEST(XmlPrettify, IndentsBlankOnlyAndIsIdempotent) {
  x::Document d = x::Document::parse("<r><a>keep</a><b><c/></b>text<d/></r>");
  x::prettify_xml(d.root());
  std::string once = body(d.root());
  EXPECT_EQ(once, "<r>\n  <a>keep</a>\n  <b>\n    <c/>\n  </b>text<d/>\n</r>\n");
  x::prettify_xml(d.root());
  EXPECT_EQ(body(d.root()), once);
  x::Document leaf = x::Document::parse("<r/>");
  x::prettify_xml(leaf.root());
  EXPECT_EQ(body(leaf.root()), "<r/>");
}

// --- builder ---

const x::PrefixMap kNs{{"H004", "urn:org:ebics:H004"}, {"ds", "urn:ds"}, {"same", "urn:org:ebics:H004"}};

// With one namespace URI, only the outermost built element declares it and the child A carries
// none. A prefixed name has no prefix map to resolve against, so it throws, naming the prefix.
TEST(XmlMaker, TextNamespaceDeclaresOnlyItAndRefusesPrefixes) {
  x::Document d;
  x::ElementMaker E(d, "urn:pain");
  EXPECT_EQ(body(E("Document", E("A"))), "<Document xmlns=\"urn:pain\"><A/></Document>");
  try {
    E("ds:X");
    FAIL();
  } catch (const kestrum::ValueError& e) { EXPECT_STREQ(e.what(), "Unknown namespace \"ds\""); }
}

// Selecting an unknown prefix throws KeyError. Selected prefixes are declared on every element the
// maker builds.
TEST(XmlMaker, SelectedAndFirstUsedPrefixes) {
  x::Document d;
  EXPECT_THROW(x::ElementMaker(d, kNs, {"nope"}), kestrum::KeyError);
  x::ElementMaker both(d, kNs, {"H004", "ds"});
  EXPECT_EQ(body(both("R")), "<R xmlns=\"urn:org:ebics:H004\" xmlns:ds=\"urn:ds\"/>");
  x::ElementMaker E(d, kNs, {"H004"});
  // Built before "ds" is first used, so it declares only the default namespace.
  x::Element early = E("Early");
  // "ds__X509Certificate" is written as ds:X509Certificate. "same" maps to the default namespace's
  // URI, so same:B prints as plain B.
  x::Element root = E("Root", E("A", E("ds:X509Data", E("ds__X509Certificate", "Q"))), E("same:B"));
  EXPECT_EQ(body(root),
            "<Root xmlns=\"urn:org:ebics:H004\" xmlns:ds=\"urn:ds\"><A><ds:X509Data><ds:X509Certificate>Q"
            "</ds:X509Certificate></ds:X509Data></A><B/></Root>");
  // Once "ds" has been used, later elements declare it as well.
  EXPECT_EQ(body(E("Later")), "<Later xmlns=\"urn:org:ebics:H004\" xmlns:ds=\"urn:ds\"/>");
  // Made before "ds" was used: appending a ds element keeps its declaration.
  early.append(E("ds:Y"));
  EXPECT_EQ(body(early), "<Early xmlns=\"urn:org:ebics:H004\"><ds:Y xmlns:ds=\"urn:ds\"/></Early>");
  // Only the first colon separates the prefix; the colon left in "b:c" becomes "__" in the local
  // name.
  EXPECT_EQ(E("ds:b:c").local_name(), "b__c");
}

// Strings become text, or the tail of the last child, so "b" and "c" join as "bc" after C. nullopt
// and null Elements are skipped, a vector is flattened with its null entries skipped, and "" gives
// an empty text that renders as a tag pair.
TEST(XmlMaker, ChildRules) {
  x::Document d;
  x::ElementMaker E(d, "urn:x");
  std::optional<std::string> none;
  std::vector<x::Element> list{E("L1"), x::Element(), E("L2")};
  EXPECT_EQ(body(E("R", "a", E("C"), "b", "c", none, x::Element(), list, E("Empty", ""))),
            "<R xmlns=\"urn:x\">a<C/>bc<L1/><L2/><Empty></Empty></R>");
  x::Dict params = x::Dict::parse(
      R"({"DateRange": {"End": "e", "Start": "s"}, "Parameter": {"Value": {"@Type": "string", "#text": "v"}, "Name": "n"},
          "L": ["a", {"B": null}, 0, false, "c"], "N": null, "F": false, "Z": 0, "T": "", "@at": 5, "@no": null})");
  // The dict's "@at": 5 comes after Attr{"at","kw"} and wins, and "@no": null is written as
  // "None". In list L, "a" is text, {"B":null} a child and "c" its tail, while 0 and false add
  // nothing. Under a key, null, false and 0 give empty elements and "" a tag pair. The "#text"
  // value passed alone becomes the tail of T.
  EXPECT_EQ(body(E("P", x::Attr{"at", "kw"}, params, x::Dict::parse(R"({"C": 1, "#text": "tail"})").at("#text"))),
            "<P xmlns=\"urn:x\" at=\"5\" no=\"None\"><DateRange><Start>s</Start><End>e</End></DateRange>"
            "<Parameter><Name>n</Name><Value Type=\"string\">v</Value></Parameter><L>a<B/>c</L><N/><F/><Z/>"
            "<T></T>tail</P>");
  // A float under "#text" is written as "5.0", after the A child.
  EXPECT_EQ(body(E("P", x::Dict::parse(R"({"A": "x", "#text": 5.0})"))), "<P xmlns=\"urn:x\"><A>x</A>5.0</P>");
  try {
    // Unlike 0, a nonzero int as a value is a TypeError; the message names its type and value.
    E("P", x::Dict::parse(R"({"N": 5})"));
    FAIL();
  } catch (const kestrum::TypeError& e) { EXPECT_STREQ(e.what(), "bad argument type: int(5)"); }
  // A prefixed attribute key in a dict is refused with ValueError.
  EXPECT_THROW(E("P", x::Dict::parse(R"({"@p:x": "1"})")), kestrum::ValueError);
  EXPECT_THROW(E("bad name"), kestrum::ValueError);
}

// Appending built elements into a built tree keeps the only xmlns on Document: PmtInf, Tx and Amt
// carry none.
TEST(XmlMaker, AppendIsCheapAndKeepsOneDeclaration) {
  x::Document d;
  x::ElementMaker E(d, "urn:x");
  x::Element root = E("Document");
  x::Element pmt = root.append(E("PmtInf"));
  for (int i = 0; i < 3; ++i) pmt.append(E("Tx", E("Amt", x::Attr{"Ccy", "EUR"}, std::to_string(i))));
  x::prettify_xml(root);
  EXPECT_EQ(x::render(root),
            "<?xml version='1.0' encoding='utf-8'?>\n<Document xmlns=\"urn:x\">\n  <PmtInf>\n    <Tx>\n"
            "      <Amt Ccy=\"EUR\">0</Amt>\n    </Tx>\n    <Tx>\n      <Amt Ccy=\"EUR\">1</Amt>\n    </Tx>\n"
            "    <Tx>\n      <Amt Ccy=\"EUR\">2</Amt>\n    </Tx>\n  </PmtInf>\n</Document>\n");
  // c14n of a built tree: virtual declarations made real first.
  EXPECT_EQ(x::c14n(pmt.first_child()), "<Tx xmlns=\"urn:x\">\n      <Amt Ccy=\"EUR\">0</Amt>\n    </Tx>");
}

}  // namespace

// Text XML cannot carry is refused wherever it would enter a tree: libxml2
// would cut it at a NUL or write a document no parser accepts.
TEST(XmlMaker, RefusesControlCharactersInTextAndAttributes) {
  // NUL, BEL and 0x1f are each refused through all four routes in: builder text, builder Attr,
  // set_attr and set_text.
  x::Document d;
  x::ElementMaker E(d, "urn:x");
  for (std::string bad : {std::string("a\0b", 3), std::string("bell\x07"), std::string("\x1f")}) {
    EXPECT_THROW(E("T", bad), kestrum::ValueError) << bad;
    EXPECT_THROW(E("T", x::Attr{"a", bad}), kestrum::ValueError) << bad;
    x::Element e = E("T");
    EXPECT_THROW(e.set_attr("a", bad), kestrum::ValueError) << bad;
    EXPECT_THROW(e.set_text(bad), kestrum::ValueError) << bad;
  }
  // Tab and newline pass as they are, while a carriage return is written as &#13; so that it
  // survives parsing.
  EXPECT_EQ(body(E("T", "tab\tline\ncr\r")), "<T xmlns=\"urn:x\">tab\tline\ncr&#13;</T>");
}
