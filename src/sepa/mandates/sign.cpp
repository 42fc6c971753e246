// Signing: the signed PDF, or a page made from a scanned image, takes the
// place of the stored form, and the record gets its date of signature.
#include <sys/stat.h>

#include <cmath>

#include "core/calendar.hpp"
#include "core/pytext.hpp"
#include "core/read_file.hpp"
#include "pdf/document.hpp"
#include "sepa/mandates/files.hpp"
#include "sepa/mandates/manager.hpp"
#include "sepa/mandates/page_image.hpp"
#include "sepa/mandates/record.hpp"
#include "sepa/model/clock.hpp"
#include "sepa/model/mandate.hpp"
#include "sepa/model/text.hpp"

namespace kestrum::sepa {

namespace {

Date date_of_signature(const DateArg& signed_on) {
  auto value = record::value_of(signed_on);
  Date date = clock::today();
  if (const auto* d = std::get_if<Date>(&value)) date = *d;
  if (const auto* dt = std::get_if<DateTime>(&value)) date = dt->date;
  if (date > clock::today()) throw ValueError("invalid date of signature");
  return date;
}

// The one-page PDF holding the scanned page: the full page width, or the
// full height when the width would run past the bottom.
std::string page_pdf(const pdf::Image& picture, const SepaInfo& stored, const std::string& mref) {
  double w = 210.0, h = 210.0 * picture.height / picture.width;
  if (h > 297) {
    h = 297.0;
    w = 297.0 * picture.width / picture.height;
  }
  pdf::Document doc;
  doc.set_margins(0, 0, 0);
  doc.add_page();
  doc.image("document.png", picture, 0.0, 0.0, w, h);
  doc.set_title(stored.title);
  doc.set_subject(mref);
  doc.set_creator(record::creator());
  const nlohmann::ordered_json& creditor = record::member(stored.record, "creditor");
  auto name = creditor.find("name");
  doc.set_author(name != creditor.end() && name->is_string() ? name->get<std::string>() : "");
  doc.set_sepa_info(stored.record);
  return doc.output();
}

}  // namespace

std::string MandateManager::sign_mandate(const std::string& document, std::optional<std::string> mref,
                                         const DateArg& signed_on) {
  check_path(document);
  struct stat st;
  if (::stat(document.c_str(), &st) != 0) throw ValueError("document '" + document + "' does not exist");
  Date date = date_of_signature(signed_on);

  std::string content = read_file(document);
  bool is_pdf = content.compare(0, 4, "%PDF") == 0;
  std::optional<PageImage> image;
  if (!is_pdf) {
    image = PageImage::open(document);
    image->fit();
    if (!mref || mref->empty()) {
      if (std::optional<Code39Scan> found = image->scan()) {
        // A bar code is outside input: it names a mandate only in the
        // characters a reference may hold.
        if (encode_sepa(found->text) != found->text) throw ValueError("mref contains invalid characters");
        mref = found->text;
        if (found->rotated) image->rotate_180();
      }
    }
  }
  if (!mref || mref->empty()) throw ValueError("missing mref, could not find barcode");
  std::string ref = pytext::upper(*mref);
  std::string path = pdf_path(ref);
  // Anything at the path is taken for the mandate; its record read below
  // refuses what is not a regular file.
  if (::stat(path.c_str(), &st) != 0) throw ValueError("mandate '" + ref + "' does not exist");
  std::optional<pdf::Image> picture;
  if (image) picture = image->to_bilevel();

  record::edit_locked(path, [&](std::string_view, SepaInfo& stored) {
    if (Mandate::is_set(record::member(stored.record, "signed")))
      throw ValueError("mandate '" + ref + "' already signed");
    stored.record["signed"] = calendar::iso_format(date);
    // Built in full before the stored file is replaced: a signed PDF that
    // cannot take the record fails here and the stored mandate stays.
    return is_pdf ? put_sepa_info(content, stored.record) : page_pdf(*picture, stored, ref);
  });
  return ref;
}

}  // namespace kestrum::sepa
