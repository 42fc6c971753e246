// An exact running total in cents, of any size.
#pragma once
#include <string>
#include <string_view>

#include "core/codecs.hpp"

namespace kestrum::datev {

class Cents {
 public:
  Cents();
  Cents(const Cents& other);
  Cents& operator=(const Cents& other);
  ~Cents();

  // Adds a signed whole number of cents given as decimal digits.
  void add(std::string_view digits, bool negative);
  bool negative() const;
  // The decimal digits of the absolute value.
  std::string digits() const;

 private:
  BigNum value_;
};

}  // namespace kestrum::datev
