#include "xml/start_tags.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/ascii.hpp"
#include "core/handle.hpp"
#include "core/libc_locked.hpp"
#include "core/slices.hpp"

namespace kestrum::xml {

namespace {

constexpr size_t npos = std::string_view::npos;

bool name_start(unsigned char c) {
  unsigned char lower = c | 0x20;
  return (lower >= 'a' && lower <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

// Offset of the first start tag with too many attributes, in text that
// writes ASCII as ASCII (UTF-8, ISO-8859-n, ...), or npos.
//
// Only a '<' followed by a name opens a tag, so text, comments, CDATA
// sections, processing instructions and declarations never count, whatever
// '=', '>' or quotes they hold; in a tag, '=' inside a quoted value does not
// count and '>' there does not end it. A quoted value ends at its quote or
// at a '<', which no value may hold: libxml2 gives up the tag there and
// reads on, and so does the scan. Nothing in which libxml2 might still find
// a tag is skipped (after a broken comment it reads on as text), so a
// tag-like text inside a comment is counted as well.
// The bytes that matter inside a tag.
struct TagBytes {
  bool special[256] = {};
  constexpr TagBytes() {
    for (unsigned char c : {'>', '<', '=', '"', '\''}) special[c] = true;
  }
};
constexpr TagBytes kTagBytes;

size_t crowded_tag(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  size_t crowded = npos;
  // In slices of the text; a tag that begins in one is read to its end.
  sliced([&] {
    const char* const stop = p + std::min(kSliceSize, size_t(end - p));
    while (p < stop) {
      p = static_cast<const char*>(std::memchr(p, '<', size_t(stop - p)));
      if (p == nullptr) {
        p = stop;
        break;
      }
      const char* tag = p++;
      if (p == end || !name_start(static_cast<unsigned char>(*p))) continue;
      size_t n = 0;
      for (;;) {
        while (p < end && !kTagBytes.special[static_cast<unsigned char>(*p)]) ++p;
        if (p == end) break;
        const char c = *p;
        if (c == '>' || c == '<') break;
        ++p;
        if (c == '=') {
          if (++n > kMaxAttributes) {
            crowded = size_t(tag - s.data());
            return true;
          }
        } else {  // a quoted value
          while (p < end && *p != c && *p != '<') ++p;
          if (p < end && *p == c) ++p;
        }
      }
    }
    return p >= end;
  });
  return crowded;
}

[[noreturn]] void refuse(size_t line) {
  throw XMLSyntaxError("XML start tag with more than " + std::to_string(kMaxAttributes) + " attributes, line " +
                       std::to_string(line));
}

void scan(std::string_view s, size_t first_line) {
  size_t at = crowded_tag(s);
  if (at == npos) return;
  size_t line = first_line;
  for (const char* p = s.data(); (p = static_cast<const char*>(std::memchr(p, '\n', size_t(s.data() + at - p)))); ++p)
    ++line;
  refuse(line);
}

// How libxml2 reads the first bytes before it has seen a declaration.
enum class Unit { byte, utf16le, utf16be, ucs4le, ucs4be, ebcdic, unknown };

Unit detect(std::string_view b, size_t& bom) {
  bom = 0;
  auto starts = [&](std::string_view with) { return b.substr(0, with.size()) == with; };
  using namespace std::literals;
  if (starts("\0\0\0<"sv)) return Unit::ucs4be;
  if (starts("<\0\0\0"sv)) return Unit::ucs4le;
  if (starts("\0\0<\0"sv) || starts("\0<\0\0"sv)) return Unit::unknown;  // orders libxml2 cannot read
  if (starts("\x4c\x6f\xa7\x94"sv)) return Unit::ebcdic;
  if (starts("<\0?\0"sv)) return Unit::utf16le;
  if (starts("\0<\0?"sv)) return Unit::utf16be;
  if (starts("\xef\xbb\xbf"sv)) return bom = 3, Unit::byte;
  if (starts("\xfe\xff"sv)) return bom = 2, Unit::utf16be;
  if (starts("\xff\xfe"sv)) return bom = 2, Unit::utf16le;
  return Unit::byte;
}

size_t width(Unit u) {
  switch (u) {
    case Unit::utf16le:
    case Unit::utf16be: return 2;
    case Unit::ucs4le:
    case Unit::ucs4be: return 4;
    default: return 1;
  }
}

// The ASCII characters of an EBCDIC declaration (code page 037; the others
// place these alike); anything else reads as 0x80.
char from_ebcdic(unsigned char c) {
  static const char* const table = [] {
    static char t[256];
    std::memset(t, '\x80', sizeof t);
    const char* rows[][2] = {
        {"\x40\x4b\x4c\x60\x61\x6d\x6e\x6f\x7a\x7d\x7e\x7f\x25\x15\x0d\x05", " .<-/_>?:'=\"\n\n\r\t"},
        {"\x81\x82\x83\x84\x85\x86\x87\x88\x89", "abcdefghi"},
        {"\x91\x92\x93\x94\x95\x96\x97\x98\x99", "jklmnopqr"},
        {"\xa2\xa3\xa4\xa5\xa6\xa7\xa8\xa9", "stuvwxyz"},
        {"\xc1\xc2\xc3\xc4\xc5\xc6\xc7\xc8\xc9", "ABCDEFGHI"},
        {"\xd1\xd2\xd3\xd4\xd5\xd6\xd7\xd8\xd9", "JKLMNOPQR"},
        {"\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9", "STUVWXYZ"},
        {"\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9", "0123456789"}};
    for (auto& row : rows)
      for (size_t i = 0; row[0][i]; ++i) t[static_cast<unsigned char>(row[0][i])] = row[1][i];
    return t;
  }();
  return table[c];
}

// The first units of the input as ASCII (anything else as 0x80): enough
// to read the declaration.
std::string ascii_head(std::string_view b, Unit u) {
  const size_t w = width(u);
  std::string out;
  for (size_t i = 0; i + w <= b.size() && out.size() < 512; i += w) {
    unsigned v = 0;
    for (size_t k = 0; k < w; ++k) {
      const size_t at = (u == Unit::utf16le || u == Unit::ucs4le) ? i + w - 1 - k : i + k;
      v = v << 8 | static_cast<unsigned char>(b[at]);
    }
    out += u == Unit::ebcdic ? from_ebcdic(static_cast<unsigned char>(v)) : v < 0x80 ? char(v) : '\x80';
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Declaration {
  size_t end = 0;        // units up to and including "?>"; 0 without a declaration
  std::string encoding;  // lowercased, empty when not declared
};

Declaration read_declaration(std::string_view h) {
  Declaration d;
  if (h.size() < 6 || h.substr(0, 5) != "<?xml" || !is_space(h[5])) return d;
  const size_t close = h.find("?>");
  if (close == npos) return d;
  d.end = close + 2;
  const std::string_view in = h.substr(0, close);
  size_t i = in.find("encoding");
  if (i == npos) return d;
  i += 8;
  while (i < in.size() && is_space(in[i])) ++i;
  if (i >= in.size() || in[i] != '=') return d;
  ++i;
  while (i < in.size() && is_space(in[i])) ++i;
  if (i >= in.size() || (in[i] != '"' && in[i] != '\'')) return d;
  const size_t stop = in.find(in[i], i + 1);
  if (stop == npos) return d;
  d.encoding += ascii_lower(in.substr(i + 1, stop - i - 1));
  return d;
}

bool starts_with(std::string_view s, std::string_view with) { return s.substr(0, with.size()) == with; }

// Encodings that write ASCII as ASCII and no ASCII byte inside another
// character: their bytes are scanned as they are.
bool ascii_compatible(std::string_view e) {
  for (std::string_view same : {"utf-8", "utf8", "ascii", "us-ascii", "latin1", "latin-1", "l1"})
    if (e == same) return true;
  for (std::string_view family : {"iso-8859-", "iso8859-", "iso_8859-", "windows-125", "cp125"})
    if (starts_with(e, family)) return true;
  return false;
}

// The encoding libxml2 reads the input after the declaration in; empty for
// bytes that are scanned as they are.
std::string reading_encoding(Unit u, const std::string& declared) {
  const bool utf8 = declared.empty() || declared == "utf-8" || declared == "utf8";
  switch (u) {
    case Unit::byte:
      // a UTF-16 label on a document read as bytes is an error libxml2 reads past
      if (utf8 || declared == "utf-16" || declared == "utf16" || ascii_compatible(declared)) return {};
      return declared;
    case Unit::utf16le:
    case Unit::utf16be:
      if (utf8 || declared == "utf-16" || declared == "utf16") return u == Unit::utf16le ? "UTF-16LE" : "UTF-16BE";
      return ascii_compatible(declared) ? std::string() : declared;
    case Unit::ucs4le:
    case Unit::ucs4be:
      if (utf8) return u == Unit::ucs4le ? "UCS-4LE" : "UCS-4BE";
      return ascii_compatible(declared) ? std::string() : declared;
    default: return declared;
  }
}

// The input as UTF-8, as far as it converts: libxml2 stops reading where
// its conversion fails. Null when the encoding is unknown (libxml2 then
// refuses the document before its first element).
bool to_utf8(std::string_view in, const std::string& encoding, std::string& out) {
  iconv_t raw = libc::iconv_open("UTF-8", encoding.c_str());
  if (raw == iconv_t(-1)) return false;
  Handle<libc::iconv_close> cd(raw);
  out.assign(in.size() * 2 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  size_t done = 0;
  while (left > 0) {
    char* dst = out.data() + done;
    size_t room = out.size() - done;
    const size_t r = iconv(raw, &src, &left, &dst, &room);
    done = out.size() - room;
    if (r != size_t(-1)) break;
    if (errno != E2BIG) break;
    out.resize(out.size() * 2);
  }
  out.resize(done);
  return true;
}

}  // namespace

void check_start_tags(std::string_view bytes) {
  size_t bom = 0;
  const Unit unit = detect(bytes, bom);
  if (unit == Unit::unknown) return;
  const std::string head = ascii_head(bytes.substr(bom), unit);
  const Declaration decl = read_declaration(head);
  if (unit == Unit::ebcdic && decl.encoding.empty()) return;  // unreadable to libxml2 as well
  size_t first_line = 1;
  for (size_t i = 0; i < decl.end; ++i) first_line += head[i] == '\n';
  const std::string_view rest = bytes.substr(std::min(bytes.size(), bom + decl.end * width(unit)));
  const std::string encoding = reading_encoding(unit, decl.encoding);
  if (encoding.empty()) return scan(rest, first_line);
  std::string utf8;
  if (to_utf8(rest, encoding, utf8)) scan(utf8, first_line);
}

}  // namespace kestrum::xml
