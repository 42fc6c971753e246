// Payment-file output: the streaming writer against the tree path
// (ElementMaker, prettify_xml, render) for pain-like credit transfers of
// 16 elements each. Prints transactions per second of both (best of the
// runs) and whether the bytes are identical.
//
//   scripts/dev-build.sh NAME bench_xml_writer && build/dev-NAME/bench_xml_writer [transactions] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "xml/format.hpp"
#include "xml/maker.hpp"
#include "xml/serialize.hpp"
#include "xml/writer.hpp"

namespace x = kestrum::xml;

namespace {

// The same namespace is given to both builders, so their output can be compared byte for byte.
constexpr const char* kNs = "urn:iso:std:iso:20022:tech:xsd:pain.001.001.03";

// Seven fields per transaction; with the wrapping elements, each CdtTrfTxInf has 16 elements.
struct Tx {
  std::string instr_id, e2e, amount, bic, name, iban, purpose;
};

// Each field is derived from the index alone, so every run builds the same data. For i = 5, amount
// is "15.05" and iban is "DE0537040044" followed by "0532013005". Every name contains '&' or '<',
// and every seventh contains a non-ASCII letter, so both paths must escape text alike.
std::vector<Tx> make_transactions(size_t n) {
  std::vector<Tx> txs;
  txs.reserve(n);
  char buf[64];
  for (size_t i = 0; i < n; ++i) {
    Tx t;
    t.instr_id = "INSTR-" + std::to_string(i);
    t.e2e = "E2E-2026-" + std::to_string(100000 + i);
    std::snprintf(buf, sizeof buf, "%zu.%02zu", 10 + i % 9000, i % 100);
    t.amount = buf;
    t.bic = i % 2 ? "COBADEFFXXX" : "DEUTDEFF500";
    t.name = i % 7 ? "Max Mustermann & Partner GmbH" : "Müller <Buchhaltung>";
    std::snprintf(buf, sizeof buf, "DE%02zu37040044%010zu", i % 100, 532013000 + i);
    t.iban = buf;
    t.purpose = "Rechnung " + std::to_string(20000 + i) + " vom 12.12.2026";
    txs.push_back(std::move(t));
  }
  return txs;
}

std::string tree_path(const std::vector<Tx>& txs) {
  x::Document doc;
  x::ElementMaker E(doc, kNs);
  // PmtInf is built first with its header fields, and transactions are appended in index order.
  x::Element pmt = E("PmtInf", E("PmtInfId", "PMT-1"), E("PmtMtd", "TRF"), E("NbOfTxs", std::to_string(txs.size())));
  for (const Tx& t : txs)
    pmt.append(E("CdtTrfTxInf", E("PmtId", E("InstrId", t.instr_id), E("EndToEndId", t.e2e)),
                 E("Amt", E("InstdAmt", x::Attr{"Ccy", "EUR"}, t.amount)),
                 E("CdtrAgt", E("FinInstnId", E("BIC", t.bic))), E("Cdtr", E("Nm", t.name)),
                 E("CdtrAcct", E("Id", E("IBAN", t.iban))), E("RmtInf", E("Ustrd", t.purpose))));
  x::Element root = E("Document", E("CstmrCdtTrfInitn", E("GrpHdr", E("MsgId", "MSG-1")), pmt));
  doc.set_root(root);
  // The timed work covers building the tree, indenting it and serializing it.
  x::prettify_xml(root);
  return x::render(root);
}

// The same structure is emitted by hand: each start must be matched by an end. The three ends
// after the loop close PmtInf, CstmrCdtTrfInitn and Document, in that order, before finish returns
// the text.
std::string writer_path(const std::vector<Tx>& txs) {
  x::Writer w(kNs);
  w.start("Document");
  w.start("CstmrCdtTrfInitn");
  w.start("GrpHdr");
  w.leaf("MsgId", "MSG-1");
  w.end();
  w.start("PmtInf");
  w.leaf("PmtInfId", "PMT-1");
  w.leaf("PmtMtd", "TRF");
  w.leaf("NbOfTxs", std::to_string(txs.size()));
  for (const Tx& t : txs) {
    w.start("CdtTrfTxInf");
    w.start("PmtId");
    w.leaf("InstrId", t.instr_id);
    w.leaf("EndToEndId", t.e2e);
    w.end();
    w.start("Amt");
    w.leaf("InstdAmt", {{"Ccy", "EUR"}}, t.amount);
    w.end();
    w.start("CdtrAgt");
    w.start("FinInstnId");
    w.leaf("BIC", t.bic);
    w.end();
    w.end();
    w.start("Cdtr");
    w.leaf("Nm", t.name);
    w.end();
    w.start("CdtrAcct");
    w.start("Id");
    w.leaf("IBAN", t.iban);
    w.end();
    w.end();
    w.start("RmtInf");
    w.leaf("Ustrd", t.purpose);
    w.end();
    w.end();
  }
  w.end();
  w.end();
  w.end();
  return w.finish();
}

// The last result is left in out so main can compare the two outputs. The time includes assigning
// that result.
template <class F>
double best_seconds(int runs, F&& f, std::string& out) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    out = f();
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults are 10,000 transactions and 7 runs. With zero runs, both strings stay empty and the
  // times stay 1e300.
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::vector<Tx> txs = make_transactions(n);
  std::string tree, streamed;
  const double t_tree = best_seconds(
      runs, [&] { return tree_path(txs); }, tree);
  const double t_writer = best_seconds(
      runs, [&] { return writer_path(txs); }, streamed);
  // The byte count is the tree output's.
  std::printf("%zu transactions of 16 elements, %zu bytes, best of %d runs\n", n, tree.size(), runs);
  std::printf("tree path (ElementMaker + prettify_xml + render): %10.0f tx/s  %8.2f ms\n", double(n) / t_tree,
              t_tree * 1e3);
  std::printf("streaming Writer:                                 %10.0f tx/s  %8.2f ms\n", double(n) / t_writer,
              t_writer * 1e3);
  std::printf("speed-up %.1fx, bytes identical: %s\n", t_tree / t_writer, tree == streamed ? "yes" : "NO");
  // A nonzero exit status means the two outputs differ.
  return tree == streamed ? 0 : 1;
}
