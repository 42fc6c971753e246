// JSON text exactly as Python's json.dumps writes it: with its defaults ", "
// and ": " separators, keys in insertion order, ASCII only (every other
// character as a lower-case \uXXXX escape, surrogate pairs beyond U+FFFF),
// floats in Python's shortest repr, NaN/Infinity as Python writes them; the
// options `indent` and `sort_keys` as json.dumps takes them.
// Records that Python code once wrote and other tools compare byte for byte
// (the mandate info line of mandate PDFs) are serialised with this, since
// nlohmann's own dump() differs in separators and escapes.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace kestrum {

struct PyJsonOptions {
  // Spaces per level, each member and item on a line of its own, "," at
  // line ends (empty objects and arrays stay "{}" and "[]"); none: one line.
  std::optional<int> indent;
  // Members in code-point order of their names at every level.
  bool sort_keys = false;
};

// Throws UnicodeError for strings that are not valid UTF-8 and TypeError for
// binary values (which Python's writer cannot serialise either).
KESTRUM_API std::string py_json_dumps(const nlohmann::ordered_json& value, const PyJsonOptions& options = {});

// json.JSONDecodeError for a parse error of nlohmann's reader over `text`:
// the reader's words without its position prefix, the whole text and the
// position of the character it stopped at, from which Python's error works
// out line and column.
KESTRUM_API JSONDecodeError json_decode_error(const nlohmann::json::parse_error& e, std::string_view text);

// Reads JSON text as nlohmann's reader does, but refuses a number it could
// only hold changed (a later write would alter it): an integer beyond 64 bits
// (else rounded to a double) and a number beyond a double's range (which
// Python reads as infinity); and, as Python reads them as floats that are
// no number either, the words NaN, Infinity and -Infinity that Python's
// writer puts for those. JSONDecodeError for text that is no JSON, as
// json_decode_error reports it, and "number out of range" at the first
// character of such a number or word.
KESTRUM_API nlohmann::ordered_json parse_json(std::string_view text);

// Decodes the UTF-8 sequence at s[i] and advances i past it. Throws
// UnicodeError for malformed input, overlong forms and encoded surrogates,
// none of which a Python str can hold.
KESTRUM_API char32_t next_utf8_code_point(std::string_view s, size_t& i);

// Checks bytes as Python's strict UTF-8 decoder does: UnicodeDecodeError
// ("utf-8") with that decoder's positions and reasons at the first fault.
KESTRUM_API void check_utf8(std::string_view bytes);

}  // namespace kestrum
