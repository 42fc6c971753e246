#include "xml/writer.hpp"

#include <algorithm>

#include "core/pytext.hpp"
#include "xml/escape.hpp"
#include "xml/names.hpp"

namespace kestrum::xml {

namespace {

constexpr std::string_view kDeclaration = "<?xml version='1.0' encoding='utf-8'?>\n";

[[noreturn]] void out_of_order(const char* what) { throw ValueError(std::string("XML writer: ") + what); }

[[noreturn]] void not_xml_text() {
  throw ValueError("XML writer: text holds NUL or a control character XML cannot carry");
}

}  // namespace

Writer::Writer() { out_ = kDeclaration; }

Writer::Writer(std::string_view default_ns)
    : Writer(PrefixMap{{std::nullopt, std::string(default_ns)}}, {std::nullopt}) {}

Writer::Writer(const PrefixMap& nsmap_all, const std::vector<std::optional<std::string>>& selected) : Writer() {
  nsmap_all_ = nsmap_all;
  auto lookup = [&](const std::optional<std::string>& prefix) -> const std::string& {
    for (auto& [p, uri] : nsmap_all)
      if (p == prefix) return uri;
    throw KeyError(prefix ? *prefix : "None");
  };
  for (auto& p : selected) lookup(p);  // all checked before anything is kept
  // The builder's prefix map: the first selected entry is the default; a
  // prefix selected again replaces its earlier URI in place.
  for (size_t i = 0; i < selected.size(); ++i) {
    const std::string& uri = lookup(selected[i]);
    std::string key = i == 0 || !selected[i] ? std::string() : *selected[i];
    auto same = std::find_if(ns_.begin(), ns_.end(), [&](const Ns& n) { return n.prefix == key; });
    if (same != ns_.end())
      same->uri = uri;
    else
      ns_.push_back({std::move(key), uri, 0, 0});
  }
  // A name takes the first entry with its URI; an attribute the first
  // prefixed one (its own prefix at the latest).
  for (Ns& n : ns_) {
    auto first = [&](bool prefixed) {
      for (uint32_t i = 0; i < ns_.size(); ++i)
        if (ns_[i].uri == n.uri && (!prefixed || !ns_[i].prefix.empty())) return i;
      return uint32_t(&n - ns_.data());
    };
    n.element_entry = first(false);
    n.attribute_entry = first(true);
  }
}

void Writer::resolve(std::string_view name, bool attribute, Name& out) const {
  // "p:local" reads as "p__local": the prefix ends at the first of either.
  const size_t colon = name.find(':');
  const size_t under = name.find("__");
  const size_t cut = std::min(colon, under);
  out.prefix = {};
  out.local = name;
  if (cut != std::string_view::npos) {
    const std::string_view prefix = name.substr(0, cut);
    out.local = name.substr(cut + (cut == colon ? 1 : 2));
    const Ns* ns = nullptr;
    for (const Ns& n : ns_)
      if (!n.prefix.empty() && n.prefix == prefix) ns = &n;
    // A prefix of the map that was not selected stands for the default
    // namespace when it names its URI: elements are then written without a
    // prefix, attributes with the first prefix declared for that URI (with
    // none, the builder would declare a generated one: refused).
    if (!ns && !ns_.empty() && ns_[0].prefix.empty())
      for (auto& [p, uri] : nsmap_all_)
        if (p && *p == prefix && uri == ns_[0].uri) ns = &ns_[0];
    if (ns && attribute && ns_[ns->attribute_entry].prefix.empty()) ns = nullptr;
    if (!ns) throw ValueError("Unknown namespace \"" + std::string(prefix) + "\"");
    out.prefix = ns_[attribute ? ns->attribute_entry : ns->element_entry].prefix;
    if (out.local.find(':') != std::string_view::npos) {
      out.converted.clear();
      for (char c : out.local) {
        if (c == ':')
          out.converted += "__";
        else
          out.converted += c;
      }
      out.local = out.converted;
    }
  }
  if (attribute)
    check_attribute_name(out.local, name);
  else
    check_tag_name(out.local);
}

void Writer::put_name(const Name& n) {
  if (!n.prefix.empty()) {
    out_ += n.prefix;
    out_ += ':';
  }
  out_ += n.local;
}

void Writer::put_text(std::string_view text) {
  if (!append_escaped<false>(out_, text)) not_xml_text();
}

void Writer::put_attrs(std::span<const Attr> attrs) {
  // An attribute named again replaces the earlier value in its place.
  Name a, b;
  for (size_t i = 0; i < attrs.size(); ++i) {
    resolve(attrs[i].name, true, a);
    const std::string_view* value = &attrs[i].value;
    bool repeat = false;
    for (size_t j = 0; j < attrs.size() && !repeat; ++j) {
      if (j == i) continue;
      resolve(attrs[j].name, true, b);
      if (b.prefix != a.prefix || b.local != a.local) continue;
      if (j < i)
        repeat = true;
      else
        value = &attrs[j].value;
    }
    if (repeat) continue;
    out_ += ' ';
    put_name(a);
    out_ += "=\"";
    if (!append_escaped<true>(out_, *value)) not_xml_text();
    out_ += '"';
  }
}

void Writer::indent(size_t level) {
  out_ += '\n';
  out_.append(2 * level, ' ');
}

void Writer::close_start_tag() {
  if (!start_tag_open_) return;
  out_ += '>';
  start_tag_open_ = false;
  Frame& f = open_.back();
  f.run_at = out_.size();
  f.run_blank = true;
}

void Writer::open(std::string_view tag, std::span<const Attr> attrs) {
  if (closed_) out_of_order("the document element is already complete");
  Name name;
  resolve(tag, false, name);
  open(name, attrs);
}

void Writer::open(const Name& name, std::span<const Attr> attrs) {
  if (closed_) out_of_order("the document element is already complete");
  if (!open_.empty()) {
    // A child element: blank text before it becomes the indentation.
    close_start_tag();
    Frame& parent = open_.back();
    if (parent.run_blank) {
      out_.resize(parent.run_at);
      indent(open_.size());
    }
    parent.has_child = true;
  }
  out_ += '<';
  const size_t at = out_.size();
  put_name(name);
  const size_t size = out_.size() - at;
  if (open_.empty())
    for (const Ns& n : ns_) append_ns_decl(out_, n.prefix, n.uri);
  put_attrs(attrs);
  open_.push_back({at, size, 0, true, false});
}

void Writer::start(std::string_view tag, std::span<const Attr> attrs) {
  open(tag, attrs);
  start_tag_open_ = true;
}

void Writer::start(Tag tag, std::span<const Attr> attrs) {
  // A checked name without prefix resolves to itself.
  Name name;
  name.local = tag.name();
  open(name, attrs);
  start_tag_open_ = true;
}

void Writer::text(std::string_view text) {
  if (open_.empty()) out_of_order("text outside the document element");
  close_start_tag();
  put_text(text);
  Frame& f = open_.back();
  if (f.run_blank) f.run_blank = pytext::lstrip(text).empty();  // str.isspace() or empty
}

void Writer::end() {
  if (open_.empty()) out_of_order("end() without an open element");
  const Frame f = open_.back();
  if (start_tag_open_) {
    out_ += "/>";
    start_tag_open_ = false;
  } else {
    // Blank text after the last child element becomes the indentation.
    if (f.has_child && f.run_blank) {
      out_.resize(f.run_at);
      indent(open_.size() - 1);
    }
    out_ += "</";
    out_.append(out_, f.name_at, f.name_size);
    out_ += '>';
  }
  open_.pop_back();
  if (open_.empty() && f.has_child) out_ += '\n';
  child_done();
}

void Writer::leaf(std::string_view tag, std::span<const Attr> attrs, std::string_view text) {
  open(tag, attrs);
  leaf_body(text);
}

void Writer::leaf(Tag tag, std::span<const Attr> attrs, std::string_view text) {
  Name name;
  name.local = tag.name();
  open(name, attrs);
  leaf_body(text);
}

// The text and the end tag of an element just opened.
void Writer::leaf_body(std::string_view text) {
  const Frame f = open_.back();
  out_ += '>';
  put_text(text);
  out_ += "</";
  out_.append(out_, f.name_at, f.name_size);
  out_ += '>';
  open_.pop_back();
  child_done();
}

// After an element child ends: its tail run starts, or the document is done.
void Writer::child_done() {
  if (open_.empty()) {
    closed_ = true;
    return;
  }
  Frame& parent = open_.back();
  parent.run_at = out_.size();
  parent.run_blank = true;
}

std::string Writer::finish() {
  if (!closed_) out_of_order(open_.empty() ? "no document element" : "elements left open");
  if (out_.empty()) out_of_order("finish() called twice");
  std::string out = std::move(out_);
  out_.clear();
  return out;
}

}  // namespace kestrum::xml
