/*
 * Keeps namespace declarations valid on trees whose elements may carry virtual declarations. Scope
 * lookups consult both real nsDef lists and snapshot entries. materialize_tree turns a whole tree
 * into real declarations and real references. attach links a child by hand after dropping
 * declarations the parent already provides. detach materializes first, then re-declares on the
 * detached top what its branch used from outside.
 */
#include "xml/ns.hpp"

#include <algorithm>
#include <cstring>

#include "xml/document.hpp"

namespace kestrum::xml {

std::vector<xmlNs*> written_order(const std::vector<xmlNs*>& entries, uint32_t count) {
  return std::vector<xmlNs*>(entries.begin(), entries.begin() + count);
}

namespace {

bool same_prefix(const xmlChar* a, const xmlChar* b) { return a == b || (a && b && xmlStrEqual(a, b)); }

// Iterative preorder over the element nodes of top's subtree, top included; other nodes are
// stepped through but not passed to f, and top's siblings are never reached.
template <class F>
void walk(xmlNode* top, F&& f) {
  xmlNode* n = top;
  while (n) {
    if (n->type == XML_ELEMENT_NODE) f(n);
    if (n->type == XML_ELEMENT_NODE && n->children) {
      n = n->children;
      continue;
    }
    while (n != top && !n->next) n = n->parent;
    if (n == top) break;
    n = n->next;
  }
}

void repoint(xmlNode* top, xmlNs* from, xmlNs* to) {
  walk(top, [&](xmlNode* n) {
    if (n->ns == from) n->ns = to;
    for (xmlAttr* a = n->properties; a; a = a->next)
      if (a->ns == from) a->ns = to;
  });
}

// Drops declarations of `child` that `parent` already has in scope.
void strip_redundant(xmlNode* parent, xmlNode* child) {
  // A pointer to the link unlinks head and middle entries alike; references are repointed before
  // the free, so none dangles.
  xmlNs** link = &child->nsDef;
  while (xmlNs* d = *link) {
    xmlNs* found = lookup_in_scope(parent, d->prefix);
    if (found && xmlStrEqual(found->href, d->href)) {
      *link = d->next;
      d->next = nullptr;
      repoint(child, d, found);
      xmlFreeNs(d);
    } else {
      link = &d->next;
    }
  }
}

// Linked by hand so libxml2 neither merges text nodes nor reconciles namespaces; child must be
// unlinked, and before, if given, a child of parent.
void link_child(xmlNode* parent, xmlNode* child, xmlNode* before) {
  child->parent = parent;
  if (before) {
    child->next = before;
    child->prev = before->prev;
    if (before->prev)
      before->prev->next = child;
    else
      parent->children = child;
    before->prev = child;
  } else {
    child->next = nullptr;
    child->prev = parent->last;
    if (parent->last)
      parent->last->next = child;
    else
      parent->children = child;
    parent->last = child;
  }
}

}  // namespace

xmlNs* lookup_in_scope(const xmlNode* node, const xmlChar* prefix) {
  for (const xmlNode* n = node; n && n->type == XML_ELEMENT_NODE; n = n->parent) {
    for (xmlNs* d = n->nsDef; d; d = d->next)
      if (same_prefix(d->prefix, prefix)) return d;
    if (declares_virtual(n)) {
      const NsSnapshot* s = snapshot_of(n);
      for (uint32_t i = 0; i < s->count; ++i)
        if (same_prefix(s->chain->entries[i]->prefix, prefix)) return s->chain->entries[i];
    }
  }
  // The xml prefix is bound without being declared, so it is left to xmlSearchNs.
  if (prefix && xmlStrEqual(prefix, BAD_CAST "xml")) return xmlSearchNs(node->doc, const_cast<xmlNode*>(node), prefix);
  return nullptr;
}

void materialize_tree(xmlNode* node) {
  // Climbs to the topmost element so the whole tree is converted; in preorder, ancestors are real
  // before a descendant searches them.
  xmlNode* top = node;
  while (top->parent && top->parent->type == XML_ELEMENT_NODE) top = top->parent;
  bool any = false;
  walk(top, [&](xmlNode* n) {
    if (n->_private) any = true;
    if (declares_virtual(n))
      for (xmlNs* ns : snapshot_of(n)->written) xmlNewNs(n, ns->href, ns->prefix);
    n->_private = nullptr;
    auto real = [&](xmlNs* ns) {
      xmlNs* r = xmlSearchNs(n->doc, n, ns->prefix);
      // An in-scope real declaration is reused only if its URI matches, else one is declared on n;
      // if that fails the pool object stays.
      if (!r || !xmlStrEqual(r->href, ns->href)) r = xmlNewNs(n, ns->href, ns->prefix);
      return r ? r : ns;
    };
    if (NsPool::is_pool(n->ns)) n->ns = real(n->ns);
    for (xmlAttr* a = n->properties; a; a = a->next)
      if (NsPool::is_pool(a->ns)) a->ns = real(a->ns);
  });
  (void)any;
}

void attach(xmlNode* parent, xmlNode* child, xmlNode* before) {
  if (child->parent) detach(child);
  if (declares_virtual(child)) {
    const NsSnapshot* s = snapshot_of(child);
    const NsSnapshot* p = parent->_private ? snapshot_of(parent) : nullptr;
    // Example: child snapshot count 3 and parent of the same chain with count 5: the parent's map
    // covers the child's, so no real copies are made and the child stops declaring.
    if (!(p && p->chain == s->chain && p->count >= s->count))
      for (xmlNs* ns : s->written) xmlNewNs(child, ns->href, ns->prefix);
    set_snapshot(child, s, false);
  }
  if (child->nsDef) strip_redundant(parent, child);
  link_child(parent, child, before);
}

void remove_node(xmlNode* node) {
  xmlUnlinkNode(node);
  xmlFreeNode(node);
}

void detach(xmlNode* node) {
  // Materialized first so the unlink and the fix-up below see only real declarations.
  materialize_tree(node);
  xmlUnlinkNode(node);
  owner(node).adopt_orphan(node);
  // References to declarations outside the branch now get their own.
  walk(node, [&](xmlNode* n) {
    auto fix = [&](xmlNs*& ref) {
      if (!ref) return;
      // A reference declared within the branch stays; otherwise a matching declaration on node,
      // perhaps added by an earlier fix, is reused before a new one is made.
      for (xmlNode* m = n; m; m = m->parent) {
        for (xmlNs* d = m->nsDef; d; d = d->next)
          if (d == ref) return;
        if (m == node) break;
      }
      if (same_prefix(ref->prefix, BAD_CAST "xml")) return;
      for (xmlNs* d = node->nsDef; d; d = d->next)
        if (same_prefix(d->prefix, ref->prefix) && xmlStrEqual(d->href, ref->href)) {
          ref = d;
          return;
        }
      if (xmlNs* d = xmlNewNs(node, ref->href, ref->prefix)) ref = d;
    };
    fix(n->ns);
    for (xmlAttr* a = n->properties; a; a = a->next) fix(a->ns);
  });
}

}  // namespace kestrum::xml
