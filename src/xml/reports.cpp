#include "xml/reports.hpp"

#include <libxml/globals.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "core/log.hpp"
#include "core/utf8.hpp"

namespace kestrum::xml {

namespace {

// Enough to tell what went wrong; a hostile document can make libxml2
// report once per character.
constexpr size_t kKept = 4;

void structured(void* self, xmlErrorPtr error) {
  if (error && error->message) static_cast<Reports*>(self)->add(error->message);
}

void generic(void* self, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  static_cast<Reports*>(self)->add(text);
}

}  // namespace

Reports::Reports()
    : generic_(xmlGenericError),
      generic_context_(xmlGenericErrorContext),
      structured_(xmlStructuredError),
      structured_context_(xmlStructuredErrorContext) {
  xmlSetGenericErrorFunc(this, generic);
  xmlSetStructuredErrorFunc(this, structured);
}

Reports::~Reports() {
  xmlSetStructuredErrorFunc(structured_context_, structured_);
  xmlSetGenericErrorFunc(generic_context_, generic_);
  try {
    for (const std::string& text : caught_) log::warning("kestrum", "XML: %s", {text});
  } catch (...) {  // a report is never worth an error of its own
  }
}

void Reports::add(std::string text) {
  // Texts may quote the input: bytes that are not UTF-8 become '?' so that
  // the log record can always be made.
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8_sequence_length(text, i);
    if (n == 0) text[i++] = '?';
    i += n;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || caught_.size() >= kKept) return;
  if (std::find(caught_.begin(), caught_.end(), text) == caught_.end()) caught_.push_back(std::move(text));
}

}  // namespace kestrum::xml
