// The camt reader from C++: the joining of split entry details on raw input,
// the sign of entry amounts, and the record fields that have no Python
// property.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "sepa/camt/amount_rule.hpp"
#include "sepa/camt/document.hpp"
#include "sepa/camt/entries.hpp"
#include "sepa/camt/input.hpp"

namespace kestrum::sepa {
namespace {

// One row: the raw input, whether it is handled as decoded text (so U+3000, U+0085 and 0x1C count
// as blanks between the tags) or as bytes (ASCII white space only), and the expected result.
struct JoinCase {
  const char* input;
  bool is_text;
  const char* expected;
};

class JoinEntryDetails : public ::testing::TestWithParam<JoinCase> {};

// Only a closing NtryDtls tag, then nothing but white space, then a bare opening NtryDtls tag is
// removed. A comment between the tags, an attribute on the opening tag, or a blank that is not
// white space in byte mode keeps the text. In the doubled case only the second closing tag pairs
// with the opening tag, so "</NtryDtls>" is left.
TEST_P(JoinEntryDetails, RemovesOnlyTheExactTagPair) {
  const JoinCase& c = GetParam();
  // storage is declared in the test body, so it lives until after the comparison with whatever
  // join_entry_details returns.
  std::string storage;
  EXPECT_EQ(join_entry_details(c.input, c.is_text, storage), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinEntryDetails,
    ::testing::Values(JoinCase{"<a/></NtryDtls> \t\r\n\f\v<NtryDtls><b/>", false, "<a/><b/>"},
                      JoinCase{"</NtryDtls><NtryDtls></NtryDtls><NtryDtls>", false, ""},
                      JoinCase{"</NtryDtls>\xE3\x80\x80<NtryDtls>", true, ""},  // U+3000 in text
                      JoinCase{"</NtryDtls>\xE3\x80\x80<NtryDtls>", false, "</NtryDtls>\xE3\x80\x80<NtryDtls>"},
                      JoinCase{"</NtryDtls>\xC2\x85<NtryDtls>", true, ""},  // U+0085
                      JoinCase{"</NtryDtls>\x1C<NtryDtls>", true, ""},
                      JoinCase{"</NtryDtls>\x1C<NtryDtls>", false, "</NtryDtls>\x1C<NtryDtls>"},
                      JoinCase{"</NtryDtls><!-- --><NtryDtls>", false, "</NtryDtls><!-- --><NtryDtls>"},
                      JoinCase{"</NtryDtls> <NtryDtls a=\"1\">", false, "</NtryDtls> <NtryDtls a=\"1\">"},
                      JoinCase{"</NtryDtls></NtryDtls> <NtryDtls>", false, "</NtryDtls>"},
                      JoinCase{"no tags at all", true, "no tags at all"}));

// The sign of a debit or credit turns the value as Amount::times does, for
// every value the constructor can give (zeros, the rounded texts beyond 15
// digits, the special values) and any number of places.
class SignedAmount : public ::testing::TestWithParam<std::tuple<const char*, int>> {};

// value() is compared as text, so a sign left on a zero or on nan, or a change in rounding, shows
// up as a difference.
TEST_P(SignedAmount, IsTimesOfTheSign) {
  const auto [text, places] = GetParam();
  const Amount a(text, "EUR", places);
  for (int sign : {1, -1}) {
    const Amount fast = signed_amount(a, sign), slow = a.times(sign);
    EXPECT_EQ(fast.value(), slow.value()) << text << " x " << sign;
    EXPECT_EQ(fast.currency(), slow.currency());
    EXPECT_EQ(fast.places(), slow.places());
  }
}

// Combine makes 13 texts times 3 place counts, 39 cases in all.
INSTANTIATE_TEST_SUITE_P(Values, SignedAmount,
                         ::testing::Combine(::testing::Values("12.34", "-12.34", "0", "0.00", "-0.001", "0.004",
                                                              "2.675", "5", "99999999999999.99",
                                                              "12345678901234567.89", "1e400", "-inf", "nan"),
                                            ::testing::Values(0, 2, 3)));

// A minimal camt.053 statement: one credit entry of 5.00 EUR whose single transaction detail has
// an instruction id, a debtor and both ultimate parties.
constexpr const char* kStatement =
    "<Document xmlns='urn:iso:std:iso:20022:tech:xsd:camt.053.001.02'><BkToCstmrStmt>"
    "<GrpHdr><MsgId>M</MsgId></GrpHdr><Stmt><Ntry><Amt Ccy='EUR'>5.00</Amt><CdtDbtInd>CRDT</CdtDbtInd>"
    "<NtryDtls><TxDtls><Refs><InstrId>INSTR-1</InstrId></Refs>"
    "<RltdPties><Dbtr><Nm>D</Nm></Dbtr><UltmtDbtr><Nm>UD</Nm></UltmtDbtr><UltmtCdtr><Nm>UC</Nm></UltmtCdtr>"
    "</RltdPties></TxDtls></NtryDtls></Ntry></Stmt></BkToCstmrStmt></Document>";

// The input is passed with false, the same as every other input in this file; the entry has one
// detail, so the pass yields exactly one record.
TEST(CamtEntries, InstructionIdAndLocalUltimateName) {
  auto doc = CAMTDocument::read(CamtInput{kStatement, false});
  EntryPass pass(doc, nullptr, AmountRule{});
  TransactionPtr record = pass.next();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->id, "INSTR-1");
  EXPECT_EQ(record->ultimate_name, "UD");  // credit: the debtor is the remote party
  EXPECT_EQ(record->local_ultimate_name, "UC");
  EXPECT_EQ(record->amount->value(), "5.00");
  EXPECT_FALSE(pass.next());
  EXPECT_FALSE(pass.next());  // an ended pass stays ended
}

// A debit entry of 3 with two details of 1 and 2: the pass yields one batch record of size 2,
// whose details are read only after the document, the pass and the batch have all gone out of
// scope.
TEST(CamtEntries, RecordsKeepTheDocumentAlive) {
  BatchPass details;
  {
    auto doc = CAMTDocument::read(
        CamtInput{"<Document xmlns='urn:iso:std:iso:20022:tech:xsd:camt.053.001.02'><BkToCstmrStmt><Stmt><Ntry>"
                  "<Amt>3</Amt><CdtDbtInd>DBIT</CdtDbtInd><NtryDtls>"
                  "<TxDtls><AmtDtls><TxAmt><Amt>1</Amt></TxAmt></AmtDtls></TxDtls>"
                  "<TxDtls><AmtDtls><TxAmt><Amt>2</Amt></TxAmt></AmtDtls></TxDtls>"
                  "</NtryDtls></Ntry></Stmt></BkToCstmrStmt></Document>",
                  false});
    // The EntryPass is a temporary and batch ends at the closing brace, so only details holds
    // anything past the block.
    TransactionPtr batch = EntryPass(doc, nullptr, AmountRule{}).next();
    ASSERT_EQ(batch->size(), 2u);
    details = batch->details();
  }
  // The debit sign makes both detail amounts negative with two places, "1" becoming "-1.00" and
  // "2" becoming "-2.00" in document order; a third call yields an empty pointer.
  EXPECT_EQ(details()->amount->value(), "-1.00");
  EXPECT_EQ(details()->amount->value(), "-2.00");
  EXPECT_FALSE(details());
}

}  // namespace
}  // namespace kestrum::sepa
