// The pieces pain.001 and pain.008 share: party blocks, agents, the
// initiating party, remittance information and the text formats. Optional
// pieces come back as a missing element, which the builder skips.
#pragma once
#include <string>
#include <vector>

#include "core/datetime.hpp"
#include "sepa/model/account.hpp"
#include "sepa/model/amount.hpp"
#include "sepa/model/transaction_list.hpp"
#include "xml/document.hpp"
#include "xml/element.hpp"
#include "xml/maker.hpp"

namespace kestrum::sepa::pain {

// "%Y-%m-%d"
std::string format_date(const Date& d);
// "%.2f" of the amount, its absolute value when `absolute`.
std::string format_amount(const Amount& a, bool absolute = false);
// The sum of a block's amounts in the document currency.
Amount block_total(const TransactionList& block, const std::string& currency);
// The text when it is set and not empty.
bool is_set(const std::optional<std::string>& v);

// Nm, then PstlAdr (Ctry and up to two address lines) for an account with a
// country.
xml::Element party(xml::ElementMaker& E, const char* tag, const Account& account);
// <tag><FinInstnId><BIC>..</BIC></FinInstnId></tag>, or Othr/Id "NOTPROVIDED".
xml::Element agent(xml::ElementMaker& E, const char* tag, const std::optional<std::string>& bic);
// <tag><Id><IBAN>..</IBAN></Id></tag>
xml::Element account_id(xml::ElementMaker& E, const char* tag, const std::string& iban);
// <tag><Nm>..</Nm></tag> when the name is set, else missing.
xml::Element named(xml::ElementMaker& E, const char* tag, const std::optional<std::string>& name);
// InitgPty: the name, and for the identification countries the creditor id.
xml::Element initiating_party(xml::ElementMaker& E, const Account& account);
// RmtInf: Strd for a structured reference, else Ustrd; missing for an empty
// purpose without reference (an empty Ustrd is refused by every bank).
xml::Element remittance(xml::ElementMaker& E, const std::vector<std::string>& purpose);
// The group header; goes first although built last.
xml::Element group_header(xml::ElementMaker& E, const std::string& message_id, std::size_t count,
                          const Amount& sum, const Account& account);

// Indents the tree and serialises it with an XML declaration.
std::string finish(xml::Document& doc, xml::Element root);

}  // namespace kestrum::sepa::pain
