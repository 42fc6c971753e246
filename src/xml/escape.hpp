// Internal: the escapes of written XML, shared by render() and the streaming
// Writer so that both give the same bytes.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum::xml {

namespace detail {
// 0: copied as is; 1: escaped; 2: a control character XML cannot carry.
template <bool Attribute>
inline constexpr std::array<uint8_t, 256> kEscapeClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[size_t(c)] = 2;
  t['\r'] = 1;
  t['\n'] = Attribute ? 1 : 0;
  t['\t'] = Attribute ? 1 : 0;
  t['<'] = t['>'] = t['&'] = 1;
  if (Attribute) t['"'] = 1;
  return t;
}();
}  // namespace detail

// Appends `s` with libxml2's output escapes: <, >, & and CR in text;
// attribute values also escape '"', LF and TAB. Returns false when `s` holds
// NUL or another control character XML 1.0 cannot carry (copied unchanged).
template <bool Attribute>
inline bool append_escaped(std::string& out, std::string_view s) {
  bool ok = true;
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    const uint8_t k = detail::kEscapeClass<Attribute>[static_cast<unsigned char>(*p)];
    if (k == 0) continue;
    if (k == 2) {
      ok = false;
      continue;
    }
    out.append(run, size_t(p - run));
    switch (*p) {
      case '<': out.append("&lt;", 4); break;
      case '>': out.append("&gt;", 4); break;
      case '&': out.append("&amp;", 5); break;
      case '\r': out.append("&#13;", 5); break;
      case '"': out.append("&quot;", 6); break;
      case '\n': out.append("&#10;", 5); break;
      default: out.append("&#9;", 4); break;  // '\t'
    }
    run = p + 1;
  }
  out.append(run, size_t(end - run));
  return ok;
}

// Appends the declaration ` xmlns="href"` (empty `prefix`: the default) or
// ` xmlns:prefix="href"`, quoted as libxml2 does: double quotes unless the
// URI holds one. The reserved "xml" prefix is never declared.
inline void append_ns_decl(std::string& out, std::string_view prefix, std::string_view href) {
  if (prefix == "xml") return;
  if (prefix.empty()) {
    out += " xmlns";
  } else {
    out += " xmlns:";
    out += prefix;
  }
  const bool single = href.find('"') != std::string_view::npos && href.find('\'') == std::string_view::npos;
  out += single ? "='" : "=\"";
  out += href;
  out += single ? '\'' : '"';
}

}  // namespace kestrum::xml
