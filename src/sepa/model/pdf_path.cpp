#include "sepa/model/pdf_path.hpp"

#include <cstdio>
#include <vector>

#include "core/codecs.hpp"
#include "core/pytext.hpp"

namespace kestrum::sepa {

namespace {

// The reference is encoded as ASCII: the first other character fails (all
// bytes before it are ASCII, so its byte offset is its position).
void check_ascii(const std::string& ref) {
  for (std::size_t i = 0; i < ref.size(); ++i)
    if (static_cast<unsigned char>(ref[i]) >= 0x80)
      throw UnicodeEncodeError("ascii", ref, i, i + 1, "ordinal not in range(128)");
}

std::string join(const std::string& base, const std::string& part) {
  if (base.empty()) return part;
  return base.back() == '/' ? base + part : base + "/" + part;
}

}  // namespace

std::string get_pdf_path(std::string_view mref, const std::string& base) {
  std::string ref = pytext::upper(mref);
  check_ascii(ref);
  // The reference becomes a file name: path syntax would leave the store.
  if (ref.find('/') != std::string::npos || ref.find('\0') != std::string::npos)
    throw ValueError("invalid mandate reference");

  BigNum n = bytes_to_long(ref);
  BN_div_word(n.get(), 0xFFF);
  std::vector<unsigned> digits;  // base 255, least significant first
  while (!BN_is_zero(n.get())) digits.push_back(static_cast<unsigned>(BN_div_word(n.get(), 255)));

  std::string path = base;
  for (auto d = digits.rbegin(); d != digits.rend(); ++d) {
    char dir[3];
    std::snprintf(dir, sizeof dir, "%02x", *d);
    path = join(path, dir);
  }
  return join(path, ref + ".pdf");
}

}  // namespace kestrum::sepa
