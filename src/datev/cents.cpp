/*
 * Keeps an exact signed total in an OpenSSL BIGNUM held through BigNum; a null result from BN_new
 * or BN_dup, or a zero return from an OpenSSL call, becomes std::bad_alloc. Copies duplicate the
 * number rather than share it. add parses the decimal digits into a separate term, sets its sign,
 * then sums.
 */
#include "datev/cents.hpp"

#include <openssl/bn.h>

#include <new>

namespace kestrum::datev {

namespace {

BIGNUM* checked(BIGNUM* bn) {
  if (bn == nullptr) throw std::bad_alloc();
  return bn;
}

}  // namespace

Cents::Cents() : value_(checked(BN_new())) {}

Cents::Cents(const Cents& other) : value_(checked(BN_dup(other.value_.get()))) {}

Cents& Cents::operator=(const Cents& other) {
  if (this != &other) value_.reset(checked(BN_dup(other.value_.get())));
  return *this;
}

Cents::~Cents() = default;

void Cents::add(std::string_view digits, bool negative) {
  std::string text(digits);
  BIGNUM* raw = nullptr;
  if (BN_dec2bn(&raw, text.c_str()) == 0) throw std::bad_alloc();
  BigNum term(raw);
  BN_set_negative(term.get(), negative ? 1 : 0);
  if (BN_add(value_.get(), value_.get(), term.get()) == 0) throw std::bad_alloc();
}

bool Cents::negative() const { return BN_is_negative(value_.get()) != 0; }

std::string Cents::digits() const {
  OpenSSLMemory<> text(BN_bn2dec(value_.get()));
  if (!text) throw std::bad_alloc();
  // BN_bn2dec puts a leading '-' on a negative value; skipping it yields the absolute digits,
  // while negative() reports the sign.
  return text.get()[0] == '-' ? text.get() + 1 : text.get();
}

}  // namespace kestrum::datev
