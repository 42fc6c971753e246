#include "sepa/mandates/counter.hpp"

#include <openssl/bn.h>

#include <new>

#include "core/codecs.hpp"
#include "core/lockfile.hpp"
#include "core/pyjson.hpp"
#include "core/pytext.hpp"
#include "core/read_file.hpp"
#include "sepa/mandates/files.hpp"

namespace kestrum::sepa::counter {

std::string initial_content(std::string_view creditor_id) { return std::string(creditor_id) + "\nM\n000000\n"; }

std::vector<std::string> lines(std::string_view content) {
  check_utf8(content);  // the file is read as UTF-8 text
  std::vector<std::string> out;
  for (std::string_view line : pytext::splitlines(pytext::strip(content))) out.emplace_back(line);
  return out;
}

const std::string& line(const std::vector<std::string>& lines, std::size_t index) {
  if (index >= lines.size()) throw IndexError("list index out of range");
  return lines[index];
}

std::string increment(std::string_view counter) {
  BigNum n = detail::parse_int(counter, 10);
  if (BN_add_word(n.get(), 1) == 0) throw std::bad_alloc();
  bool negative = BN_is_negative(n.get());
  BN_set_negative(n.get(), 0);
  OpenSSLMemory<> dec(BN_bn2dec(n.get()));
  if (!dec) throw std::bad_alloc();
  std::string digits(dec.get());
  // "%0*d": the sign counts towards the width, the zeros go after it.
  std::size_t width = pytext::char_count(counter);
  std::size_t used = digits.size() + (negative ? 1 : 0);
  if (used < width) digits.insert(0, width - used, '0');
  return negative ? "-" + digits : digits;
}

std::string next_reference(const std::string& cfg_file) {
  LockFile lock(cfg_file);
  lock.lock();
  std::vector<std::string> ls = lines(read_file(cfg_file));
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
