// libxml2 reports what it does not like through error handlers kept per
// thread (a generic and a structured one), and prints to stderr unless they
// are set. Reports made with a parser context go to that context; the rest
// (encoding conversion, input, canonicalization) to the thread's handlers.
//
// A Reports object is held around every call into libxml2 that may report:
// it sets this thread's handlers for its lifetime (a handler set once would
// not cover the threads callers run us on) and restores the previous ones
// after. What it caught is logged at WARNING on the "kestrum" logger, each
// distinct text once, when it ends.
#pragma once
#include <libxml/xmlerror.h>

#include <string>
#include <vector>

#include "core/errors.hpp"

namespace kestrum::xml {

class KESTRUM_API Reports {
 public:
  Reports();
  ~Reports();
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;

  const std::vector<std::string>& caught() const { return caught_; }
  void add(std::string text);  // Internal (the handlers).

 private:
  xmlGenericErrorFunc generic_;
  void* generic_context_;
  xmlStructuredErrorFunc structured_;
  void* structured_context_;
  std::vector<std::string> caught_;
};

}  // namespace kestrum::xml
