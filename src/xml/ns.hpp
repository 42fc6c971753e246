// Internal: cheap namespace declarations for built trees.
//
// A maker declares its whole prefix map on every element it creates, and an
// element appended under a parent that declares the same prefixes drops its
// own. Doing that with real xmlNs copies costs allocations per element and a
// walk per append, so built elements carry a "virtual" declaration instead:
// node->_private points to a snapshot of the maker's map (which only grows)
// with bit 0 set while the element declares it itself. Element names point
// to pool xmlNs objects (prefix, href) owned by the document. The writer
// prints virtual declarations; materialize() turns them into real nsDef
// entries before libxml2 code that needs them (c14n, moving nodes) runs.
#pragma once
#include <libxml/tree.h>

#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "core/handle.hpp"

namespace kestrum::xml {

struct NsChain;

struct alignas(8) NsSnapshot {
  const NsChain* chain;
  uint32_t count;               // entries [0, count) of the chain
  std::vector<xmlNs*> written;  // the same, in the order they are written
};

// The growing prefix map of one maker, as pool xmlNs objects in order.
struct NsChain {
  std::vector<xmlNs*> entries;
  std::deque<NsSnapshot> snapshots;  // one per size reached, stable addresses
  const NsSnapshot* current() const { return snapshots.empty() ? nullptr : &snapshots.back(); }
};

struct NsPool {
  std::deque<NsChain> chains;
  std::vector<Handle<xmlFreeNs>> owned;
  xmlNs* make(std::string_view prefix_or_empty, bool has_prefix, std::string_view href);
  static bool is_pool(const xmlNs* ns);
};

inline const NsSnapshot* snapshot_of(const xmlNode* n) {
  return reinterpret_cast<const NsSnapshot*>(reinterpret_cast<uintptr_t>(n->_private) & ~uintptr_t(1));
}
inline bool declares_virtual(const xmlNode* n) { return reinterpret_cast<uintptr_t>(n->_private) & 1; }
inline void set_snapshot(xmlNode* n, const NsSnapshot* s, bool declared) {
  n->_private = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(s) | (declared && s ? 1 : 0));
}

// Written order: the map's own order (the default entry first, then the
// selected prefixes, then prefixes in order of first use). A name takes
// the first entry with its URI.
std::vector<xmlNs*> written_order(const std::vector<xmlNs*>& entries, uint32_t count);

// The declaration of `prefix` (null: default) in scope at `node`, real or
// virtual; null when undeclared.
xmlNs* lookup_in_scope(const xmlNode* node, const xmlChar* prefix);

// Makes every declaration in the tree that holds `node` real and points
// every name at a real declaration: afterwards the tree is a plain libxml2
// tree.
void materialize_tree(xmlNode* node);

// Attaches free-standing `child` as the last child / before `before` of
// `parent`, dropping the child's declarations that the parent already has in
// scope with the same URI.
void attach(xmlNode* parent, xmlNode* child, xmlNode* before);

// Detaches a node from its parent, keeping its namespaces valid.
void detach(xmlNode* node);

// Unlinks a node that is no element (text, comment...) and frees it.
void remove_node(xmlNode* node);

}  // namespace kestrum::xml
