/*
 * Builds the initialisation letter as text pages and renders them into one PDF. create_ini_letter
 * checks the path and the three user keys, picks the language and reads the clock once. It then
 * calls ini_letter_pages, which fixes the Letter helper's label indent from the widest of five
 * translated labels before building any page. Letter::page lays out a header, the labelled date,
 * time, recipient and ids, the key_block of one key and a closing text, and adds a signature row
 * to every page but the X page. The pages are joined into one text, with a line height taken from
 * the longest page.
 */
#include "ebics/keyring/letter.hpp"

#include <cstdlib>

#include "core/codecs.hpp"
#include "core/libc_locked.hpp"
#include "core/pytext.hpp"
#include "core/version.hpp"
#include "ebics/setup/setup.hpp"
#include "pdf/document.hpp"

namespace kestrum::ebics {

namespace {

// Label column and lines are measured in characters, not bytes: "Empfänger"
// is nine characters wide.
std::string pad(std::string_view text, size_t width) {
  std::string out(text);
  // A text already at or beyond width comes back unchanged; it is never cut.
  size_t chars = pytext::char_count(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// The underline has the character width of like, not its byte length, so a 20-character caption
// gets exactly 20 marks.
std::string repeat(char c, std::string_view like) { return std::string(pytext::char_count(like), c); }

std::string strftime_text(const char* format, const std::tm& now) {
  char buf[64];
  // strftime gives 0 when the result does not fit in 64 bytes, so a format that is too long yields
  // an empty string.
  size_t n = std::strftime(buf, sizeof buf, format, &now);
  return std::string(buf, n);
}

std::string hex_blocks(std::string_view hex) { return block_format(hex, 2, "  ", 64, "0"); }

// Joins with newlines and adds no trailing newline; an empty vector gives an empty string.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Holds references to now and user, so it must not outlive the caller's tm and User. indent is 0
// until ini_letter_pages widens it, and labelled pads to it.
struct Letter {
  std::string_view language;
  const std::tm& now;
  std::string_view bankname;
  const User& user;
  size_t indent = 0;

  std::string t(const char* key) const { return letter_text(language, key); }
  // The value starts at column indent: a 4-character label with indent 13 gets 9 spaces before its
  // value.
  std::string labelled(const char* key, std::string_view value) const {
    return pad(t(key), indent) + std::string(value);
  }

  std::string key_block(const EbicsKey& key) const {
    // The first character of the version, e.g. "A006" gives "A", selects the caption key such as
    // CAPTION_CERT_A or CAPTION_KEY_A.
    const std::string type = key.version().substr(0, 1);
    std::vector<std::string> lines;
    const std::vector<X509Ptr> chain = key.cert_chain();
    // When the key has a chain, only its first certificate is printed, as PEM with its fingerprint
    // under the HASH caption; exponent and modulus are then left out.
    if (!chain.empty()) {
      const X509Cert& cert = *chain.front();
      std::string caption = t(("CAPTION_CERT_" + type).c_str()) + " (" + key.version() + ")";
      lines = {caption, repeat('-', caption),     "", cert.pem(),
               "",      t("HASH") + " (SHA-256)", "", hex_blocks(cert.fingerprint())};
    } else {
      std::string caption = t(("CAPTION_KEY_" + type).c_str()) + " (" + key.version() + ")";
      auto bits = [&](const char* label, const std::string& hex) {
        // The bit count is four per hex digit, e.g. a 512-digit modulus shows 2048 bits.
        return t(label) + " (" + std::to_string(4 * hex.size()) + " " + t("BIT") + ")";
      };
      lines = {caption, repeat('-', caption),      "", bits("EXPONENT", key.exp().hex),
               "",      hex_blocks(key.exp().hex), "", bits("MODULUS", key.mod().hex),
               "",      hex_blocks(key.mod().hex), "", t("HASH") + " (SHA-256)",
               "",      hex_blocks(key.hash().hex)};
    }
    return join(lines);
  }

  std::string page(const EbicsKey& key) const {
    // "A" gives the INI page, "X" the first HIA page with a continuation note instead of a
    // confirmation, and any other type the second HIA page.
    const char type = key.version()[0];
    std::string header, text;
    if (type == 'A') {
      header = t("HEADER") + " (INI)";
      text = t("CONFIRM_INI");
    } else if (type == 'X') {
      header = t("HEADER") + " (HIA) - " + t("PAGE") + " 1/2";
      text = "\n\n" + t("CONTINUATION") + " 2 ...";
    } else {
      header = t("HEADER") + " (HIA) - " + t("PAGE") + " 2/2";
      text = t("CONFIRM_HIA");
    }
    std::vector<std::string> lines = {header,
                                      repeat('=', header),
                                      "",
                                      labelled("DATE", strftime_text(t("DATE_FORMAT").c_str(), now)),
                                      labelled("TIME", strftime_text(t("TIME_FORMAT").c_str(), now)),
                                      labelled("RECIPIENT", bankname),
                                      labelled("USER_ID", user.userid()),
                                      labelled("PARTNER_ID", user.partnerid()),
                                      "",
                                      "",
                                      key_block(key),
                                      "",
                                      "",
                                      text,
                                      "",
                                      ""};
    // The first HIA page continues on the next one, so only the other pages carry the signature
    // row: three 23-underscore rules two spaces apart, with each caption padded to 25 so it sits
    // under its rule.
    if (type != 'X') {
      const std::string rule(23, '_');
      lines.push_back("");
      lines.push_back(rule + "  " + rule + "  " + rule);
      lines.push_back(pad(t("CITY") + "/" + t("DATE"), 25) + pad(t("NAME") + "/" + t("COMPANY"), 25) +
                      pad(t("SIGNATURE"), 25));
      lines.push_back("");
    }
    return join(lines);
  }
};

// A single trailing newline adds no line: "a\nb" and "a\nb\n" both give 2, and an empty text gives
// 0.
size_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  size_t n = 1;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && i + 1 < text.size()) ++n;
  return n;
}

}  // namespace

// Stops at the first variable that is set and non-empty, even when its value is C or POSIX, in
// which case later variables are not consulted. E.g. "de_DE.UTF-8@euro" loses "@euro" and then
// ".UTF-8", giving "de_DE".
std::optional<std::string> default_locale_name() {
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"}) {
    const char* value = std::getenv(var);
    if (value == nullptr || *value == '\0') continue;
    std::string name(value);
    // LANGUAGE may list several names separated by colons; only the first is kept.
    if (std::string_view(var) == "LANGUAGE") name = name.substr(0, name.find(':'));
    name = name.substr(0, name.find('@'));
    name = name.substr(0, name.find('.'));
    if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
    return name;
  }
  return std::nullopt;
}

// An explicit lang wins, and an unknown one throws instead of falling back. Only ASCII capitals
// are lowered, so "DE" becomes "de". The locale's part before '_' is used only when
// letter_languages knows it, e.g. "fr_CA" gives "fr"; otherwise the result is "en".
std::string letter_language(std::string_view lang, const std::optional<std::string>& locale_name) {
  auto known = [](std::string_view code) {
    for (const char* l : letter_languages())
      if (code == l) return true;
    return false;
  };
  if (!lang.empty()) {
    std::string code(lang);
    for (char& c : code)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (known(code)) return code;
    std::string list;
    for (const char* l : letter_languages()) list += (list.empty() ? "" : ", ") + std::string(l);
    throw ValueError("language must be one of " + list);
  }
  if (locale_name) {
    std::string code = locale_name->substr(0, locale_name->find('_'));
    if (known(code)) return code;
  }
  return "en";
}

std::vector<std::string> ini_letter_pages(const KeySet& keys, const User& user, std::string_view bankname,
                                          std::string_view language, const std::tm& now) {
  Letter letter{language, now, bankname, user};
  // The indent is measured in the letter's language so that values line up in one column on every
  // page: with a widest label of 10 characters, values start at column 13.
  for (const char* label : {"DATE", "TIME", "RECIPIENT", "USER_ID", "PARTNER_ID"})
    letter.indent = std::max(letter.indent, pytext::char_count(letter.t(label)));
  letter.indent += 3;
  std::vector<std::string> pages;
  // This order sets the page order. keys.get is dereferenced, so all three types must be present,
  // as create_ini_letter ensures.
  for (const char* type : {"A", "X", "E"}) pages.push_back(letter.page(*keys.get(type)));
  return pages;
}

std::string create_ini_letter(const User& user, std::string_view bankname, std::string_view path, std::string_view lang,
                              const std::optional<std::string>& locale_name) {
  check_path(path);
  const KeySet keys = user.keys();
  // Requires exactly three keys, one each of A, X and E; the language and clock are only read
  // after this passes.
  if (keys.size() != 3 || !keys.get("A") || !keys.get("X") || !keys.get("E"))
    throw RuntimeError("not all keys available");
  const std::string language = letter_language(lang, locale_name);
  const std::time_t clock = std::time(nullptr);
  const std::tm now = libc::local_time(clock);  // read once: all three pages show the same moment
  const std::vector<std::string> pages = ini_letter_pages(keys, user, bankname, language, now);

  size_t max_lines = 0;
  for (const std::string& page : pages) max_lines = std::max(max_lines, line_count(page));
  // Spreads the longest page over 260 units: a page of 53 lines gives 260 / 52 = 5 per line, so
  // the tallest page fills the same height.
  const double line_height = 260.0 / static_cast<double>(max_lines - 1);

  pdf::Document doc;
  // Courier has one width for every character, which keeps the padded label columns and signature
  // captions aligned.
  doc.append_text(join(pages), "Courier", 10, "I", line_height);
  doc.set_title(letter_text(language, "HEADER"));
  doc.set_subject(std::string(letter_text(language, "PARTNER_ID")) + ": " + user.partnerid() + " / " +
                  letter_text(language, "USER_ID") + ": " + user.userid());
  doc.set_creator(std::string("PyKestrum ") + kVersion);
  // With a path, the PDF is written there and an empty string is returned; without one, the PDF
  // bytes are returned.
  if (!path.empty()) {
    doc.output(std::filesystem::path(std::string(path)));
    return {};
  }
  return doc.output();
}

}  // namespace kestrum::ebics
