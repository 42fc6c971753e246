// ISO 7064 MOD 97-10 over ASCII text, computed digit by digit so that IBANs
// of any length need no big-number arithmetic.
#pragma once
#include <string_view>

namespace kestrum::iban {

// Reads digits as they are and letters A to Z (either case) as 10 to 35;
// every other character is dropped.
class Mod97 {
 public:
  void feed(char c) {
    if (c >= '0' && c <= '9') {
      r_ = (r_ * 10 + (c - '0')) % 97;
    } else if (c >= 'A' && c <= 'Z') {
      r_ = (r_ * 100 + (c - 'A' + 10)) % 97;
    } else if (c >= 'a' && c <= 'z') {
      r_ = (r_ * 100 + (c - 'a' + 10)) % 97;
    } else {
      return;
    }
    any_ = true;
  }
  void feed(std::string_view text) {
    for (char c : text) feed(c);
  }
  // The remainder, or -1 when nothing was read.
  int remainder() const { return any_ ? r_ : -1; }

 private:
  int r_ = 0;
  bool any_ = false;
};

// True when the IBAN's check digits are right: the text from its 5th
// character followed by its first four characters leaves the remainder 1.
inline bool iban_mod97_ok(std::string_view iban) {
  if (iban.size() < 4) return false;
  Mod97 m;
  m.feed(iban.substr(4));
  m.feed(iban.substr(0, 4));
  return m.remainder() == 1;
}

}  // namespace kestrum::iban
