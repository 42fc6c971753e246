// Test driver: runs one XML operation described by a JSON request on stdin
// and writes the resulting bytes to stdout, so Python tests can hold the
// output against an independent implementation.
//   {"op": "c14n"|"render"|"to_dict", "xml": "...", "path": "...", "exclusive": false}
//   {"op": "build", "default": "urn:x"} or {"op": "build", "nsmap": [[prefix|null, uri]...],
//    "selected": [...], "tree": TREE, "prettify": false}
//   TREE = {"tag": "p:x", "children": [TREE | "text" | {"dict": {...}} | {"attr": [name, value]}]}
#include <iostream>
#include <iterator>

#include "xml/dict.hpp"
#include "xml/format.hpp"
#include "xml/maker.hpp"
#include "xml/path.hpp"
#include "xml/serialize.hpp"

namespace x = kestrum::xml;
using Json = nlohmann::ordered_json;

namespace {

// Children are built before their parent, as nested maker calls do.
x::Element build(x::ElementMaker& E, const Json& t) {
  std::vector<x::ElementMaker::Child> children;
  for (const Json& c : t.value("children", Json::array())) {
    if (c.is_string())
      children.emplace_back(c.get<std::string>());
    else if (c.contains("dict"))
      children.emplace_back(c["dict"]);
    else if (c.contains("attr"))
      children.emplace_back(x::OwnedAttr{c["attr"][0], c["attr"][1]});
    else
      children.emplace_back(build(E, c));
  }
  return E.call(t.at("tag").get<std::string>(), children);
}

std::string run(const Json& req) {
  std::string op = req.at("op");
  if (op == "build") {
    x::Document doc;
    std::optional<x::ElementMaker> E;
    if (req.contains("default")) {
      E.emplace(doc, req["default"].get<std::string>());
    } else {
      x::PrefixMap map;
      for (const Json& p : req.value("nsmap", Json::array()))
        map.emplace_back(p[0].is_null() ? std::nullopt : std::optional<std::string>(p[0].get<std::string>()), p[1]);
      std::vector<std::optional<std::string>> sel;
      for (const Json& s : req.value("selected", Json::array()))
        sel.push_back(s.is_null() ? std::nullopt : std::optional<std::string>(s.get<std::string>()));
      E.emplace(doc, map, sel);
    }
    x::Element root = build(*E, req.at("tree"));
    if (req.value("prettify", false)) x::prettify_xml(root);
    return x::render(root);
  }
  x::Document doc = x::Document::parse(req.at("xml").get<std::string>());
  x::Element e = doc.root();
  if (req.contains("path")) e = e.find(req["path"].get<std::string>());
  if (op == "c14n") return x::c14n(e, req.value("exclusive", false), req.value("with_comments", false));
  if (op == "render") return x::render(e);
  if (op == "prettify") {
    x::prettify_xml(e);
    return x::render(doc.root());
  }
  if (op == "to_dict") return x::to_dict(e, req.value("consistent", false)).dump();
  throw kestrum::ValueError("unknown op " + op);
}

}  // namespace

int main() {
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  try {
    std::cout << run(Json::parse(in));
  } catch (const std::exception& ex) {
    std::cout << "ERROR " << ex.what();
    return 1;
  }
  return 0;
}
