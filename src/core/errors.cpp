/*
 * Defines the error kinds' constructors and out-of-line destructors, and builds the messages of
 * the Unicode, HTTP and JSON errors from their fields, worded as Python's own exceptions word
 * them. Helpers in the anonymous namespace turn a failing position into a code point, an escape or
 * a byte in hex, and into single-position or range wording. throw_errno and throw_error_code turn
 * errno values and standard error codes into OSError.
 */
#include "core/errors.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/pyjson.hpp"

namespace kestrum {

// with_nul_ holds a copy only when the message contains a NUL; empty, it makes message() fall back
// to what().
Error::Error(const std::string& message)
    : std::runtime_error(message), with_nul_(message.find('\0') == std::string::npos ? std::string() : message) {}
Error::~Error() = default;
ValueError::~ValueError() = default;
TypeError::~TypeError() = default;
RuntimeError::~RuntimeError() = default;
KeyError::~KeyError() = default;
NotImplementedError::~NotImplementedError() = default;
AttributeError::~AttributeError() = default;
IndexError::~IndexError() = default;
ZeroDivisionError::~ZeroDivisionError() = default;
UnicodeError::~UnicodeError() = default;
XMLSyntaxError::~XMLSyntaxError() = default;
BinasciiError::~BinasciiError() = default;
LookupError::~LookupError() = default;

namespace {

// The code point at code-point position `index` of UTF-8 text (0 past the end).
char32_t code_point_at(std::string_view text, size_t index) {
  // Positions count code points, not bytes; an index past the last code point gives 0.
  size_t i = 0;
  for (size_t n = 0; i < text.size(); ++n) {
    char32_t c = next_utf8_code_point(text, i);
    if (n == index) return c;
  }
  return 0;
}

// Python's "\xe4", "\u20ac" or "\U0001f600" escape of a code point.
std::string escape(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, c < 0x100 ? "\\x%02x" : c < 0x10000 ? "\\u%04x" : "\\U%08x", unsigned(c));
  return buf;
}

std::string byte_hex(unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", unsigned(b));
  return buf;
}

// The message Python gives a one-position fault, else a range.
std::string where(const char* thing, const std::string& item, size_t start, size_t end) {
  // end is exclusive: start 3, end 4 gives "character '\xe4' in position 3", while start 3, end 6
  // gives "characters in position 3-5".
  if (end == start + 1) return std::string(thing) + " " + item + " in position " + std::to_string(start);
  return std::string(thing) + "s in position " + std::to_string(start) + "-" + std::to_string(end - 1);
}

}  // namespace

UnicodeEncodeError::UnicodeEncodeError(std::string encoding, std::string text, size_t start, size_t end,
                                       std::string reason)
    : UnicodeError("'" + encoding + "' codec can't encode " +
                   where("character", "'" + escape(code_point_at(text, start)) + "'", start, end) + ": " + reason),
      encoding_(std::move(encoding)),
      text_(std::move(text)),
      start_(start),
      end_(end),
      reason_(std::move(reason)) {}
UnicodeEncodeError::~UnicodeEncodeError() = default;

// A start past the end of the bytes leaves the byte item empty, so building the message never
// reads out of range.
UnicodeDecodeError::UnicodeDecodeError(std::string encoding, std::string bytes, size_t start, size_t end,
                                       std::string reason)
    : UnicodeError(
          "'" + encoding + "' codec can't decode " +
          where("byte", start < bytes.size() ? byte_hex(static_cast<unsigned char>(bytes[start])) : "", start, end) +
          ": " + reason),
      encoding_(std::move(encoding)),
      bytes_(std::move(bytes)),
      start_(start),
      end_(end),
      reason_(std::move(reason)) {}
UnicodeDecodeError::~UnicodeDecodeError() = default;

URLError::~URLError() = default;

HTTPError::HTTPError(std::string url, long code, std::string msg, std::string headers, std::string body)
    : URLError("HTTP Error " + std::to_string(code) + ": " + msg),
      url_(std::move(url)),
      code_(code),
      msg_(std::move(msg)),
      headers_(std::move(headers)),
      body_(std::move(body)) {}
HTTPError::~HTTPError() = default;

JSONDecodeError::JSONDecodeError(std::string msg, std::string doc, size_t pos, std::string where)
    : ValueError(msg + " (char " + std::to_string(pos) + ")"),
      msg_(std::move(msg)),
      doc_(std::move(doc)),
      pos_(pos),
      where_(std::move(where)) {}
JSONDecodeError::~JSONDecodeError() = default;

// The keyed copy keeps the document, position and where, but clears by_position_ so that Python
// shows msg alone.
JSONDecodeError::JSONDecodeError(const JSONDecodeError& e, std::string msg)
    : ValueError(msg), msg_(std::move(msg)), doc_(e.doc_), pos_(e.pos_), where_(e.where_), by_position_(false) {}

JSONDecodeError JSONDecodeError::by_keys() const {
  // With no keys known, the error is returned unchanged and keeps its position-based message.
  if (where_.empty()) return *this;
  return JSONDecodeError(*this, msg_ + " at " + where_);
}

OSError::OSError(int err, const std::string& message, const std::string& filename)
    : Error(message), err_(err), filename_(filename) {}
OSError::~OSError() = default;

TimeoutError::~TimeoutError() = default;

void throw_errno(const std::string& filename) {
  // errno is saved first, before strerror and the string building run.
  int err = errno;
  throw OSError(err, std::strerror(err), filename);
}

void throw_error_code(const std::error_code& ec, const std::string& filename) {
  // The standard library's codes of this platform are errno values.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    throw OSError(ec.value(), std::strerror(ec.value()), filename);
  // Codes of other categories carry no errno value, so err is 0 and the message is the category's
  // own text.
  throw OSError(0, ec.message(), filename);
}

}  // namespace kestrum
