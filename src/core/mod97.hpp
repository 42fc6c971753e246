// ISO 7064 MOD 97-10, the check of IBANs, creditor identifiers and creditor
// references, computed digit by digit so that identifiers of any length need
// no big-number arithmetic.
//
//   Mod97 m;  m.feed("370400440532013000DE89");  m.remainder() == 1
#pragma once
#include <string_view>

namespace kestrum {

// Reads digits as they are and letters A to Z (either case) as 10 to 35;
// every other byte is dropped.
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

}  // namespace kestrum
