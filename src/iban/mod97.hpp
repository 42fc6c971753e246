// ISO 7064 MOD 97-10 over ASCII text, computed digit by digit so that IBANs
// of any length need no big-number arithmetic.
#pragma once
#include <string_view>

namespace kestrum::iban {

// Remainder modulo 97 of the number read from the text: digits as they are,
// letters A to Z (either case) as 10 to 35, every other character dropped.
// -1 when nothing is left to read.
inline int mod97(std::string_view text) {
  int r = 0;
  bool any = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      r = (r * 10 + (c - '0')) % 97;
    } else {
      int v;
      if (c >= 'A' && c <= 'Z') v = c - 'A' + 10;
      else if (c >= 'a' && c <= 'z') v = c - 'a' + 10;
      else continue;
      r = (r * 100 + v) % 97;
    }
    any = true;
  }
  return any ? r : -1;
}

// True when the IBAN's check digits are right: the text from its 5th
// character, then its first four characters, leaves the remainder 1.
inline bool iban_mod97_ok(std::string_view iban) {
  if (iban.size() < 4) return false;
  int head = mod97(iban.substr(4));
  int r = head < 0 ? 0 : head;
  bool any = head >= 0;
  for (char c : iban.substr(0, 4)) {
    int one = mod97(std::string_view(&c, 1));
    if (one < 0) continue;
    r = (r * (one >= 10 ? 100 : 10) + one) % 97;
    any = true;
  }
  return any && r == 1;
}

}  // namespace kestrum::iban
