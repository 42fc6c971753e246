#include "sepa/payments/pain_parts.hpp"

#include <cstdio>

#include "core/dates.hpp"
#include "sepa/payments/document.hpp"
#include "sepa/payments/text_rules.hpp"
#include "xml/format.hpp"
#include "xml/serialize.hpp"

namespace kestrum::sepa::pain {
namespace {

constexpr std::size_t kAddressLine = 70;

// The first `n` characters of UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == n) return std::string(s.substr(0, i));
  }
  return std::string(s);
}

}  // namespace

std::string format_date(const Date& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

std::string format_amount(const Amount& a, bool absolute) { return absolute ? a.abs().format(2) : a.format(2); }

Amount block_total(const TransactionList& block, const std::string& currency) {
  Amount total = Amount::exact("0.00", currency);
  for (const TransactionPtr& t : block) total = total + *t->amount;
  return total;
}

bool is_set(const std::optional<std::string>& v) { return v && !v->empty(); }

xml::Element party(xml::ElementMaker& E, const char* tag, const Account& account) {
  xml::Element address;
  if (is_set(account.country())) {
    xml::Element street, city_line;
    if (is_set(account.street())) street = E("AdrLine", first_chars(*account.street(), kAddressLine));
    if (is_set(account.postcode()) || is_set(account.city())) {
      std::string line = account.postcode().value_or("") + " " + account.city().value_or("");
      city_line = E("AdrLine", first_chars(payments::strip(line), kAddressLine));
    }
    address = E("PstlAdr", E("Ctry", payments::to_upper(*account.country())), street, city_line);
  }
  return E(tag, E("Nm", account.name().value_or("")), address);
}

xml::Element agent(xml::ElementMaker& E, const char* tag, const std::optional<std::string>& bic) {
  xml::Element id = is_set(bic) ? E("BIC", payments::to_upper(*bic)) : E("Othr", E("Id", "NOTPROVIDED"));
  return E(tag, E("FinInstnId", id));
}

xml::Element account_id(xml::ElementMaker& E, const char* tag, const std::string& iban) {
  return E(tag, E("Id", E("IBAN", payments::to_upper(iban))));
}

xml::Element named(xml::ElementMaker& E, const char* tag, const std::optional<std::string>& name) {
  return is_set(name) ? E(tag, E("Nm", *name)) : xml::Element();
}

xml::Element initiating_party(xml::ElementMaker& E, const Account& account) {
  xml::Element id;
  if (char kind = PaymentDocument::oin(account.iban()))
    id = E("Id", E(kind == 'P' ? "PrvtId" : "OrgId", E("Othr", E("Id", account.cid().value_or("")))));
  return E("InitgPty", E("Nm", account.name().value_or("")), id);
}

xml::Element remittance(xml::ElementMaker& E, const std::vector<std::string>& purpose) {
  if (purpose.size() == 2) {
    const std::string& ref = purpose[0];
    const std::string& text = purpose[1];
    xml::Element issuer = ref.rfind("RF", 0) == 0 ? E("Issr", "ISO") : xml::Element();
    xml::Element additional = text.empty() ? xml::Element() : E("AddtlRmtInf", text);
    return E("RmtInf", E("Strd",
                         E("CdtrRefInf", E("Tp", E("CdOrPrtry", E("Cd", "SCOR")), issuer), E("Ref", ref)),
                         additional));
  }
  const std::string text = purpose.empty() ? std::string() : purpose[0];
  return text.empty() ? xml::Element() : E("RmtInf", E("Ustrd", text));
}

xml::Element group_header(xml::ElementMaker& E, const std::string& message_id, std::size_t count,
                          const Amount& sum, const Account& account) {
  return E("GrpHdr", E("MsgId", message_id), E("CreDtTm", iso_timestamp()),
           E("NbOfTxs", std::to_string(count)), E("CtrlSum", format_amount(sum)),
           initiating_party(E, account));
}

std::string finish(xml::Document& doc, xml::Element root) {
  doc.set_root(root);
  xml::prettify_xml(root);
  return xml::render(root);
}

}  // namespace kestrum::sepa::pain
