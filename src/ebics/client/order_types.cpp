// The business order types of the client: each runs one upload or download
// transaction with its own order type and order parameters (the
// distributed-signature orders may first fetch an overview).
#include <string_view>

#include "core/calendar.hpp"
#include "core/codecs.hpp"
#include "core/dates.hpp"
#include "ebics/client/client.hpp"
#include "ebics/keys/coding.hpp"
#include "ebics/messages/errors.hpp"
#include "xml/document.hpp"

namespace kestrum::ebics {

namespace {

// Compared with EbicsFunctionalError::code() in find_pending_order. An overview the bank has no
// data for is then reported as the order not being found, not as a bank error.
constexpr int kNoDownloadData = 90005;  // EBICS_NO_DOWNLOAD_DATA_AVAILABLE

// A date counts as given unless it is the monostate or an empty string. Any Date counts, so
// date_params treats "" exactly like an omitted date.
bool is_set(const DateArg& d) {
  if (std::holds_alternative<std::monostate>(d)) return false;
  if (const auto* s = std::get_if<std::string>(&d)) return !s->empty();
  return true;
}

// Called only for dates that is_set accepted, so a non-Date here is a non-empty string. A
// date-time keeps only its date part: "2024-03-01T23:30:00" gives "2024-03-01".
std::string date_text(const DateArg& d) {
  if (const auto* date = std::get_if<Date>(&d)) return calendar::iso_format(*date);
  DateValue parsed = parse_iso8601(std::get<std::string>(d));
  if (const auto* date = std::get_if<Date>(&parsed)) return calendar::iso_format(*date);
  return calendar::iso_format(std::get<DateTime>(parsed).date);
}

// A null Dict, passed unchanged to download. This differs from the empty object that date_params
// returns when neither date is given.
xml::Dict no_params() { return nullptr; }

// The payment kinds: the byte markers a raw document must carry, and the
// scheme a direct-debit object must have.
struct PaymentKind {
  std::string_view order_type;
  // Up to two markers per kind. payment skips an empty view, so CCT checks one marker and each
  // direct debit checks two.
  std::string_view markers[2];
  const char* marker_message;
  std::string_view scheme;  // empty: any (credit transfers)
};

// The first entry whose order_type matches wins. Example: CDD needs both "<PmtMtd>DD</PmtMtd>" and
// "<Cd>CORE</Cd>" to appear anywhere in the document's bytes.
constexpr PaymentKind kPayments[] = {
    {"CCT", {"<PmtMtd>TRF</PmtMtd>", {}}, "document is not of type SCT", {}},
    {"CDD", {"<PmtMtd>DD</PmtMtd>", "<Cd>CORE</Cd>"}, "document is not of type SDD CORE", "CORE"},
    {"CD1", {"<PmtMtd>DD</PmtMtd>", "<Cd>COR1</Cd>"}, "document is not of type SDD COR1", "COR1"},
    {"CDB", {"<PmtMtd>DD</PmtMtd>", "<Cd>B2B</Cd>"}, "document is not of type SDD B2B", "B2B"},
};

// Linear search over the table. Any other order type throws, which is how upload_payment rejects
// everything but CCT, CDD, CD1 and CDB before uploading.
const PaymentKind& payment_kind(std::string_view order_type) {
  for (const auto& kind : kPayments)
    if (kind.order_type == order_type) return kind;
  throw ValueError("no payment order type: " + std::string(order_type));
}

}  // namespace

// Example: start "2024-03-01" with no end gives {"DateRange": {"Start": "2024-03-01", "End":
// today}}. With an end but no start, Start is "2000-01-01". Parse errors surface here, before any
// transaction starts.
xml::Dict date_params(const DateArg& start, const DateArg& end) {
  bool has_start = is_set(start), has_end = is_set(end);
  // Both dates missing gives an empty object, not null. file_params relies on this: it skips an
  // empty object.
  if (!has_start && !has_end) return xml::Dict::object();
  xml::Dict range = xml::Dict::object();
  range["Start"] = has_start ? date_text(start) : calendar::iso_format(Date{2000, 1, 1});
  // The default end is the local date at the time of the call.
  range["End"] = has_end ? date_text(end) : calendar::iso_format(local_today());
  xml::Dict out = xml::Dict::object();
  out["DateRange"] = std::move(range);
  return out;
}

// An array of one-key objects, so the element order is kept: the date range first, then the
// Parameter entries, then FileFormat last.
xml::Dict file_params(std::string_view filetype, std::string_view country, const CustomParams& params,
                      const xml::Dict& dates) {
  xml::Dict out = xml::Dict::array();
  // Only a non-empty object is added. FUL passes the default null, and FDL without dates passes
  // date_params' empty object; neither adds anything.
  if (dates.is_object() && !dates.empty()) out.push_back(dates);
  // One Parameter element per parameter, as the schema has it.
  for (const auto& [name, value] : params) {
    xml::Dict v = xml::Dict::object();
    v["@Type"] = "string";
    v["#text"] = value;
    xml::Dict p = xml::Dict::object();
    p["Name"] = name;
    p["Value"] = std::move(v);
    xml::Dict entry = xml::Dict::object();
    entry["Parameter"] = std::move(p);
    out.push_back(std::move(entry));
  }
  xml::Dict format = xml::Dict::object();
  format["#text"] = std::string(filetype);
  // CountryCode is an attribute of FileFormat, set only when a country is given.
  if (!country.empty()) format["@CountryCode"] = std::string(country);
  xml::Dict entry = xml::Dict::object();
  entry["FileFormat"] = std::move(format);
  out.push_back(std::move(entry));
  return out;
}

// Data shorter than four bytes never matches.
bool is_zip(std::string_view data) { return data.starts_with(std::string_view("PK\x03\x04", 4)); }

// --- statements, reports and parameters ------------------------------------------------

std::optional<Inflated> EbicsClient::STA(const DateArg& start, const DateArg& end) {
  // In all the date-range downloads below, date_params runs as an argument, so a bad date throws
  // before download waits for the client's turn.
  return download("STA", date_params(start, end));
}
std::optional<Inflated> EbicsClient::VMK(const DateArg& start, const DateArg& end) {
  return download("VMK", date_params(start, end));
}
std::optional<Inflated> EbicsClient::PTK(const DateArg& start, const DateArg& end) {
  return download("PTK", date_params(start, end));
}
std::optional<Inflated> EbicsClient::HAC(const DateArg& start, const DateArg& end) {
  return download("HAC", date_params(start, end));
}
// Parameterless downloads pass no_params(), never an empty object.
std::optional<Inflated> EbicsClient::HKD() { return download("HKD", no_params()); }
std::optional<Inflated> EbicsClient::HTD() { return download("HTD", no_params()); }
std::optional<Inflated> EbicsClient::HPD() { return download("HPD", no_params()); }
std::optional<Inflated> EbicsClient::HAA() { return download("HAA", no_params()); }
std::optional<Inflated> EbicsClient::C52(const DateArg& start, const DateArg& end) {
  return download("C52", date_params(start, end));
}
std::optional<Inflated> EbicsClient::C53(const DateArg& start, const DateArg& end) {
  return download("C53", date_params(start, end));
}
std::optional<Inflated> EbicsClient::C54(const DateArg& start, const DateArg& end) {
  return download("C54", date_params(start, end));
}
std::optional<Inflated> EbicsClient::CRZ() { return download("CRZ", no_params()); }
std::optional<Inflated> EbicsClient::CDZ() { return download("CDZ", no_params()); }

// --- payment uploads and the access lock ---------------------------------------------------

std::optional<std::string> EbicsClient::payment(std::string_view order_type, std::string_view document) {
  // The order type is resolved first, so an unknown one throws before the document is scanned.
  const PaymentKind& kind = payment_kind(order_type);
  // A plausibility test on the raw bytes, not a validation.
  for (std::string_view marker : kind.markers)
    if (!marker.empty() && document.find(marker) == std::string_view::npos) throw ValueError(kind.marker_message);
  // The document goes to upload unchanged, so the duplicate guard described for upload applies to
  // it.
  return upload(order_type, document);
}

// Static, as it needs no client. CCT's scheme is empty, so every type passes. Example: CDD with
// type "B2B" throws "... must be of type 'CORE', got 'B2B'".
void EbicsClient::check_payment_scheme(std::string_view order_type, std::string_view type) {
  const PaymentKind& kind = payment_kind(order_type);
  if (!kind.scheme.empty() && type != kind.scheme)
    throw ValueError("SEPADirectDebit instance must be of type '" + std::string(kind.scheme) + "', got '" +
                     std::string(type) + "'");
}

std::optional<std::string> EbicsClient::upload_payment(std::string_view order_type, std::string_view rendered) {
  // The result is discarded; the call is made only so that order types outside the payment table
  // throw.
  payment_kind(order_type);
  return upload(order_type, rendered);
}

std::optional<std::string> EbicsClient::CCT(std::string_view document) { return payment("CCT", document); }
std::optional<std::string> EbicsClient::CDD(std::string_view document) { return payment("CDD", document); }
std::optional<std::string> EbicsClient::CD1(std::string_view document) { return payment("CD1", document); }
std::optional<std::string> EbicsClient::CDB(std::string_view document) { return payment("CDB", document); }
// The data is one blank rather than empty. By the header's contract, upload sends only the
// signature for SPR anyway.
std::optional<std::string> EbicsClient::SPR() { return upload("SPR", " "); }

// --- generic file transfer ------------------------------------------------------------------

std::optional<std::string> EbicsClient::FUL(std::string_view filetype, std::string_view data, std::string_view country,
                                            const CustomParams& params) {
  // FUL passes no dates, so its parameter array starts with the custom Parameter entries.
  return upload("FUL", data, file_params(filetype, country, params));
}

std::optional<Inflated> EbicsClient::FDL(std::string_view filetype, const DateArg& start, const DateArg& end,
                                         std::string_view country, const CustomParams& params) {
  // Computed first, then placed at the head of the file_params array.
  xml::Dict dates = date_params(start, end);
  return download("FDL", file_params(filetype, country, params, dates));
}

// --- distributed signature --------------------------------------------------------------------

namespace {

// The monostate leaves the list empty, so OrderTypes is still sent, as empty text. A vector
// {"STA", "CCT"} becomes "STA CCT". A string is used as it is, separators included.
xml::Dict overview_params(const EbicsClient::OrderTypes& ordertypes) {
  std::string list;
  if (const auto* text = std::get_if<std::string>(&ordertypes)) {
    list = *text;
  } else if (const auto* types = std::get_if<std::vector<std::string>>(&ordertypes)) {
    // The schema's list type: items separated by blanks.
    for (const auto& t : *types) list += (list.empty() ? "" : " ") + t;
  }
  xml::Dict out = xml::Dict::object();
  out["OrderTypes"] = list;
  return out;
}

// A fixed order: PartnerID, OrderType, OrderID. Each is a one-key object, so callers can append
// more entries, as HVT does with OrderFlags.
xml::Dict hv_params(const std::string& partner, std::string_view ordertype, std::string_view orderid) {
  xml::Dict out = xml::Dict::array();
  // The pairs hold views into partner, ordertype and orderid, which all outlive the loop. Each
  // value is copied into the Dict as a std::string.
  for (auto [name, value] : {std::pair<const char*, std::string_view>{"PartnerID", partner},
                             {"OrderType", ordertype},
                             {"OrderID", orderid}}) {
    xml::Dict entry = xml::Dict::object();
    entry[name] = std::string(value);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

std::optional<Inflated> EbicsClient::HVU(const OrderTypes& ordertypes) {
  return download("HVU", overview_params(ordertypes));
}
std::optional<Inflated> EbicsClient::HVZ(const OrderTypes& ordertypes) {
  return download("HVZ", overview_params(ordertypes));
}

// An empty id falls back to the subscriber's partner id from ClientContext.
std::string EbicsClient::hv_partner(std::string_view partnerid) const {
  return partnerid.empty() ? partner_id() : std::string(partnerid);
}

// Runs a whole HVU or HVZ download of its own, which stays pending for a receipt like any other.
// An HV order without a type or digest therefore costs two transactions.
std::pair<std::string, std::string> EbicsClient::find_pending_order(std::string_view overview_type,
                                                                    std::string_view orderid,
                                                                    const std::string& partner) {
  auto not_found = [&] { return ValueError("order \"" + std::string(orderid) + "\" not found"); };
  std::optional<Inflated> overview;
  try {
    // Any overview_type other than "HVU" fetches HVZ; the callers here pass only these two.
    overview = overview_type == "HVU" ? HVU() : HVZ();
  } catch (const EbicsFunctionalError& e) {
    // No download data means no pending orders, so the same "not found" error is raised as for a
    // missing entry. Every other functional error passes through unchanged.
    if (e.code() == kNoDownloadData) throw not_found();
    throw;
  }
  // The overview comes back empty only when suppress_no_data_error is set, because then the
  // no-data case returns none instead of throwing.
  if (!overview)
    throw ValueError("no " + std::string(overview_type) + " overview to look up order \"" + std::string(orderid) +
                     "\" in");
  // take() joins the inflated pieces into the single block the parser needs.
  xml::Document doc = xml::Document::parse(overview->take());
  // Each pending order is one OrderDetails child of the root; texts are
  // compared exactly, and a missing element never matches.
  for (xml::Element entry : doc.root().children("OrderDetails")) {
    if (entry.child("OrderID").text() != orderid) continue;
    // An entry with the same order id under another partner does not match.
    if (entry.child("OriginatorInfo").child("PartnerID").text() != partner) continue;
    // The first match wins. A missing OrderType or DataDigest yields an empty string, which the
    // caller then sends as it is.
    return {entry.child("OrderType").text_or_empty(), entry.child("DataDigest").text_or_empty()};
  }
  throw not_found();
}

std::optional<Inflated> EbicsClient::HVD(std::string_view orderid, std::string_view ordertype,
                                         std::string_view partnerid) {
  std::string partner = hv_partner(partnerid);
  std::string type(ordertype);
  // HVD looks only in the HVU overview, using the partner already resolved by hv_partner.
  if (type.empty()) type = find_pending_order("HVU", orderid, partner).first;
  return download("HVD", hv_params(partner, type, orderid));
}

std::optional<Inflated> EbicsClient::HVT(std::string_view orderid, std::string_view ordertype, bool source,
                                         long long limit, long long offset, std::string_view partnerid) {
  std::string partner = hv_partner(partnerid);
  std::string type(ordertype);
  if (type.empty()) type = find_pending_order("HVU", orderid, partner).first;
  xml::Dict params = hv_params(partner, type, orderid);
  xml::Dict flags = xml::Dict::object();
  // Flags are sent as text attributes with no range check: a negative limit or offset goes out as
  // written.
  flags["@completeOrderData"] = source ? "true" : "false";
  flags["@fetchLimit"] = std::to_string(limit);
  flags["@fetchOffset"] = std::to_string(offset);
  xml::Dict entry = xml::Dict::object();
  entry["OrderFlags"] = std::move(flags);
  params.push_back(std::move(entry));
  return download("HVT", params);
}

std::optional<std::string> EbicsClient::HVE(std::string_view orderid, std::string_view ordertype, std::string_view hash,
                                            std::string_view partnerid) {
  std::string partner = hv_partner(partnerid);
  std::string type(ordertype), digest(hash);
  // If either value is missing, both are taken from the HVZ entry. A given ordertype is then
  // overwritten by the overview's.
  if (type.empty() || digest.empty()) std::tie(type, digest) = find_pending_order("HVZ", orderid, partner);
  // The Base64 digest is decoded and passed with prehashed true. upload therefore signs it as a
  // digest and sends only the signature, without the duplicate guard.
  std::string data = b64decode(digest);
  return upload("HVE", data, hv_params(partner, type, orderid), true);
}

std::optional<std::string> EbicsClient::HVS(std::string_view orderid, std::string_view ordertype, std::string_view hash,
                                            std::string_view partnerid) {
  std::string partner = hv_partner(partnerid);
  std::string type(ordertype), digest(hash);
  if (type.empty() || digest.empty()) std::tie(type, digest) = find_pending_order("HVZ", orderid, partner);
  // Same path as HVE; only the order type sent differs.
  std::string data = b64decode(digest);
  return upload("HVS", data, hv_params(partner, type, orderid), true);
}

}  // namespace kestrum::ebics
