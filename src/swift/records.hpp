// The records a statement is read into, fields in the order callers see
// them. Amounts are decimal texts ("-123.45"), exact as written; integers
// read from the text (counts, text keys) are canonical decimal texts, since
// Python's integers have no size limit. Texts are views into the pool the
// statements share (Statement::texts).
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/datetime.hpp"
#include "swift/text.hpp"

namespace kestrum::swift {

// Opening, closing and value-date balances (60F/60M, 62F/62M, 64, 65).
struct Balance {
  std::string amount;  // negative for a debit balance
  TextView currency;
  Date date;
};

// Number and sum of credit or debit bookings of an MT942 (90C, 90D).
struct Sum {
  std::string count;
  TextView currency;
  std::string amount;  // negative for 90D
};

// The original amount (OCMT) or the charges (CHGS) of a booking.
struct CurrencyAmount {
  TextView currency;
  std::string amount;
};

// Keys and values in insertion order; setting a key again keeps its place.
struct OrderedTexts {
  std::vector<std::pair<TextView, TextView>> items;
  void set(TextView key, TextView value);
  TextView* find(TextView key);
};

// One booking: a :61: line, its continuation lines and its :86: field.
struct Transaction {
  std::optional<TextView> description;
  Date valuta;
  std::optional<Date> date;
  std::string amount;
  bool reversal = false;
  TextView booking_key;
  std::optional<TextView> booking_text;
  TextView reference;
  TextView bank_reference;
  std::optional<TextView> gvcode;
  std::optional<TextView> primanota;
  std::optional<TextView> bankcode;
  std::optional<TextView> account;
  std::optional<TextView> iban;
  std::optional<CurrencyAmount> amount_original;
  std::optional<CurrencyAmount> charges;
  std::optional<std::string> textkey;
  std::vector<TextView> name;
  std::vector<TextView> purpose;
  OrderedTexts subfields;  // other numeric subfields of :86:, keyed by their id
  OrderedTexts sepa;       // SEPA keywords, "_RTCD" and "SQTP"
  // The raw :86: lines until the statement is closed.
  std::vector<TextView> collected;
};

struct Statement {
  std::shared_ptr<const TextPool> texts;  // holds the texts of the views below
  TextView order_reference;
  std::optional<TextView> reference;
  std::optional<TextView> bankcode;
  std::optional<TextView> account;
  std::optional<TextView> number;
  std::optional<Balance> balance_open;
  std::optional<Balance> balance_close;
  std::optional<Balance> balance_booked;
  std::optional<Balance> balance_noted;
  std::optional<Sum> sum_credits;
  std::optional<Sum> sum_debits;
  std::vector<Transaction> transactions;
};

}  // namespace kestrum::swift
