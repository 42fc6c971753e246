// The pieces pain.001 and pain.008 share: party blocks, agents, the
// initiating party, remittance information and the text formats. Each piece
// writes its elements at the writer's current place; an optional piece
// writes nothing when it is missing.
#pragma once
#include <string>
#include <vector>

#include "core/datetime.hpp"
#include "core/exit_gate.hpp"
#include "sepa/model/account.hpp"
#include "sepa/model/amount.hpp"
#include "sepa/model/transaction_list.hpp"
#include "sepa/payments/document.hpp"
#include "xml/writer.hpp"

namespace kestrum::sepa::pain {

// About what a transaction takes in the file, with its share of the rest.
inline constexpr std::size_t kBytesPerTransaction = 1024;

// "%.2f" of the amount, its absolute value when `absolute`.
std::string format_amount(const Amount& a, bool absolute = false);
// The text when it is set and not empty.
bool is_set(const std::optional<std::string>& v);
inline bool is_set(const Text& v) { return v.non_empty(); }

// <tag>: Nm, then PstlAdr (Ctry and up to two address lines) for an account
// with a country.
void party(xml::Writer& w, xml::Tag tag, const Account& account);
// <tag><FinInstnId><BIC>..</BIC></FinInstnId></tag>; without a BIC, Othr/Id
// "NOTPROVIDED" or nothing, as `form` says.
void agent(xml::Writer& w, xml::Tag tag, const std::optional<std::string>& bic, AgentForm form);
// <tag><Id><IBAN>..</IBAN></Id></tag>
void account_id(xml::Writer& w, xml::Tag tag, const std::string& iban);
// <tag><Nm>..</Nm></tag> when the name is not empty, else nothing.
void named(xml::Writer& w, xml::Tag tag, std::string_view name);
// <tag><Cd>..</Cd></tag> when the code is not empty, else nothing.
void coded(xml::Writer& w, xml::Tag tag, std::string_view code);
// RmtInf: Strd for a structured reference, with the purpose text beside it
// where the scheme has room for it (`reference_text`), else Ustrd; nothing
// for an empty purpose without reference (an empty Ustrd is refused by every
// bank).
void remittance(xml::Writer& w, TextList purpose, bool reference_text);
// The group header, the first child of the initiation element.
void group_header(xml::Writer& w, const std::string& message_id, std::size_t count, const Amount& sum,
                  const Account& account);

// The tags of the two sides of a payment: "Dbtr" and "Cdtr" in one order
// or the other.
struct Sides {
  xml::Tag local;   // the document's own account
  xml::Tag remote;  // the account of a transaction
  // The tags made of them: <local>Acct, <local>Agt, Ultmt<local>, <remote>Agt, <remote>Acct, Ultmt<remote>.
  xml::Tag local_account;
  xml::Tag local_agent;
  xml::Tag ultimate_local;
  xml::Tag remote_agent;
  xml::Tag remote_account;
  xml::Tag ultimate_remote;
};
// Credit transfer: the document pays; direct debit: the document collects.
using namespace xml::literals;
inline constexpr Sides kTransferSides{"Dbtr"_tag,      "Cdtr"_tag,    "DbtrAcct"_tag, "DbtrAgt"_tag,
                                      "UltmtDbtr"_tag, "CdtrAgt"_tag, "CdtrAcct"_tag, "UltmtCdtr"_tag};
inline constexpr Sides kDebitSides{"Cdtr"_tag,      "Dbtr"_tag,    "CdtrAcct"_tag, "CdtrAgt"_tag,
                                   "UltmtCdtr"_tag, "DbtrAgt"_tag, "DbtrAcct"_tag, "UltmtDbtr"_tag};

// PmtInfId to CtrlSum of a payment-information block.
void block_head(xml::Writer& w, const TransactionList& block, const char* method, bool batch, const Amount& total);
// The local party, its account and agent, and the charge bearer.
void local_side(xml::Writer& w, const Sides& sides, const Account& local, const SchemeForm& form);
// PmtId: the transaction id and the end-to-end reference.
void payment_id(xml::Writer& w, const Transaction& t);
// From the local ultimate party to the remittance information of one
// transaction: ultimate names, remote agent, party and account, purpose.
void remote_side(xml::Writer& w, const Sides& sides, const Transaction& t, const Account& remote,
                 const SchemeForm& form);

// The totals of the blocks (signed as the records are; `absolute` for their
// absolute values) and their sum: the control sums go before the
// transactions in the file. Every sum starts from a zero of `places`
// decimals and each addition rounds to them, as Amount's addition does.
struct Totals {
  std::vector<Amount> blocks;
  Amount sum = Amount::exact("0.00", "EUR");
  std::size_t count = 0;
};
Totals totals(const std::vector<TransactionListPtr>& blocks, const std::string& currency, bool absolute, int places);

// The frame both messages share: Document, the initiation element `root`
// with the group header, and one PmtInf per block holding its head (payment
// method `method`), what block_body(w, block, local) writes after it, and
// what transaction(w, t) writes for each transaction. The control sums are
// those of totals(..., absolute, places). RuntimeError "document contains
// no transactions" for a document without blocks.
template <class BlockBody, class Transaction>
std::string render_document(const PaymentDocument& doc, xml::Tag root, const char* method, bool absolute, int places,
                            BlockBody block_body, Transaction transaction) {
  if (doc.blocks().empty()) throw RuntimeError("document contains no transactions");
  const Account& local = *doc.account();
  const Totals sums = totals(doc.blocks(), doc.currency(), absolute, places);
  xml::Writer w(doc.xml_namespace());
  w.reserve(kBytesPerTransaction * (sums.count + 4));
  w.start("Document"_tag);
  w.start(root);
  group_header(w, doc.message_id(), sums.count, sums.sum, local);
  for (std::size_t b = 0; b < doc.blocks().size(); ++b) {
    const TransactionList& block = *doc.blocks()[b];
    w.start("PmtInf"_tag);
    block_head(w, block, method, doc.batch(), sums.blocks[b]);
    block_body(w, block, local);
    for (const TransactionPtr& t : block) {
      exit_gate::checkpoint();  // the process's exit waits for one line, not the file
      transaction(w, *t);
    }
    w.end();
  }
  w.end();
  w.end();
  return w.finish();
}

}  // namespace kestrum::sepa::pain
