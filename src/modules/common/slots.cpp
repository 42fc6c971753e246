/*
 * Holds the docstrings of the special methods the package binds, looked up by name through
 * slot_doc. Each text opens with a signature line, a "--" line and a blank line, the form from
 * which Python reads a builtin's __text_signature__. "$self" marks the bound argument. A name with
 * no entry throws std::logic_error instead of getting a docstring without a signature.
 */
#include "modules/common/slots.hpp"

#include <stdexcept>
#include <string>

namespace kestrum::py_api {

namespace {

struct Slot {
  std::string_view name;
  const char* doc;
};

// Both macros rely on string literal concatenation: KESTRUM_UNARY("__len__", "Return len(self).")
// gives "__len__($self, /)\n--\n\nReturn len(self).", where "/" makes the arguments
// positional-only.
#define KESTRUM_UNARY(name, text) \
  { name, name "($self, /)\n--\n\n" text }
#define KESTRUM_BINARY(name, text) \
  { name, name "($self, value, /)\n--\n\n" text }

constexpr Slot kSlots[] = {
    KESTRUM_UNARY("__repr__", "Return repr(self)."),
    KESTRUM_UNARY("__str__", "Return str(self)."),
    KESTRUM_BINARY("__lt__", "Return self<value."),
    KESTRUM_BINARY("__le__", "Return self<=value."),
    KESTRUM_BINARY("__eq__", "Return self==value."),
    KESTRUM_BINARY("__ne__", "Return self!=value."),
    KESTRUM_BINARY("__gt__", "Return self>value."),
    KESTRUM_BINARY("__ge__", "Return self>=value."),
    KESTRUM_UNARY("__bool__", "True if self else False"),
    // The old name of __bool__, kept for callers that still use it.
    KESTRUM_UNARY("__nonzero__", "True if self else False"),
    KESTRUM_BINARY("__add__", "Return self+value."),
    KESTRUM_BINARY("__radd__", "Return value+self."),
    KESTRUM_BINARY("__sub__", "Return self-value."),
    KESTRUM_BINARY("__rsub__", "Return value-self."),
    KESTRUM_BINARY("__mul__", "Return self*value."),
    KESTRUM_BINARY("__rmul__", "Return value*self."),
    KESTRUM_BINARY("__truediv__", "Return self/value."),
    KESTRUM_BINARY("__floordiv__", "Return self//value."),
    KESTRUM_BINARY("__mod__", "Return self%value."),
    KESTRUM_BINARY("__divmod__", "Return divmod(self, value)."),
    KESTRUM_UNARY("__neg__", "-self"),
    KESTRUM_UNARY("__pos__", "+self"),
    KESTRUM_UNARY("__abs__", "abs(self)"),
    KESTRUM_UNARY("__int__", "int(self)"),
    KESTRUM_UNARY("__float__", "float(self)"),
    KESTRUM_UNARY("__len__", "Return len(self)."),
    KESTRUM_UNARY("__iter__", "Implement iter(self)."),
    KESTRUM_UNARY("__enter__", "Return self."),
    KESTRUM_UNARY("__reduce__", "Helper for pickle."),
    {"__exit__",
     "__exit__(self, exc_type, exc_val, exc_tb)\n--\n\n"
     "Confirm the pending downloads: as processed when the block ended without\n"
     "an exception, as not processed otherwise."},
};

#undef KESTRUM_UNARY
#undef KESTRUM_BINARY

}  // namespace

const char* slot_doc(std::string_view name) {
  // A linear scan of the 30 entries in which the first match wins, so a duplicate name further
  // down would never be returned.
  for (const Slot& s : kSlots)
    if (s.name == name) return s.doc;
  throw std::logic_error("no docstring for special method " + std::string(name));
}

}  // namespace kestrum::py_api
