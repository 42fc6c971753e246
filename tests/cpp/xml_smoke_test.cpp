/*
 * Smoke test of the XML layer. It parses a namespaced document that holds a comment and queries it
 * by path, by child and by attribute. Rendering must drop the comment and quote attributes with
 * double quotes. It then builds a small tree with ElementMaker and checks the indented output of
 * prettify_xml.
 */
#include <gtest/gtest.h>

#include "xml/maker.hpp"
#include "xml/format.hpp"
#include "xml/path.hpp"
#include "xml/serialize.hpp"

namespace x = kestrum::xml;

TEST(XmlSmoke, ParseFindRender) {
  auto doc = x::Document::parse("<a xmlns='urn:a'><!-- c --><b n='1'>t</b><c><b>u</b></c></a>");
  auto root = doc.root();
  EXPECT_EQ(root.find("b").text(), "t");
  EXPECT_EQ(root.findall("*/b").size(), 2u);
  EXPECT_EQ(root.child("b").attr("@n"), "1");
  // A missing child gives a false element, and asking that element for a child again is still
  // false rather than an error.
  EXPECT_FALSE(root.child("x").child("y"));
  EXPECT_EQ(x::render(root), "<?xml version='1.0' encoding='utf-8'?>\n<a xmlns=\"urn:a\"><b n=\"1\">t</b><c><b>u</b></c></a>");
  x::Document d;
  x::ElementMaker E(d, "urn:x");
  auto e = E("Doc", E("A", x::Attr{"Ccy", "EUR"}, "1.00"), E("B"));
  x::prettify_xml(e);
  EXPECT_EQ(x::render(e), "<?xml version='1.0' encoding='utf-8'?>\n<Doc xmlns=\"urn:x\">\n  <A Ccy=\"EUR\">1.00</A>\n  <B/>\n</Doc>\n");
}
