#include "core/pyjson.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/pytext.hpp"

namespace kestrum {
namespace {

void append_u_escape(std::string& out, unsigned unit) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", unit);
  out += buf;
}

void append_string(std::string& out, const std::string& s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t cp = next_utf8_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        // Python escapes everything outside blank..tilde, DEL included.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0xFFFF)) {
          append_u_escape(out, cp);
        } else if (cp > 0xFFFF) {
          char32_t v = cp - 0x10000;
          append_u_escape(out, 0xD800 + (v >> 10));
          append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
          out += static_cast<char>(cp);
        }
    }
  }
  out += '"';
}

class Dumper {
 public:
  explicit Dumper(const PyJsonOptions& options) : options_(options) {}

  void value(std::string& out, const nlohmann::ordered_json& v, int level) {
    using T = nlohmann::ordered_json::value_t;
    switch (v.type()) {
      case T::null: out += "null"; break;
      case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
      case T::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
      case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
      case T::number_float: {
        double d = v.get<double>();
        // json.dumps writes Python's float repr, but spells the specials its own way.
        if (std::isnan(d))
          out += "NaN";
        else if (std::isinf(d))
          out += d > 0 ? "Infinity" : "-Infinity";
        else
          out += pytext::float_repr(d);
        break;
      }
      case T::string: append_string(out, v.get_ref<const std::string&>()); break;
      case T::array: {
        if (v.empty()) {
          out += "[]";
          break;
        }
        out += '[';
        for (size_t i = 0; i < v.size(); ++i) {
          separate(out, i, level + 1);
          value(out, v[i], level + 1);
        }
        close(out, level, ']');
        break;
      }
      case T::object: {
        if (v.empty()) {
          out += "{}";
          break;
        }
        std::vector<std::pair<const std::string*, const nlohmann::ordered_json*>> members;
        for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
        // UTF-8 byte order is code point order.
        if (options_.sort_keys)
          std::stable_sort(members.begin(), members.end(),
                           [](const auto& a, const auto& b) { return *a.first < *b.first; });
        out += '{';
        for (size_t i = 0; i < members.size(); ++i) {
          separate(out, i, level + 1);
          append_string(out, *members[i].first);
          out += ": ";
          value(out, *members[i].second, level + 1);
        }
        close(out, level, '}');
        break;
      }
      case T::binary: throw TypeError("Object of type bytes is not JSON serializable");
      case T::discarded: throw ValueError("discarded JSON value");
    }
  }

 private:
  // Before the i-th member or item of a container at `level`.
  void separate(std::string& out, size_t i, int level) const {
    if (!options_.indent) {
      if (i) out += ", ";
      return;
    }
    if (i) out += ',';
    newline(out, level);
  }
  void close(std::string& out, int level, char bracket) const {
    if (options_.indent) newline(out, level);
    out += bracket;
  }
  void newline(std::string& out, int level) const {
    out += '\n';
    out.append(static_cast<size_t>(std::max(*options_.indent, 0) * level), ' ');
  }

  const PyJsonOptions& options_;
};

}  // namespace

char32_t next_utf8_code_point(std::string_view s, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  int extra;
  char32_t cp;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07;
  } else {
    throw UnicodeError("invalid UTF-8 text");
  }
  if (i + extra >= s.size()) throw UnicodeError("invalid UTF-8 text");
  for (int k = 1; k <= extra; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) throw UnicodeError("invalid UTF-8 text");
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw UnicodeError("invalid UTF-8 text");
  i += extra + 1;
  return cp;
}

void check_utf8(std::string_view s) {
  auto fail = [&](size_t start, size_t end, const char* reason) {
    throw UnicodeDecodeError("utf-8", std::string(s), start, end, reason);
  };
  for (size_t i = 0; i < s.size();) {
    const unsigned char b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t extra = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the first continuation byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      extra = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      extra = 2;
      if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      extra = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
    } else {
      fail(i, i + 1, "invalid start byte");
    }
    for (size_t k = 1; k <= extra; ++k) {
      if (i + k >= s.size()) fail(i, s.size(), "unexpected end of data");
      const unsigned char b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) fail(i, i + k, "invalid continuation byte");
    }
    i += extra + 1;
  }
}

JSONDecodeError json_decode_error(const nlohmann::json::parse_error& e, std::string_view text) {
  std::string msg = e.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
  std::size_t colon = msg.find(": ", msg.find("parse error"));
  if (colon != std::string::npos) msg = msg.substr(colon + 2);
  const std::size_t byte = e.byte == 0 ? 0 : std::min<std::size_t>(e.byte - 1, text.size());
  // Python counts characters: continuation bytes of UTF-8 are not counted.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < byte; ++i) pos += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  return JSONDecodeError(msg, std::string(text), pos);
}

std::string py_json_dumps(const nlohmann::ordered_json& value, const PyJsonOptions& options) {
  std::string out;
  Dumper(options).value(out, value, 0);
  return out;
}

}  // namespace kestrum
