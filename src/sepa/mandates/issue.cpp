// Issuing a mandate: the reference, the filled form as a PDF with the
// reference's bar code, and the mandate record embedded in it.

#include <unicode/unistr.h>

#include <cstdio>
#include <filesystem>

#include "core/calendar.hpp"
#include "core/pytext.hpp"
#include "iban/checks.hpp"
#include "pdf/document.hpp"
#include "sepa/mandates/files.hpp"
#include "sepa/mandates/form.hpp"
#include "sepa/mandates/manager.hpp"
#include "sepa/mandates/record.hpp"
#include "sepa/model/account.hpp"
#include "sepa/model/clock.hpp"
#include "sepa/model/templates.hpp"
#include "sepa/model/text.hpp"

namespace kestrum::sepa {

namespace {

std::string or_empty(const std::optional<std::string>& v) { return v.value_or(""); }

bool non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

// The form text of the scheme in the requested language, or in the
// language of the debtor's country ("en" for a country without a form).
std::string template_text(const std::string& scheme, const std::optional<std::string>& lang, const Account& debtor) {
  // An explicit language must have a form: there is no fallback to the IBAN's country here.
  if (non_empty(lang)) {
    std::string key = pytext::lower(*lang);
    std::optional<std::string> text = mandate_template(scheme, key);
    if (!text) throw ValueError("language \"" + key + "\" not available");
    return *text;
  }
  // The first two IBAN characters are its country code, lower-cased to match the table's keys.
  std::string country = pytext::lower(debtor.iban().substr(0, 2));
  std::optional<std::string> text = mandate_template(scheme, country);
  if (!text) text = mandate_template(scheme, "en");
  // Only reached when even the "en" form is missing for the scheme.
  if (!text) throw KeyError("en");
  return *text;
}

std::string signature_line(const Account& debtor, const Date& today, const std::string& signature) {
  char date[16];
  // Day and month are zero-padded to two digits and the year to four, giving "DD.MM.YYYY".
  std::snprintf(date, sizeof date, "%02d.%02d.%04d", today.day, today.month, today.year);
  return or_empty(debtor.city()) + ", " + date + "   " + signature;
}

}  // namespace

MandateManager::IssueChecked MandateManager::check_issue(const Account& debtor, const NewMandate& request) const {
  // Without a BIC, or with the check off, no routing check is made at all. A B2B mandate is
  // checked against the "B2B" scheme, any other against "SDD".
  if (scl_check() && non_empty(debtor.bic())) {
    if (!iban::routing_allows(*debtor.bic(), request.b2b ? "B2B" : "SDD"))
      throw ValueError("SDD not supported by BIC \"" + *debtor.bic() + "\"");
  }
  IssueChecked checked;
  try {
    checked.form_text = template_text(request.b2b ? "B2B" : "CORE", request.lang, debtor);
  } catch (const Error&) { checked.form_error = std::current_exception(); }
  return checked;
}

std::string MandateManager::add_mandate(const Account& debtor, const NewMandate& request, const IssueChecked& checked) {
  const Account& creditor = *account_;
  // Counted in characters, not bytes.
  if (request.signature && icu::UnicodeString::fromUTF8(*request.signature).countChar32() < 5)
    throw ValueError("invalid signature");
  // Drawing from the counter rewrites the counter file at once. A reference rejected by a later
  // check is not given back.
  std::string mref = request.mref ? *request.mref : next_reference();
  // A reference that the SEPA character encoding would change is refused rather than stored under
  // a changed name.
  if (encode_sepa(mref) != mref) throw ValueError("mref contains invalid characters");
  std::string target = pdf_path(mref);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink at the target also counts as an
  // existing mandate.
  if (std::filesystem::exists(std::filesystem::symlink_status(target, ec)))
    throw ValueError("mandate '" + mref + "' already exists");

  DateTime now = clock::now();
  bool signed_now = non_empty(request.signature);
  MandateInfo info = MandateInfo::object();
  info["mref"] = mref;
  // The signing date is set only for a non-empty signature; otherwise "signed" is JSON null.
  info["signed"] = signed_now ? nlohmann::ordered_json(calendar::iso_format(now.date)) : nlohmann::ordered_json();
  info["recurrent"] = request.recurrent;
  info["b2b"] = request.b2b;
  info["cid"] = or_empty(creditor.cid());
  info["created"] = record::iso_datetime(now);
  // Same value as "created": a new record counts as unmodified.
  info["modified"] = info["created"];
  info["executed"] = nullptr;
  info["closed"] = false;
  info["creditor"] = record::party(creditor);
  info["debtor"] = record::party(debtor);

  std::string creditor_name = or_empty(creditor.name());
  // A creditor's ultimate name goes on its own line above the creditor's name.
  if (non_empty(creditor.ultimate_name())) creditor_name = *creditor.ultimate_name() + "\n" + creditor_name;
  form::Fields fields = {
      {"CREDITOR_ID", or_empty(creditor.cid())},
      {"CREDITOR_NAME", creditor_name},
      {"CREDITOR_STREET", or_empty(creditor.street())},
      {"CREDITOR_POSTCODE", or_empty(creditor.postcode())},
      {"CREDITOR_CITY", or_empty(creditor.city())},
      {"CREDITOR_COUNTRY", or_empty(creditor.country())},
      {"MANDATE_REF", mref},
      {"DEBTOR_ULTIMATE_NAME", non_empty(debtor.ultimate_name()) ? *debtor.ultimate_name() : or_empty(debtor.name())},
      {"DEBTOR_NAME", or_empty(debtor.name())},
      {"DEBTOR_STREET", or_empty(debtor.street())},
      {"DEBTOR_POSTCODE", or_empty(debtor.postcode())},
      {"DEBTOR_CITY", or_empty(debtor.city())},
      {"DEBTOR_COUNTRY", or_empty(debtor.country())},
      {"DEBTOR_IBAN", debtor.iban()},
      {"DEBTOR_BIC", non_empty(debtor.bic()) ? *debtor.bic() : "n/a"},
      {"SIGNATURE", signed_now ? signature_line(debtor, now.date, *request.signature) : ""},
  };

  pdf::Document doc;
  // The form's error is raised only now, after the reference's checks, so a bad or duplicate
  // reference is reported first.
  if (checked.form_error) std::rethrow_exception(checked.form_error);
  // Outer white space of the template is removed before the placeholders are filled.
  std::string text = form::fill(pytext::strip(checked.form_text), fields);
  std::vector<std::string> lines = doc.append_text(text, "Helvetica", 12, "");
  // The bar code of the reference is placed 20 units below the point where the text ended.
  doc.code39(mref, 20, doc.get_y() + 20, 1.5, 12.0, true);
  // The first line of the laid-out text becomes the document title.
  doc.set_title(lines.empty() ? "" : lines.front());
  doc.set_subject(mref);
  doc.set_creator(record::creator());
  doc.set_author(or_empty(creditor.name()));
  doc.set_sepa_info(std::move(info));
  std::string bytes = doc.output();

  store_files::make_directories(std::filesystem::path(target).parent_path().string());
  // Never over another mandate, also when two callers issue one reference.
  if (!store_files::create_file(target, bytes)) throw ValueError("mandate '" + mref + "' already exists");
  return mref;
}

}  // namespace kestrum::sepa
