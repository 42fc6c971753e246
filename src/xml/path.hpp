// Namespace-agnostic element paths.
//
// A path is split at "/" and each step rewritten before it is read with the
// usual element-path rules:
//   "Cube/Cube"        Cube children of Cube children, in any namespace
//   "*/DigestValue"    DigestValue at any depth below ("*" then more steps
//                      stands for zero or more levels)
//   "*"  or  "a/*"     every child element (of a)
//   "{urn:x}OrderID"   OrderID children in exactly that namespace
//   "p:Name"           needs `ns` to map the prefix p
// A plain step matches its local name in any namespace or none; ".."
// matches nothing; a path beginning with "/" and predicates ("[...]") are
// refused with ValueError.
//
// Compile once and reuse on hot paths:
//   static const xml::Path kEntries("Ntry");
//   for (xml::Element e : stmt.findall(kEntries)) ...
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "xml/element.hpp"

namespace kestrum::xml {

class KESTRUM_API Path {
 public:
  explicit Path(std::string_view path, const Namespaces* ns = nullptr);

  Element first(Element context) const;
  std::vector<Element> all(Element context) const;

  // The path as handed to the element-path reader after rewriting.
  static std::string prepare(std::string_view path);

 private:
  enum class Axis { Child, Descendant, Self, Parent };
  enum class Match { AnyElement, AnyNamespace, Exact };
  struct Step {
    Axis axis;
    Match match;
    std::string uri;    // Exact
    std::string local;  // AnyNamespace, Exact
  };
  template <class F>
  bool walk(const xmlNode* n, size_t step, F& f) const;
  bool matches(const Step& s, const xmlNode* n) const;
  std::vector<Step> steps_;
};

}  // namespace kestrum::xml
