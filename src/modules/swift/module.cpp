// The module kestrum.swift as Python sees it: parse_mt940, then
// SWIFTParserError, which is also the order of `__all__`.
#include "modules/common/module.hpp"

#include <pybind11/pybind11.h>

#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/entry.hpp"
#include "modules/common/errors.hpp"
#include "modules/common/threads.hpp"
#include "modules/swift/records.hpp"
#include "swift/errors.hpp"
#include "swift/parser.hpp"

namespace py = pybind11;
namespace api = kestrum::py_api;
namespace swift = kestrum::swift;

namespace {

const char* const PARSE_MT940_DOC = R"(Parses a SWIFT message of type MT940 or MT942.

It returns a list of bank account statements which are represented
as usual dictionaries. Also all SEPA fields are extracted. All
dictionary keys are listed below:

- order_reference (str): Auftragssreferenz
- reference (str): Bezugsreferenz
- bankcode (str): Bankleitzahl
- account (str): Kontonummer
- number (str): Auszugsnummer
- balance_open (dict): Anfangssaldo
- balance_close (dict): Endsaldo
- balance_booked (dict): Valutensaldo gebucht
- balance_noted (dict): Valutensaldo vorgemerkt
- sum_credits (dict): Summe Gutschriften
- sum_debits (dict): Summe Belastungen
- transactions (list): Auszugsposten

The balances are dictionaries with these keys:

- amount (Decimal): Betrag
- currency (str): Währung
- date (date): Buchungsdatum

The sums are dictionaries with these keys:

- count (int): Anzahl Buchungen
- currency (str): Währung
- amount (Decimal): Betrag

The transactions are dictionaries with these keys:

- description (str): Beschreibung
- valuta (date): Wertstellungsdatum
- date (date): Buchungsdatum
- amount (Decimal): Betrag
- reversal (bool): Rückbuchung
- booking_key (str): Buchungsschlüssel
- booking_text (str): Buchungstext
- reference (str): Kundenreferenz
- bank_reference (str): Bankreferenz
- gvcode (str): Geschäftsvorfallcode
- primanota (str): Primanoten-Nr.
- bankcode (str): Bankleitzahl
- account (str): Kontonummer
- iban (str): IBAN
- amount_original (dict): Originalbetrag in Fremdwährung
- charges (dict): Gebühren
- textkey (int): Textschlüssel
- name (list): Name
- purpose (list): Verwendungszweck
- sepa (dict): SEPA-Felder (EREF, MREF, SVWZ, ...)

:param data: The SWIFT message.
:returns: A list of dictionaries.
)";

PyObject* g_parser_error = nullptr;

void translate(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const swift::SWIFTParserError& e) {
    api::set_error(g_parser_error, e);
  } catch (const swift::InvalidOperation&) {
    // As decimal.Decimal() reports text it cannot read.
    py::module_ decimal = api::import_or_park("decimal");
    py::list conditions;
    conditions.append(decimal.attr("ConversionSyntax"));
    PyErr_SetObject(decimal.attr("InvalidOperation").ptr(), conditions.ptr());
  }
}

py::object parse_mt940(api::Call& call) {
  const api::CallerObject& data = call[0];
  // Statements become records batch by batch as they are read, with the
  // GIL, so that the parse keeps the texts of a few at a time, not of all.
  // The last batch (all of a short file) waits for the GIL to come back at
  // the end of the parse: one turn at it per call, not two.
  kestrum::swift_module::Records records;
  auto each = [&](const std::vector<swift::Statement>& batch) { api::with_gil([&] { records.add(batch); }); };
  std::vector<swift::Statement> rest;
  if (data.is_str()) {
    // Code points, so that positions in the text count characters.
    std::u32string code_points = api::utf32(data);
    swift::TextView text(code_points.data(), code_points.size());
    rest = api::without_gil([&] { return swift::parse_mt940(text, each); });
  } else {
    // bytes are immutable and held by the call while the parser reads them
    std::string_view bytes = api::bytes_view(data);
    rest = api::without_gil([&] { return swift::parse_mt940_bytes(bytes, each); });
  }
  records.add(rest);
  return records.take();
}

}  // namespace

KESTRUM_MODULE(swift, m) {
  api::begin_module(
      m, "kestrum.swift",
      "\nSWIFT module of the Python Kestrum package.\n\nThis module defines functions to parse SWIFT messages.\n");

  api::Signature sig("parse_mt940", {api::P("data")});
  sig.accepts("data", {api::cls(api::t_str()), api::cls(api::t_bytes())});
  api::def(m, std::move(sig), parse_mt940, PARSE_MT940_DOC);
  api::publish(m, "parse_mt940", m.attr("parse_mt940"));

  g_parser_error =
      api::exception_class("kestrum.swift.SWIFTParserError", "*args", "SWIFT parser returned an error.").release().ptr();
  api::publish(m, "SWIFTParserError", py::reinterpret_borrow<py::object>(g_parser_error));
  py::register_local_exception_translator(translate);
  kestrum::swift_module::prepare_records();
}
