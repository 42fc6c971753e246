/*
 * Implements the element builder. A tag or attribute name is resolved to a namespace URI from a
 * "p:name"/"p__name" prefix, a "{uri}local" name or the default namespace. A libxml2 node is then
 * created that carries the current snapshot of the maker's namespace chain, and its children are
 * applied in order. Dict values and ranges are first turned into DictItem lists, which builds
 * nested elements and grows the prefix map, before their parent is created. The chain lives in the
 * document's NsPool, and each time it grows a new snapshot is pushed. py_str and py_repr_value
 * render dict scalars as Python's str() and repr() would, for attribute values, text and error
 * messages.
 */
#include "xml/maker.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/pytext.hpp"
#include "xml/escape.hpp"
#include "xml/names.hpp"
#include "xml/ns.hpp"

namespace kestrum::xml {

namespace {

// Declared ahead because py_str and py_repr_value call each other.
std::string py_repr_value(const Dict& v);

// Python's str() of a value given in a dict.
std::string py_str(const Dict& v) {
  // Scalars map directly: true gives "True", null gives "None", 5 gives "5", and a string comes
  // back unquoted. Arrays and objects fall through to the repr form.
  switch (v.type()) {
    case Dict::value_t::string: return v.get<std::string>();
    case Dict::value_t::null: return "None";
    case Dict::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Dict::value_t::number_integer: return std::to_string(v.get<long long>());
    case Dict::value_t::number_unsigned: return std::to_string(v.get<unsigned long long>());
    case Dict::value_t::number_float: return pytext::float_repr(v.get<double>());
    default: return py_repr_value(v);
  }
}

std::string py_repr_value(const Dict& v) {
  // Strings inside containers go through pytext::repr, while a string at the top level of py_str
  // is returned as it stands.
  if (v.is_string()) return pytext::repr(v.get<std::string>());
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + py_repr_value(v[i]);
    return out + "]";
  }
  if (v.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto& [k, x] : v.items()) {
      out += (first ? "" : ", ") + pytext::repr(k) + ": " + py_repr_value(x);
      first = false;
    }
    return out + "}";
  }
  // Scalars other than strings print the same under str and repr, so the work is handed back to
  // py_str.
  return py_str(v);
}

// None, False and numbers equal to zero are left out.
bool is_false(const Dict& v) {
  // The comparison goes through double, so 0, unsigned 0, 0.0 and -0.0 all count as false.
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0.0);
}

[[noreturn]] void bad_argument(const Dict& v) {
  // Booleans are tested before numbers. For example, 5 gives "bad argument type: int(5)" and true
  // gives "bool(True)".
  const char* type = v.is_boolean() ? "bool" : v.is_number_float() ? "float" : v.is_number() ? "int" : "object";
  throw TypeError(std::string("bad argument type: ") + type + "(" + py_str(v) + ")");
}

// A name with ":" reads as if written with "__"; split at the first "__".
bool split_prefixed(std::string_view name, std::string& buf, std::string_view& prefix, std::string_view& local) {
  // "ds:X509Data" is rewritten into buf as "ds__X509Data", which splits into prefix "ds" and local
  // "X509Data". The views then point into buf, so buf must outlive them. "a__b__c" splits at the
  // first "__", giving "a" and "b__c".
  std::string_view n = name;
  if (name.find(':') != std::string_view::npos) {
    buf.clear();
    for (char c : name) {
      if (c == ':')
        buf += "__";
      else
        buf += c;
    }
    n = buf;
  }
  size_t pos = n.find("__");
  if (pos == std::string_view::npos) return false;
  prefix = n.substr(0, pos);
  local = n.substr(pos + 2);
  return true;
}

}  // namespace

ElementMaker::ElementMaker(Document& doc) : doc_(&doc) {}

ElementMaker::ElementMaker(Document& doc, std::string_view default_ns)
    : ElementMaker(doc, PrefixMap{{std::nullopt, std::string(default_ns)}}, {std::nullopt}) {}

ElementMaker::ElementMaker(Document& doc, PrefixMap nsmap_all, std::vector<std::optional<std::string>> selected)
    : doc_(&doc), nsmap_all_(std::move(nsmap_all)) {
  auto lookup = [&](const std::optional<std::string>& prefix) -> const std::string& {
    for (auto& [p, uri] : *nsmap_all_)
      if (p == prefix) return uri;
    throw KeyError(prefix ? *prefix : "None");
  };
  // Every prefix is looked up before the pool is touched, so a KeyError leaves the document's pool
  // unchanged.
  for (auto& p : selected) lookup(p);  // all checked before anything is made
  NsPool& pool = doc.ns_pool();
  chain_ = &pool.chains.emplace_back();
  for (size_t i = 0; i < selected.size(); ++i) {
    const std::string& uri = lookup(selected[i]);
    // The first selected entry becomes the prefixless default namespace, even when its map key is
    // a named prefix.
    bool is_default = i == 0;
    if (is_default) default_uri_ = uri;
    std::optional<std::string> key = is_default ? std::nullopt : selected[i];
    // A repeated key replaces the earlier chain entry instead of adding a second declaration for
    // the same prefix.
    auto same = std::find_if(chain_->entries.begin(), chain_->entries.end(),
                             [&](xmlNs* ns) { return key ? ns->prefix && sv(ns->prefix) == *key : !ns->prefix; });
    xmlNs* ns = pool.make(key.value_or(""), key.has_value(), uri);
    if (same != chain_->entries.end())
      *same = ns;
    else
      chain_->entries.push_back(ns);
  }
  // A chain with no entries, from an empty selection, gets no snapshot.
  if (!chain_->entries.empty()) {
    uint32_t n = uint32_t(chain_->entries.size());
    chain_->snapshots.push_back({chain_, n, written_order(chain_->entries, n)});
  }
}

std::vector<std::pair<std::string, std::string>> ElementMaker::nsmap() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (chain_)
    for (xmlNs* ns : chain_->entries) out.emplace_back(std::string(sv(ns->prefix)), std::string(sv(ns->href)));
  return out;
}

// A prefix already in the chain is reused. Otherwise the map is searched, and because that loop
// never breaks, the last entry with the prefix wins.
xmlNs* ElementMaker::resolve_prefix(std::string_view prefix) {
  if (chain_)
    for (xmlNs* ns : chain_->entries)
      if (ns->prefix && sv(ns->prefix) == prefix) return ns;
  const std::string* uri = nullptr;
  if (nsmap_all_)
    for (auto& [p, u] : *nsmap_all_)
      if (p && *p == prefix) uri = &u;
  if (!uri) throw ValueError("Unknown namespace \"" + std::string(prefix) + "\"");
  // A prefix whose URI equals the default namespace reuses the prefixless entry, so no second
  // declaration is added.
  if (default_uri_ && *uri == *default_uri_)
    for (xmlNs* ns : chain_->entries)
      if (!ns->prefix) return ns;
  // A maker built without namespaces has no chain until its first prefixed name.
  if (!chain_) chain_ = &doc_->ns_pool().chains.emplace_back();
  xmlNs* ns = doc_->ns_pool().make(prefix, true, *uri);
  chain_->entries.push_back(ns);
  uint32_t n = uint32_t(chain_->entries.size());
  // Each growth pushes a new snapshot, so elements created earlier keep the declaration list they
  // were given.
  chain_->snapshots.push_back({chain_, n, written_order(chain_->entries, n)});
  return ns;
}

ElementMaker::NsTarget ElementMaker::resolve(std::string_view tag, std::string_view& local) {
  std::string buf;
  std::string_view prefix;
  NsTarget t;
  // There are three forms: a prefixed name, a Clark "{uri}local" name, and a plain name, which
  // takes the default namespace or none.
  if (split_prefixed(tag, buf, prefix, local)) {
    t.uri = sv(resolve_prefix(prefix)->href);
    // buf is non-empty only when ':' was rewritten. buf is local to this call, so the local part
    // is copied into t.owned.
    if (!buf.empty()) {  // `local` points into buf
      t.owned = std::string(local);
      local = t.owned;
    }
    return t;
  }
  auto [uri, name] = split_clark(tag);
  local = name;
  // A literal "{}local" yields an empty URI, which means no namespace rather than the default one.
  if (!tag.empty() && tag[0] == '{') {
    t.owned = std::string(uri);
    t.uri = t.owned;
  } else if (default_uri_) {
    t.uri = *default_uri_;
  }
  return t;
}

Element ElementMaker::create(const NsTarget& target, std::string_view local) {
  check_tag_name(local);
  const NsSnapshot* snap = chain_ ? chain_->current() : nullptr;
  xmlNs* ns = nullptr;
  // Reuse is searched only among the snapshot's written declarations, matching by URI.
  if (!target.uri.empty() && snap)
    for (xmlNs* d : snap->written)
      if (sv(d->href) == target.uri) {
        ns = d;
        break;
      }
  xmlNode* n = doc_->new_node(intern(doc_->get(), local), ns);
  set_snapshot(n, snap, true);
  if (!target.uri.empty() && !ns) {
    // A URI outside the map gets a generated prefix, as for attributes.
    std::string uri(target.uri);
    // The first of "ns0", "ns1" and so on that is not bound in scope at n is declared on n.
    for (int i = 0;; ++i) {
      std::string p = "ns" + std::to_string(i);
      if (!lookup_in_scope(n, BAD_CAST p.c_str())) {
        n->ns = xmlNewNs(n, BAD_CAST uri.c_str(), BAD_CAST p.c_str());
        break;
      }
    }
  }
  return Element(n);
}

Element ElementMaker::call(std::string_view tag, const std::vector<Child>& children) {
  std::string_view local;
  const NsTarget target = resolve(tag, local);
  std::vector<DictItem> items;
  // Children are collected before create, so dict children and prefixed attribute names extend the
  // prefix map before the element takes its snapshot.
  for (const Child& c : children) std::visit([&](const auto& v) { collect(items, v); }, c);
  Element e = create(target, local);
  apply_items(e, items);
  return e;
}

void ElementMaker::add_text(Element e, std::string_view text) {
  check_xml_text(text);
  xmlNode* n = e.node();
  xmlNode* last = n->last;
  // Consecutive texts merge into the last text node. Text after a child element becomes a new node
  // after that child, which is its tail.
  if (last && last->type == XML_TEXT_NODE) {
    xmlNodeAddContentLen(last, reinterpret_cast<const xmlChar*>(text.data()), int(text.size()));
    return;
  }
  // The node is linked by hand at the end of the child list, with n->last and n->children kept
  // consistent.
  xmlNode* t = xmlNewDocTextLen(n->doc, reinterpret_cast<const xmlChar*>(text.data()), int(text.size()));
  if (!t) throw std::bad_alloc();
  t->parent = n;
  t->prev = last;
  if (last)
    last->next = t;
  else
    n->children = t;
  n->last = t;
}

std::string ElementMaker::resolve_attribute_name(std::string_view name, std::string& local) {
  std::string buf;
  std::string_view prefix, l;
  if (split_prefixed(name, buf, prefix, l)) {
    local = std::string(l);
    return std::string(sv(resolve_prefix(prefix)->href));
  }
  auto [uri, n] = split_clark(name);
  local = std::string(n);
  return std::string(uri);
}

void ElementMaker::set_attribute(Element e, std::string_view name, std::string_view value) {
  std::string local;
  std::string uri = resolve_attribute_name(name, local);
  check_attribute_name(local, name);
  check_xml_text(value);
  xmlNs* ns = uri.empty() ? nullptr : attribute_ns(e.node(), uri);
  std::string v(value);
  if (!xmlSetNsProp(e.node(), ns, BAD_CAST local.c_str(), BAD_CAST v.c_str())) throw std::bad_alloc();
}

// Used for dict "@" keys, whose names are split only as Clark names, without rewriting ':' or
// "__".
void ElementMaker::set_literal_attribute(Element e, std::string_view name, std::string_view value) {
  auto [uri, local] = split_clark(name);
  check_attribute_name(local, name);
  check_xml_text(value);
  xmlNs* ns = uri.empty() ? nullptr : attribute_ns(e.node(), uri);
  std::string l(local), v(value);
  if (!xmlSetNsProp(e.node(), ns, BAD_CAST l.c_str(), BAD_CAST v.c_str())) throw std::bad_alloc();
}

// null, false and numbers equal to zero contribute nothing. Any other scalar that is not a string
// throws TypeError.
void ElementMaker::convert_value(const Dict& v, std::vector<DictItem>& out) {
  if (v.is_object()) {
    convert_dict(v, out);
  } else if (v.is_array()) {
    for (const Dict& item : v) convert_value(item, out);
  } else if (v.is_string()) {
    out.push_back({DictItem::Text, {}, {}, v.get<std::string>()});
  } else if (!is_false(v)) {
    bad_argument(v);
  }
}

void ElementMaker::convert_dict(const Dict& d, std::vector<DictItem>& out) {
  // "End" and "Value" go behind every other key (Start before End, Name
  // before Value), keeping relative order otherwise.
  std::vector<const std::string*> keys;
  for (auto& [k, v] : d.items()) keys.push_back(&k);
  // For example, keys {"End", "A", "Value", "B"} are visited as A, B, End, Value.
  std::stable_partition(keys.begin(), keys.end(), [](const std::string* k) { return *k != "End" && *k != "Value"; });
  for (const std::string* k : keys) {
    const Dict& v = d.at(*k);
    if (!k->empty() && (*k)[0] == '@') {
      // "@Ccy": "EUR" becomes an attribute, and a numeric value is rendered with py_str, so 5
      // gives "5".
      out.push_back({DictItem::AttrItem, {}, k->substr(1), py_str(v)});
    } else if (*k == "#text") {
      out.push_back({DictItem::Text, {}, {}, py_str(v)});
    } else {
      std::string_view local;
      // A nested element is built and filled before it is queued as a Child item, so it is
      // appended in key order.
      NsTarget target = resolve(*k, local);
      std::vector<DictItem> items;
      convert_value(v, items);
      Element child = create(target, local);
      apply_items(child, items);
      out.push_back({DictItem::Child, child, {}, {}});
    }
  }
}

void ElementMaker::apply_items(Element e, const std::vector<DictItem>& items) {
  for (const DictItem& item : items) {
    switch (item.kind) {
      case DictItem::Child: e.append(item.element); break;
      case DictItem::AttrItem: set_literal_attribute(e, item.name, item.value); break;
      case DictItem::NamedAttr: set_attribute(e, item.name, item.value); break;
      case DictItem::Text: add_text(e, item.value); break;
    }
  }
}

void ElementMaker::apply_dict_value(Element e, const Dict& v, bool) {
  std::vector<DictItem> items;
  convert_value(v, items);
  apply_items(e, items);
}

}  // namespace kestrum::xml
