#include "sepa/model/text.hpp"

#include <openssl/evp.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <thread>

#include "core/ascii.hpp"
#include "core/pytext.hpp"

namespace kestrum::sepa {

const std::string_view SEPA_CHARS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz':?,-(+.)/ ";

namespace {

// The umlauts and the line feed as they stand before NFKD: umlauts keep
// their German spelling (NFKD would drop the dots). Nothing else is replaced.
const char16_t* replacement(char16_t c) {
  switch (c) {
    case u'\u00C4': return u"Ae";
    case u'\u00D6': return u"Oe";
    case u'\u00DC': return u"Ue";
    case u'\u00E4': return u"ae";
    case u'\u00F6': return u"oe";
    case u'\u00FC': return u"ue";
    case u'\u00DF': return u"ss";
    case u'\n': return u", ";
    default: return nullptr;
  }
}

constexpr std::array<bool, 128> kSepaAscii = [] {
  std::array<bool, 128> table{};
  for (char c : std::string_view("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz':?,-(+.)/ "))
    table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// str.isspace() of a byte below 0x80.
constexpr bool ascii_space(char c) { return pytext::is_space(static_cast<unsigned char>(c)); }

// encode_sepa of ASCII text: the same steps without the Unicode round trip
// (NFKD leaves ASCII as it is, and of the replacements only the line feed
// can occur).
std::string encode_ascii(std::string_view s, bool no_slashes) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  if (no_slashes) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  }
  // Written into a buffer sized for the worst case (every byte a line feed)
  // and cut to length once.
  std::string kept(2 * s.size(), '\0');
  char* out = kept.data();
  if (!no_slashes) {
    // Every byte is written; the output moves on only over a kept one.
    for (char c : s) {
      if (c == '\n') {
        *out++ = ',';
        *out++ = ' ';
        continue;
      }
      *out = c;
      out += kSepaAscii[static_cast<unsigned char>(c)];
    }
  } else {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '\n') {
        *out++ = ',';
        *out++ = ' ';
      } else if (kSepaAscii[static_cast<unsigned char>(c)]) {
        // A run of solidi becomes one when they are not allowed twice.
        if (!(c == '/' && i > 0 && s[i - 1] == '/')) *out++ = c;
      }
    }
  }
  const char* begin = kept.data();
  while (begin < out && *begin == ' ') ++begin;
  while (out > begin && out[-1] == ' ') --out;
  if (begin == out) return {};
  const std::size_t offset = static_cast<std::size_t>(begin - kept.data());
  kept.resize(static_cast<std::size_t>(out - kept.data()));
  if (offset > 0) kept.erase(0, offset);
  return kept;
}

// A byte below 0x80 as it stands in a uid name: upper-cased, and whether it
// is kept at all (white space is not).
struct UidByte {
  char upper;
  bool kept;
};

constexpr std::array<UidByte, 128> kUidAscii = [] {
  std::array<UidByte, 128> table{};
  for (int c = 0; c < 128; ++c) {
    const char ch = static_cast<char>(c);
    table[c] = {ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch, !ascii_space(ch)};
  }
  return table;
}();

// append_uid_name of text known to be ASCII.
void append_ascii_uid_name(std::string_view joined, std::string& name) {
  const std::size_t start = name.size();
  name.resize(start + joined.size());
  char* out = name.data() + start;
  for (char c : joined) {
    const UidByte& b = kUidAscii[static_cast<unsigned char>(c)];
    *out = b.upper;
    out += b.kept;
  }
  name.resize(static_cast<std::size_t>(out - name.data()));
}

// The name a uid is made of, appended to `name`: `joined` without white
// space, upper-cased.
void append_uid_name(std::string_view joined, std::string& name) {
  if (is_ascii(joined)) {
    append_ascii_uid_name(joined, name);
    return;
  }
  std::string compact;
  compact.reserve(joined.size());
  for (std::size_t i = 0; i < joined.size();) {
    const std::size_t start = i;
    if (!pytext::is_space(pytext::next_char(joined, i))) compact.append(joined.substr(start, i - start));
  }
  name += pytext::upper(compact);
}

// SHA-1, fetched once for the process on a thread of its own. The first
// fetch sets OpenSSL up, which leaves state on the thread that runs it (a
// daemon thread that the interpreter ends frees its state while OpenSSL's
// exit clean-up may be running); digests with the fetched implementation
// make none.
const EVP_MD* sha1() {
  static EVP_MD* const md = [] {
    EVP_MD* fetched = nullptr;
    std::thread([&fetched] { fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr); }).join();
    return fetched;
  }();
  return md;
}

}  // namespace

std::string encode_sepa(std::string_view s, bool no_slashes) {
  if (is_ascii(s)) return encode_ascii(s, no_slashes);
  s = pytext::strip(s);
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  int32_t begin = 0, end = text.length();
  if (no_slashes) {
    while (begin < end && text[begin] == u'/') ++begin;
    while (end > begin && text[end - 1] == u'/') --end;
  }
  // One pass that appends to a new text: a run of solidi becomes one when
  // they are not allowed twice, umlauts and line feeds are spelled out.
  std::u16string replaced;
  replaced.reserve(static_cast<std::size_t>(end - begin) * 2);
  const char16_t* units = text.getBuffer();
  for (int32_t i = begin; i < end; ++i) {
    const char16_t c = units[i];
    if (no_slashes && c == u'/' && i > begin && units[i - 1] == u'/') continue;
    if (const char16_t* to = replacement(c))
      replaced.append(to, 2);
    else
      replaced.push_back(c);
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) throw RuntimeError("unicode normalisation not available");
  const icu::UnicodeString aliased(false, replaced.data(), static_cast<int32_t>(replaced.size()));
  const icu::UnicodeString normal = nfkd->normalize(aliased, status);
  if (U_FAILURE(status)) throw RuntimeError("unicode normalisation failed");
  std::string kept;
  kept.reserve(static_cast<std::size_t>(normal.length()));
  const char16_t* normal_units = normal.getBuffer();
  for (int32_t i = 0; i < normal.length(); ++i) {
    const char16_t c = normal_units[i];
    if (c < 0x80 && kSepaAscii[c]) kept += static_cast<char>(c);
  }
  // Only the space of SEPA_CHARS is white space here.
  size_t b = kept.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return kept.substr(b, kept.find_last_not_of(' ') - b + 1);
}

std::string uid(const Uuid& ns, std::initializer_list<std::string_view> args) {
  // The namespace bytes, then the name: hashed in one piece from a buffer
  // kept for the thread.
  thread_local std::string buffer;
  buffer.assign(reinterpret_cast<const char*>(ns.data()), ns.size());
  bool ascii = true;
  for (std::string_view a : args) ascii = ascii && is_ascii(a);
  if (ascii) {
    for (std::string_view a : args) append_ascii_uid_name(a, buffer);
  } else {
    std::string joined;
    for (std::string_view a : args) joined += a;
    append_uid_name(joined, buffer);
  }

  // A context of its own for each digest (EVP_Digest makes and frees one).
  const EVP_MD* md = sha1();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!md || EVP_Digest(buffer.data(), buffer.size(), digest, &len, md, nullptr) != 1)
    throw RuntimeError("SHA-1 not available");
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);  // version 5
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char hex[] = "0123456789ABCDEF";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace kestrum::sepa
