#include "sepa/mandates/counter.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "core/codecs.hpp"
#include "core/lockfile.hpp"
#include "core/pyjson.hpp"
#include "sepa/mandates/files.hpp"
#include "sepa/model/text.hpp"

namespace kestrum::sepa::counter {

namespace {

bool is_line_break(char32_t c) {
  switch (c) {
    case '\n':
    case '\r':
    case '\v':
    case '\f':
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029: return true;
    default: return false;
  }
}

struct CodePoint {
  char32_t c;
  std::size_t begin, end;
};

std::vector<CodePoint> decode(std::string_view text) {
  std::vector<CodePoint> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t begin = i;
    char32_t c = next_utf8_code_point(text, i);
    out.push_back({c, begin, i});
  }
  return out;
}

std::size_t char_count(std::string_view text) { return decode(text).size(); }

}  // namespace

std::string initial_content(std::string_view creditor_id) { return std::string(creditor_id) + "\nM\n000000\n"; }

std::vector<std::string> lines(std::string_view content) {
  check_utf8(content);  // the file is read as UTF-8 text
  std::vector<CodePoint> cps = decode(content);
  std::size_t first = 0, last = cps.size();
  while (first < last && is_space(cps[first].c)) ++first;
  while (last > first && is_space(cps[last - 1].c)) --last;
  std::vector<std::string> out;
  if (first == last) return out;
  std::size_t start = cps[first].begin;
  for (std::size_t i = first; i < last; ++i) {
    if (!is_line_break(cps[i].c)) continue;
    out.emplace_back(content.substr(start, cps[i].begin - start));
    if (cps[i].c == '\r' && i + 1 < last && cps[i + 1].c == '\n') ++i;
    start = cps[i].end;
  }
  out.emplace_back(content.substr(start, cps[last - 1].end - start));
  return out;
}

const std::string& line(const std::vector<std::string>& lines, std::size_t index) {
  if (index >= lines.size()) throw IndexError("list index out of range");
  return lines[index];
}

std::string increment(std::string_view counter) {
  BigNum n = detail::parse_int(counter, 10);
  BN_add_word(n.get(), 1);
  bool negative = BN_is_negative(n.get());
  BN_set_negative(n.get(), 0);
  char* dec = BN_bn2dec(n.get());
  std::string digits(dec);
  OPENSSL_free(dec);
  // "%0*d": the sign counts towards the width, the zeros go after it.
  std::size_t width = char_count(counter);
  std::size_t used = digits.size() + (negative ? 1 : 0);
  if (used < width) digits.insert(0, width - used, '0');
  return negative ? "-" + digits : digits;
}

std::string next_reference(const std::string& cfg_file) {
  LockFile lock(cfg_file);
  lock.lock();
  std::vector<std::string> ls = lines(store_files::read_file(cfg_file));
  std::string counter = increment(line(ls, 2));
  ls[2] = counter;
  std::string content;
  for (const std::string& l : ls) content += l + "\n";
  // A complete new file renamed over the old one (same path, so the lock
  // directory still guards it): a crash leaves the old or the new counter.
  store_files::replace_file(cfg_file, content);
  lock.unlock();
  return ls[1] + counter;
}

}  // namespace kestrum::sepa::counter
