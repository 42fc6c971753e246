#include "core/pyjson.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/pytext.hpp"
#include "core/utf8.hpp"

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

// Where the n-th number (from 1) of a JSON text begins, the text being valid
// JSON up to that number.
size_t nth_number(std::string_view text, size_t n) {
  bool in_number = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      in_number = false;
      while (++i < text.size() && text[i] != '"')
        if (text[i] == '\\') ++i;
    } else if (c == '-' || (c >= '0' && c <= '9') ||
               (in_number && (c == '+' || c == '.' || c == 'e' || c == 'E'))) {
      if (!in_number && --n == 0) return i;
      in_number = true;
    } else {
      in_number = false;
    }
  }
  return text.size();
}

// nlohmann's tree builder, with the numbers counted so that a refused one
// can be found in the text (the reader tells a handler no positions), and
// the keys and indexes that lead to the value being read.
class ExactReader : public nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json> {
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>;

 public:
  ExactReader(nlohmann::ordered_json& root, std::string_view text) : Base(root), text_(text) {}

  bool null() {
    next_value();
    return Base::null();
  }
  bool boolean(bool value) {
    next_value();
    return Base::boolean(value);
  }
  bool string(string_t& value) {
    next_value();
    return Base::string(value);
  }
  bool binary(binary_t& value) {
    next_value();
    return Base::binary(value);
  }
  bool number_integer(number_integer_t value) {
    next_value();
    ++numbers_;
    return Base::number_integer(value);
  }
  bool number_unsigned(number_unsigned_t value) {
    next_value();
    ++numbers_;
    return Base::number_unsigned(value);
  }
  bool number_float(number_float_t value, const string_t& written) {
    next_value();
    ++numbers_;
    // An integer too long for 64 bits comes as a rounded double.
    if (written.find_first_of(".eE") == string_t::npos) out_of_range();
    return Base::number_float(value, written);
  }
  bool start_object(std::size_t size) {
    next_value();
    levels_.push_back({});
    return Base::start_object(size);
  }
  bool key(string_t& name) {
    levels_.back().key = name;
    return Base::key(name);
  }
  bool end_object() {
    levels_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t size) {
    next_value();
    levels_.push_back({true, {}, 0});
    return Base::start_array(size);
  }
  bool end_array() {
    levels_.pop_back();
    return Base::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    // 406: a number beyond a double's range, before it reaches a handler.
    if (e.id == 406) {
      next_value();
      ++numbers_;
      out_of_range();
    }
    // Where a value is due, the reader stops just past the first character
    // of a word it does not know.
    if (e.id == 101 && position > 0 &&
        std::string_view(e.what()).find("while parsing value") != std::string_view::npos) {
      next_value();
      non_finite_at(position - 1);
    }
    return Base::parse_error(position, token, e);
  }

 private:
  [[noreturn]] void out_of_range() const { out_of_range_at(nth_number(text_, numbers_)); }

  // Python's writer spells the floats that no JSON number stands for as
  // these words, and its reader takes them back: refused as a number that
  // Python reads as infinity is.
  void non_finite_at(size_t i) const {
    const std::string_view rest = text_.substr(i);
    const bool minus = i > 0 && text_[i - 1] == '-';
    if (rest.starts_with("Infinity")) out_of_range_at(minus ? i - 1 : i);
    if (rest.starts_with("NaN") && !minus) out_of_range_at(i);
  }

  [[noreturn]] void out_of_range_at(size_t start) const {
    throw JSONDecodeError("number out of range", std::string(text_), pytext::char_count(text_.substr(0, start)),
                          where());
  }

  // An object (the key last read) or an array (the items begun so far).
  struct Level {
    bool array = false;
    std::string key;
    size_t items = 0;
  };

  // A value begins: in an array, the next item.
  void next_value() {
    if (!levels_.empty() && levels_.back().array) ++levels_.back().items;
  }

  // The value being read as Python subscribes it: "['debtor']['amount']".
  std::string where() const {
    std::string path;
    for (const Level& level : levels_)
      path += "[" + (level.array ? std::to_string(level.items - 1) : pytext::repr(level.key)) + "]";
    return path;
  }

  std::string_view text_;
  size_t numbers_ = 0;
  std::vector<Level> levels_;
};

}  // namespace

char32_t next_utf8_code_point(std::string_view s, size_t& i) {
  const Utf8Sequence q = utf8_sequence(s, i);
  if (q.fault != Utf8Fault::kNone) throw UnicodeError("invalid UTF-8 text");
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  char32_t cp = q.length == 1 ? byte(0) : byte(0) & (0x7F >> q.length);  // the lead byte's bits
  for (size_t k = 1; k < q.length; ++k) cp = (cp << 6) | (byte(k) & 0x3F);
  i += q.length;
  return cp;
}

void check_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Utf8Sequence q = utf8_sequence(s, i);
    const char* reason = nullptr;
    switch (q.fault) {
      case Utf8Fault::kNone: i += q.length; continue;
      case Utf8Fault::kInvalidStart: reason = "invalid start byte"; break;
      case Utf8Fault::kInvalidContinuation: reason = "invalid continuation byte"; break;
      case Utf8Fault::kUnexpectedEnd: reason = "unexpected end of data"; break;
    }
    throw UnicodeDecodeError("utf-8", std::string(s), i, i + q.length, reason);
  }
}

JSONDecodeError json_decode_error(const nlohmann::json::parse_error& e, std::string_view text) {
  std::string msg = e.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
  std::size_t colon = msg.find(": ", msg.find("parse error"));
  if (colon != std::string::npos) msg = msg.substr(colon + 2);
  const std::size_t byte = e.byte == 0 ? 0 : std::min<std::size_t>(e.byte - 1, text.size());
  // Python counts characters, not bytes.
  return JSONDecodeError(msg, std::string(text), pytext::char_count(text.substr(0, byte)));
}

nlohmann::ordered_json parse_json(std::string_view text) {
  nlohmann::ordered_json value;
  ExactReader reader(value, text);
  try {
    nlohmann::ordered_json::sax_parse(text, &reader);
  } catch (const nlohmann::json::parse_error& e) { throw json_decode_error(e, text); }
  return value;
}

std::string py_json_dumps(const nlohmann::ordered_json& value, const PyJsonOptions& options) {
  std::string out;
  Dumper(options).value(out, value, 0);
  return out;
}

}  // namespace kestrum
