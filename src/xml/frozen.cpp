#include "xml/frozen.hpp"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "core/exit_gate.hpp"
#include "core/handle.hpp"
#include "core/slices.hpp"
#include "xml/document.hpp"
#include "xml/element.hpp"
#include "xml/names.hpp"
#include "xml/reports.hpp"
#include "xml/start_tags.hpp"

namespace kestrum::xml {

namespace frozen {

// A tag or attribute name: the local name and the namespace URI ("" for
// none), both interned by the store, so that equal names are one Tag and
// equal URIs one string.
struct Tag {
  std::string_view local;
  const std::string* uri;
};

struct Attr {
  const Tag* tag;
  const char* value;
  std::uint32_t size;
};

// An element, followed in memory by its attributes; its text and the values
// of its attributes come right after those, then its first child.
struct Node {
  const Tag* tag;
  Node* parent;
  Node* first_child;
  Node* next_sibling;
  const char* text;  // null: none
  std::uint32_t text_size;
  std::uint32_t attr_count;

  Attr* attrs() { return reinterpret_cast<Attr*>(this + 1); }
  const Attr* attrs() const { return reinterpret_cast<const Attr*>(this + 1); }
};
static_assert(sizeof(Node) % alignof(Attr) == 0 && alignof(Node) >= alignof(Attr));

struct Store {
  static constexpr size_t kFirstBlock = 64 * 1024;
  static constexpr size_t kLargestBlock = 1024 * 1024;

  std::vector<std::unique_ptr<char[]>> blocks;
  char* top = nullptr;
  char* end = nullptr;
  size_t next_block = kFirstBlock;

  std::deque<std::string> strings;  // URIs and local names
  std::unordered_map<std::string_view, const std::string*> uris;
  std::deque<Tag> tag_list;
  std::unordered_map<std::string, const Tag*> tags;  // by URI, NUL, local name
  Node* root = nullptr;

  // A new block of at least `size` bytes; the rest of the current one is left.
  void grow(size_t size) {
    size = std::max(size, next_block);
    next_block = std::min(next_block * 2, kLargestBlock);
    blocks.push_back(std::make_unique_for_overwrite<char[]>(size));
    top = blocks.back().get();
    end = top + size;
  }

  // `size` bytes aligned for a Node.
  void* allocate(size_t size) {
    constexpr std::uintptr_t kAlign = alignof(Node);
    const std::uintptr_t room = reinterpret_cast<std::uintptr_t>(end);
    std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(top) + kAlign - 1) & ~(kAlign - 1);
    if (!top || at > room || room - at < size) {
      grow(size + kAlign);
      at = (reinterpret_cast<std::uintptr_t>(top) + kAlign - 1) & ~(kAlign - 1);
    }
    char* out = top + (at - reinterpret_cast<std::uintptr_t>(top));
    top = out + size;
    return out;
  }

  const char* keep(std::string_view s) {
    if (s.empty()) return "";
    if (!top || static_cast<size_t>(end - top) < s.size()) grow(s.size());
    char* out = top;
    if (s.size() > kSliceSize)  // a text of megabytes (a copied tree's) a slice at a time
      for_each_slice(s.size(), [&](size_t at, size_t n) { std::memcpy(out + at, s.data() + at, n); });
    else
      std::memcpy(out, s.data(), s.size());
    top += s.size();
    return out;
  }

  const std::string* uri(std::string_view u) {
    auto it = uris.find(u);
    if (it != uris.end()) return it->second;
    const std::string* kept = &strings.emplace_back(u);
    uris.emplace(*kept, kept);
    return kept;
  }

  const Tag* tag(std::string_view local, std::string_view ns) {
    std::string key;
    key.reserve(ns.size() + 1 + local.size());
    key.append(ns).push_back('\0');
    key.append(local);
    auto it = tags.find(key);
    if (it != tags.end()) return it->second;
    const std::string* name = &strings.emplace_back(local);
    const Tag* made = &tag_list.emplace_back(Tag{*name, uri(ns)});
    tags.emplace(std::move(key), made);
    return made;
  }

  Node* new_node(const Tag* tag, Node* parent, Node*& last_sibling, size_t attr_count) {
    auto* n = static_cast<Node*>(allocate(sizeof(Node) + attr_count * sizeof(Attr)));
    *n = Node{tag, parent, nullptr, nullptr, nullptr, 0, static_cast<std::uint32_t>(attr_count)};
    if (last_sibling)
      last_sibling->next_sibling = n;
    else if (parent)
      parent->first_child = n;
    else
      root = n;
    last_sibling = n;
    return n;
  }
};

}  // namespace frozen

using frozen::Node;
using frozen::Store;
using frozen::Tag;

namespace {

bool size_fits(size_t n) { return n <= UINT32_MAX; }

// --- the parse: elements written as the parser reports them -------------------

// The handlers' state. The character data of the innermost open element is
// written at the top of the store while it has no child node yet: it grows in
// place and ends where its first child (or its end) begins.
class Builder {
 public:
  explicit Builder(Store& store) : store_(store) {}

  static void install(xmlSAXHandler* sax) {
    sax->startElementNs = on_start;
    sax->endElementNs = on_end;
    // Blanks are character data, as for libxml2's tree builder, which takes
    // both with one handler (so the parser never asks which blanks may go).
    // A context set to drop blanks (libxml2's process-wide default, which
    // another library may change) keeps its no-op, and on_start declines.
    if (sax->ignorableWhitespace == sax->characters) sax->ignorableWhitespace = on_characters;
    sax->characters = on_characters;
    sax->processingInstruction = on_instruction;
  }

 private:
  static Builder& of(void* ctx) { return *static_cast<Builder*>(parse_state(ctx).reader); }

  // Anything the plain path does not read as libxml2's tree builder would is
  // left to parse_checked() (Document::parse's own reading), which the
  // caller then copies: a document type (defaulted and declared attributes,
  // IDs), xml:id, an unbound prefix (reported anyway), more depth or longer
  // texts than the tree builder takes, blanks the tree builder may drop,
  // attribute values with entities substituted.
  void decline(void* ctx) {
    parse_state(ctx).declined = true;
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
  }

  static void on_start(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri, int, const xmlChar**,
                       int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
    exit_gate::checkpoint();  // the process's exit waits for one element, not the document
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    Builder& b = of(ctx);
    if (b.open_.size() > xmlParserMaxDepth || (prefix && !uri) || nb_defaulted ||
        (ctxt->myDoc && (ctxt->myDoc->intSubset || ctxt->myDoc->extSubset)) ||
        ctxt->sax->ignorableWhitespace != on_characters || ctxt->replaceEntities)
      return b.decline(ctx);
    for (int i = 0; i < nb_attributes; ++i) {
      const xmlChar** a = attributes + 5 * i;
      if ((a[1] && !a[2]) || (a[1] == ctxt->str_xml && sv(a[0]) == "id")) return b.decline(ctx);
    }
    b.end_text();
    b.run_ = 0;
    Node* parent = b.open_.empty() ? nullptr : b.open_.back();
    Node*& last = b.open_.empty() ? b.last_root_ : b.last_.back();
    Node* node = b.store_.new_node(b.tag(local, uri), parent, last, size_t(nb_attributes));
    for (int i = 0; i < nb_attributes; ++i) {
      const xmlChar** a = attributes + 5 * i;
      // A value the parser rewrote (references, normalised blanks) ends in a
      // NUL and keeps "&" as "&#38;": read as the tree builder reads it.
      std::string decoded;
      std::string_view value(reinterpret_cast<const char*>(a[3]), size_t(a[4] - a[3]));
      if (*a[4] == 0) value = decoded = attribute_value(ctxt->myDoc, a[3], a[4]);
      if (!size_fits(value.size())) return b.decline(ctx);
      node->attrs()[i] = {b.tag(a[0], a[2]), b.store_.keep(value), static_cast<std::uint32_t>(value.size())};
    }
    b.open_.push_back(node);
    b.last_.push_back(nullptr);
    b.text_ = nullptr;
    b.text_size_ = 0;
    b.has_text_ = false;
    b.collecting_ = true;
  }

  static void on_end(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    Builder& b = of(ctx);
    if (b.open_.empty()) return;
    b.end_text();
    b.run_ = 0;
    b.open_.pop_back();
    b.last_.pop_back();
  }

  static void on_characters(void* ctx, const xmlChar* ch, int len) {
    Builder& b = of(ctx);
    if (b.open_.empty() || len < 0) return;
    // The tree builder refuses to join a text run beyond this.
    b.run_ += size_t(len);
    if (b.run_ > XML_MAX_TEXT_LENGTH) return b.decline(ctx);
    if (!b.collecting_) return;
    b.has_text_ = true;  // also for no characters (an empty CDATA section)
    b.append(reinterpret_cast<const char*>(ch), size_t(len));
  }

  static void on_instruction(void* ctx, const xmlChar*, const xmlChar*) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    Builder& b = of(ctx);
    if (ctxt->inSubset || b.open_.empty()) return;
    b.end_text();  // a child node: the element's text ends here
    b.run_ = 0;
  }

  static std::string attribute_value(xmlDoc* doc, const xmlChar* value, const xmlChar* end) {
    Handle<xmlFreeNodeList> list(xmlStringLenGetNodeList(doc, value, int(end - value)));
    std::string out;
    if (list && !list->next && list->type == XML_TEXT_NODE) {
      out = sv(list->content);
    } else if (list) {
      XmlText joined(xmlNodeListGetString(doc, list.get(), 1));
      out = sv(joined.get());
    }
    return out;
  }

  void append(const char* s, size_t n) {
    if (n == 0) return;
    if (!text_) {
      if (!store_.top || static_cast<size_t>(store_.end - store_.top) < n) store_.grow(n);
      text_ = store_.top;
    } else if (static_cast<size_t>(store_.end - store_.top) < n) {
      // Moves the text so far into a block with room for it to go on.
      char* old = text_;
      store_.grow(2 * (text_size_ + n));
      std::memcpy(store_.top, old, text_size_);
      text_ = store_.top;
      store_.top += text_size_;
    }
    std::memcpy(store_.top, s, n);
    store_.top += n;
    text_size_ += n;
  }

  void end_text() {
    if (!collecting_) return;
    collecting_ = false;
    Node* node = open_.back();
    node->text = text_ ? text_ : (has_text_ ? "" : nullptr);
    node->text_size = static_cast<std::uint32_t>(text_size_);
  }

  const Tag* tag(const xmlChar* local, const xmlChar* uri) {
    // The parser's dictionary gives each name and URI one pointer. Its
    // strings lie close together: the pair is mixed so that few tags share
    // a slot.
    std::uint64_t key =
        reinterpret_cast<std::uintptr_t>(local) ^ (std::uint64_t(reinterpret_cast<std::uintptr_t>(uri)) << 1);
    Slot& slot = cache_[(key * 0x9E3779B97F4A7C15u) >> (64 - kSlotBits)];
    if (slot.local != local || slot.uri != uri) slot = {local, uri, store_.tag(sv(local), sv(uri))};
    return slot.tag;
  }

  Store& store_;
  std::vector<Node*> open_;  // the open elements, innermost last
  std::vector<Node*> last_;  // the last child written of each
  Node* last_root_ = nullptr;
  bool collecting_ = false;  // the innermost element has no child node yet
  char* text_ = nullptr;
  size_t text_size_ = 0;
  bool has_text_ = false;
  size_t run_ = 0;  // characters of the current run of character data
  struct Slot {
    const xmlChar* local = nullptr;
    const xmlChar* uri = nullptr;
    const Tag* tag = nullptr;
  };
  static constexpr int kSlotBits = 8;
  std::array<Slot, 1 << kSlotBits> cache_{};
};

// --- the copy of a libxml2 tree ---------------------------------------------------

void copy_element(Store& store, Element e, Node* parent, Node*& last) {
  exit_gate::checkpoint();  // a fork or the process's exit waits for one element, not the document
  std::vector<std::pair<std::string, std::string>> attrs = e.attrs();
  Node* node = store.new_node(store.tag(e.local_name(), e.ns_uri()), parent, last, attrs.size());
  for (size_t i = 0; i < attrs.size(); ++i) {
    auto [uri, local] = split_clark(attrs[i].first);
    const std::string& value = attrs[i].second;
    if (!size_fits(value.size())) throw ValueError("XML attribute too long");
    node->attrs()[i] = {store.tag(local, uri), store.keep(value), static_cast<std::uint32_t>(value.size())};
  }
  if (std::optional<std::string> text = e.text()) {
    if (!size_fits(text->size())) throw ValueError("XML text too long");
    node->text = store.keep(*text);
    node->text_size = static_cast<std::uint32_t>(text->size());
  }
  Node* child_last = nullptr;
  for (Element c : each_child(e)) copy_element(store, c, node, child_last);
}

}  // namespace

// --- FrozenElement ---------------------------------------------------------------

std::string_view FrozenElement::local_name() const { return node_ ? node_->tag->local : std::string_view(); }
std::string_view FrozenElement::ns_uri() const {
  return node_ ? std::string_view(*node_->tag->uri) : std::string_view();
}

std::string FrozenElement::tag() const {
  if (!node_) return {};
  if (node_->tag->uri->empty()) return std::string(node_->tag->local);
  return "{" + *node_->tag->uri + "}" + std::string(node_->tag->local);
}

std::optional<std::string_view> FrozenElement::text() const {
  if (!node_ || !node_->text) return std::nullopt;
  return std::string_view(node_->text, node_->text_size);
}

std::optional<std::string_view> FrozenElement::attr(std::string_view name) const {
  if (!node_) return std::nullopt;
  auto [uri, local] = split_clark(strip_at(name));
  for (const frozen::Attr *a = node_->attrs(), *end = a + node_->attr_count; a != end; ++a)
    if (a->tag->local == local && *a->tag->uri == uri) return std::string_view(a->value, a->size);
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string_view>> FrozenElement::attrs() const {
  std::vector<std::pair<std::string, std::string_view>> out;
  if (!node_) return out;
  for (const frozen::Attr *a = node_->attrs(), *end = a + node_->attr_count; a != end; ++a) {
    std::string name =
        a->tag->uri->empty() ? std::string(a->tag->local) : "{" + *a->tag->uri + "}" + std::string(a->tag->local);
    out.emplace_back(std::move(name), std::string_view(a->value, a->size));
  }
  return out;
}

FrozenElement FrozenElement::parent() const { return FrozenElement(node_ ? node_->parent : nullptr); }
FrozenElement FrozenElement::first_child() const { return FrozenElement(node_ ? node_->first_child : nullptr); }
FrozenElement FrozenElement::next_sibling() const { return FrozenElement(node_ ? node_->next_sibling : nullptr); }

FrozenElement FrozenElement::next_of_tag() const {
  if (!node_) return {};
  for (const Node* s = node_->next_sibling; s; s = s->next_sibling)
    if (s->tag == node_->tag) return FrozenElement(s);
  return {};
}

FrozenElement FrozenElement::child(std::string_view name) const {
  if (!node_) return {};
  auto [uri, local] = split_clark(name);
  if (local.size() != name.size()) {  // "{uri}local": another namespace
    for (const Node* c = node_->first_child; c; c = c->next_sibling)
      if (c->tag->local == local && *c->tag->uri == uri) return FrozenElement(c);
    return {};
  }
  const std::string* own = node_->tag->uri;  // interned: one pointer per URI
  for (const Node* c = node_->first_child; c; c = c->next_sibling)
    if (c->tag->uri == own && c->tag->local == local) return FrozenElement(c);
  return {};
}

void FrozenElement::first_children(std::span<const std::string_view> names, std::span<FrozenElement> out) const {
  std::fill(out.begin(), out.end(), FrozenElement());
  if (!node_) return;
  size_t left = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names[i].empty() && names[i][0] == '{')
      out[i] = child(names[i]);  // another namespace: its own look-up
    else
      ++left;
  }
  const std::string* own = node_->tag->uri;
  for (const Node* c = node_->first_child; c && left; c = c->next_sibling) {
    if (c->tag->uri != own) continue;
    for (size_t i = 0; i < names.size(); ++i) {
      if (!out[i] && c->tag->local == names[i]) {
        out[i] = FrozenElement(c);
        --left;
      }
    }
  }
}

std::vector<FrozenElement> FrozenElement::children(std::string_view name) const {
  std::vector<FrozenElement> out;
  FrozenElement first = child(name);
  for (const Node* c = first.node_; c; c = c->next_sibling)
    if (c->tag == first.node_->tag) out.emplace_back(c);
  return out;
}

size_t FrozenElement::count() const {
  if (!node_) return 0;
  if (!node_->parent) return 1;
  size_t n = 0;
  for (const Node* c = node_->parent->first_child; c; c = c->next_sibling) n += c->tag == node_->tag;
  return n;
}

void FrozenElement::prefetch() const {
  constexpr std::ptrdiff_t kMost = 64 * 1024;
  if (!node_ || !node_->next_sibling) return;
  auto* begin = reinterpret_cast<const char*>(node_);
  auto* end = reinterpret_cast<const char*>(node_->next_sibling);
  if (end <= begin || end - begin > kMost) return;
  for (const char* p = begin; p < end; p += 64) __builtin_prefetch(p);
}

// --- FrozenDocument --------------------------------------------------------------

FrozenDocument::FrozenDocument() : store_(std::make_unique<Store>()) {}
FrozenDocument::~FrozenDocument() = default;
FrozenDocument::FrozenDocument(FrozenDocument&&) noexcept = default;
FrozenDocument& FrozenDocument::operator=(FrozenDocument&&) noexcept = default;

FrozenElement FrozenDocument::root() const { return FrozenElement(store_ ? store_->root : nullptr); }

FrozenDocument FrozenDocument::parse(std::string_view bytes) {
  check_start_tags(bytes);
  Reports reports;
  FrozenDocument out;
  {
    Builder builder(*out.store_);
    if (parse_in_pieces_with(bytes, &builder, Builder::install) && out.store_->root) return out;
  }
  return copy(Document::parse_checked(bytes));
}

FrozenDocument FrozenDocument::parse_text(std::string_view utf8) {
  std::string storage;
  return parse(encode_declared(utf8, storage));
}

FrozenDocument FrozenDocument::copy(const Document& doc) {
  FrozenDocument out;
  Node* last = nullptr;
  if (Element root = doc.root()) copy_element(*out.store_, root, nullptr, last);
  return out;
}

}  // namespace kestrum::xml
