/*
 * Holds one table of accepted keywords for each record type. Each entry pairs a name with the
 * Accept bits that a caller checks values against, plus a short meaning. check_keywords compares
 * only the field names of a record with the table of its type; it never looks at the values'
 * kinds. Both tables contain "vatid".
 */
#include "datev/keywords.hpp"

#include <string>

#include "core/errors.hpp"

namespace kestrum::datev {

namespace {

// Booking keywords. The first four entries lack kNone, so date, amount and the two accounts cannot
// be given as none.
const std::vector<Keyword> kAccount = {
    {"date", kText | kDate | kDateTime, "booking date"},
    {"amount", kFloat, "posting amount"},
    {"creditaccount", kInteger, "credit (contra) account"},
    {"debitaccount", kInteger, "debit account"},
    {"accountingkey", kInteger | kNone, "DATEV accounting key (adjustment key and tax key)"},
    {"voucherfield1", kText | kInteger | kNone, "voucher field 1, usually the invoice number"},
    {"voucherfield2", kText | kInteger | kNone, "voucher field 2, due date or payment term id"},
    {"costcenter1", kInteger | kNone, "cost centre 1"},
    {"costcenter2", kInteger | kNone, "cost centre 2"},
    {"discount", kFloat | kNone, "discount for early payment"},
    {"postingtext", kText | kNone, "posting text"},
    {"vatid", kText | kNone, "VAT id"},
    {"eutaxrate", kFloat | kNone, "EU tax rate"},
    {"currency", kText | kNone, "currency"},
    {"exchangerate", kFloat | kNone, "currency exchange rate"},
};

// Master-data keywords. account and name1 lack kNone, which matches master_data_sets reading both
// with at(). Only title accepts kTitle.
const std::vector<Keyword> kCore = {
    {"account", kInteger, "account number"},
    {"name1", kText, "name 1"},
    {"customerid", kText | kInteger | kNone, "customer id"},
    {"postcode", kText | kNone, "postal code"},
    {"city", kText | kNone, "city"},
    {"street", kText | kNone, "street"},
    {"title", kTitle | kNone, "salutation code"},
    {"bankname", kText | kNone, "bank name"},
    {"bankaccount", kText | kNone, "bank account number"},
    {"bankcode", kText | kNone, "bank code"},
    {"name2", kText | kNone, "name 2"},
    {"vatid", kText | kNone, "VAT id"},
    {"postbox", kText | kNone, "post office box"},
    {"country", kText | kNone, "country code"},
    {"phone", kText | kNone, "phone"},
    {"fax", kText | kNone, "fax"},
    {"email", kText | kNone, "e-mail address"},
    {"iban", kText | kNone, "IBAN"},
    {"bic", kText | kNone, "BIC"},
};

}  // namespace

// Every type other than Core gets the booking table.
const std::vector<Keyword>& keywords(RecordType type) { return type == RecordType::Core ? kCore : kAccount; }

void check_keywords(RecordType type, const Record& record) {
  const auto& known = keywords(type);
  std::string unexpected;
  for (auto& [name, value] : record.fields()) {
    bool found = false;
    // found stays true once it is set. This is a linear scan over about twenty entries.
    for (auto& k : known) found = found || name == k.name;
    if (found) continue;
    // Names are listed in record order. A record holding "foo" and "bar" gives "unexpected keyword
    // arguments: foo, bar".
    if (!unexpected.empty()) unexpected += ", ";
    unexpected += name;
  }
  if (!unexpected.empty()) throw TypeError("unexpected keyword arguments: " + unexpected);
}

}  // namespace kestrum::datev
