/*
 * Compiles an element path into steps and evaluates them by depth-first recursion from a context
 * element. prepare rewrites each slash-separated segment so plain names match any namespace. The
 * tokenizer splits the text, and the constructor turns tokens into axis and match pairs, refusing
 * what it cannot handle. walk applies step i to a node and calls the callback on nodes reached
 * after the last step; first stops at the first hit, all collects each hit.
 */
#include "xml/path.hpp"

#include <cstring>

namespace kestrum::xml {

namespace {

struct Token {
  std::string op;   // operator text, empty for a tag
  std::string tag;  // tag text
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Tokens as the element-path reader sees them.
std::vector<Token> tokenize(std::string_view p) {
  std::vector<Token> out;
  size_t i = 0;
  auto starts = [&](const char* s) { return p.substr(i, std::strlen(s)) == s; };
  while (i < p.size()) {
    // Two-character operators come first so "//" is not read as two "/"; goto restarts the outer
    // loop from inside the for.
    for (const char* op : {"::", "//", "..", "()", "!="})
      if (starts(op)) {
        out.push_back({op, {}});
        i += 2;
        goto next;
      }
    if (std::strchr("/.*:[]()@=", p[i])) {
      out.push_back({std::string(1, p[i]), {}});
      ++i;
      continue;
    }
    if (is_space(p[i])) {
      ++i;
      continue;
    }
    {
      size_t j = i;
      // A non-empty "{...}" group is skipped before scanning so spaces or "=" inside it do not end
      // the tag; a group with nothing after it is rescanned as plain text.
      if (p[j] == '{') {
        size_t close = p.find('}', j + 1);
        if (close != std::string_view::npos && close > j + 1) j = close + 1;
      }
      size_t k = j;
      while (k < p.size() && !std::strchr("/[]()@!=", p[k]) && !is_space(p[k])) ++k;
      if (k == j) {  // a brace group alone does not make a tag
        k = i;
        while (k < p.size() && !std::strchr("/[]()@!=", p[k]) && !is_space(p[k])) ++k;
      }
      out.push_back({{}, std::string(p.substr(i, k - i))});
      i = k;
    }
  next:;
  }
  return out;
}

}  // namespace

std::string Path::prepare(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view s = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (s == "*")
      out += "./";
    else if (s.empty() || s == "." || s.find(':') != std::string_view::npos || s[0] == '{')
      out += s;
    else
      out.append("{*}").append(s);
    if (end == std::string_view::npos) break;
    out += '/';
    start = end + 1;
  }
  return out;
}

Path::Path(std::string_view path, const Namespaces* ns) {
  std::string p = prepare(path);
  if (!p.empty() && p.back() == '/') p += '*';
  if (!p.empty() && p[0] == '/') throw ValueError("cannot use absolute path on element");
  std::vector<Token> tokens = tokenize(p);
  if (tokens.empty()) throw ValueError("empty path expression");

  auto tag_step = [&](Axis axis, std::string tag) {
    Step s{axis, Match::Exact, {}, {}};
    // A prefix is resolved here, e.g. "p:Name" with p mapped to "urn:x" becomes "{urn:x}Name".
    if (tag[0] != '{' && tag.find(':') != std::string::npos) {
      std::string prefix = tag.substr(0, tag.find(':'));
      auto it = ns ? ns->find(prefix) : Namespaces::const_iterator();
      if (!ns || ns->empty() || it == ns->end())
        throw ValueError("prefix " + std::string("'") + prefix + "' not found in prefix map");
      tag = "{" + it->second + "}" + tag.substr(tag.find(':') + 1);
    }
    std::string_view local = tag;
    if (tag[0] == '{') {
      size_t close = tag.find('}');
      s.uri = tag.substr(1, close - 1);
      local = std::string_view(tag).substr(close + 1);
      if (s.uri == "*") s.match = Match::AnyNamespace;
    }
    s.local = std::string(local);
    // Local "*" is any element under "{*}" or with no braces, but under a concrete URI stays
    // Exact, matching every local name in that namespace.
    if (s.local == "*") s.match = s.match == Match::AnyNamespace || tag[0] != '{' ? Match::AnyElement : Match::Exact;
    return s;
  };

  size_t i = 0;
  while (true) {
    const Token& t = tokens[i];
    if (t.op.empty()) {
      steps_.push_back(tag_step(Axis::Child, t.tag));
    } else if (t.op == "*") {
      steps_.push_back({Axis::Child, Match::AnyElement, {}, {}});
    } else if (t.op == ".") {
      steps_.push_back({Axis::Self, Match::AnyElement, {}, {}});
    } else if (t.op == "..") {
      steps_.push_back({Axis::Parent, Match::AnyElement, {}, {}});
    } else if (t.op == "//") {
      if (++i >= tokens.size()) throw ValueError("invalid path");
      const Token& d = tokens[i];
      if (d.op == "*")
        steps_.push_back({Axis::Descendant, Match::AnyElement, {}, {}});
      else if (d.op.empty())
        steps_.push_back(tag_step(Axis::Descendant, d.tag));
      else
        throw ValueError("invalid descendant");
    } else if (t.op == "[") {
      throw ValueError("path predicates are not supported");
    } else {
      throw ValueError("invalid path");
    }
    if (++i >= tokens.size()) break;
    // Steps need a "/" between them unless the next token is "//"; a "/" with nothing after is
    // refused.
    if (tokens[i].op == "/" && ++i >= tokens.size()) throw ValueError("invalid path");
  }
}

bool Path::matches(const Step& s, const xmlNode* n) const {
  if (n->type != XML_ELEMENT_NODE) return false;
  switch (s.match) {
    case Match::AnyElement: return true;
    case Match::AnyNamespace: return sv(n->name) == s.local;
    case Match::Exact:
      // An element without a namespace compares as the empty URI, so "{}name" matches only
      // unqualified elements.
      return (s.local == "*" || sv(n->name) == s.local) && (n->ns ? sv(n->ns->href) : std::string_view()) == s.uri;
  }
  return false;
}

// Depth-first in the reader's order; f returns false to stop.
template <class F>
bool Path::walk(const xmlNode* n, size_t i, F& f) const {
  if (i == steps_.size()) return f(n);
  const Step& s = steps_[i];
  switch (s.axis) {
    case Axis::Self: return walk(n, i + 1, f);
    // With no element parent this branch yields nothing, without stopping the walk.
    case Axis::Parent: return n->parent && n->parent->type == XML_ELEMENT_NODE ? walk(n->parent, i + 1, f) : true;
    case Axis::Child:
      for (const xmlNode* c = n->children; c; c = c->next)
        if (matches(s, c) && !walk(c, i + 1, f)) return false;
      return true;
    case Axis::Descendant: {
      // Visits every node below n in document order, descending only into elements; n itself is
      // excluded.
      const xmlNode* c = n->children;
      while (c) {
        if (matches(s, c) && !walk(c, i + 1, f)) return false;
        if (c->type == XML_ELEMENT_NODE && c->children) {
          c = c->children;
          continue;
        }
        while (c != n && !c->next) c = c->parent;
        if (c == n) break;
        c = c->next;
      }
      return true;
    }
  }
  return true;
}

// The callback returns false on the first match, which unwinds every walk level; found stays empty
// when nothing matches.
Element Path::first(Element context) const {
  Element found;
  auto f = [&](const xmlNode* n) {
    found = Element(const_cast<xmlNode*>(n));
    return false;
  };
  walk(context.node(), 0, f);
  return found;
}

std::vector<Element> Path::all(Element context) const {
  std::vector<Element> out;
  auto f = [&](const xmlNode* n) {
    out.emplace_back(const_cast<xmlNode*>(n));
    return true;
  };
  walk(context.node(), 0, f);
  return out;
}

}  // namespace kestrum::xml
