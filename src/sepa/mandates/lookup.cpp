// Reading stored mandates: the record, its debtor, and the plain PDF.
#include <sys/stat.h>

#include "core/read_file.hpp"
#include "core/slices.hpp"
#include "sepa/mandates/files.hpp"
#include "sepa/mandates/manager.hpp"
#include "sepa/model/account.hpp"
#include "sepa/model/mandate.hpp"

namespace kestrum::sepa {

// stat follows symbolic links, so a link to a regular file is accepted. A directory, or nothing at
// all, gives the "does not exist" error.
std::string MandateManager::stored_pdf_path(std::string_view mref) const {
  std::string path = pdf_path(mref);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw ValueError("mandate '" + std::string(mref) + "' does not exist");
  return path;
}

std::shared_ptr<Mandate> MandateManager::read_mandate(std::string_view mref) const {
  return Mandate::from_path(stored_pdf_path(mref));
}

void MandateManager::check_creditor(const Mandate& mandate) const {
  const Mandate::Value& cid = mandate.cid();
  // A record whose cid is not a string fails, and so does a store account without a creditor id.
  if (!cid.is_string() || !account_->cid() || *account_->cid() != cid.get<std::string>())
    throw RuntimeError("creditor-id mismatch");
}

std::shared_ptr<Mandate> MandateManager::get_mandate(std::string_view mref) const {
  std::shared_ptr<Mandate> mandate = read_mandate(mref);
  check_creditor(*mandate);
  return mandate;
}

std::shared_ptr<Account> MandateManager::get_account(std::string_view mref) const {
  return get_mandate(mref)->debtor();
}

std::string MandateManager::get_pdf(std::string_view mref, const std::string& save_as) const {
  // save_as is checked before the stored PDF is read.
  check_path(save_as);
  std::string path = stored_pdf_path(mref);
  std::string pdf = read_file(path);
  // Only the last "%%SEPA" marker in the file is removed.
  std::size_t marker = pdf.rfind("%%SEPA");
  // A PDF without the marker raises ValueError.
  if (marker == std::string::npos) throw ValueError("not enough values to unpack (expected 2, got 1)");
  // The marker's line goes, with the line end that closes it.
  std::size_t rest = pdf.find_first_of("\r\n", marker);
  if (rest == std::string::npos) {
    rest = pdf.size();
  } else {
    // CRLF is two bytes, and a lone CR or LF is one. For "...\n%%SEPA {...}\r\n%%EOF" the result
    // is "...\n%%EOF".
    rest += (pdf[rest] == '\r' && rest + 1 < pdf.size() && pdf[rest + 1] == '\n') ? 2 : 1;
  }
  // A signed PDF may be large: copied a slice at a time.
  std::string result;
  result.reserve(pdf.size());
  append_sliced(result, std::string_view(pdf).substr(0, marker));
  append_sliced(result, std::string_view(pdf).substr(rest));
  // The copy is written atomically: an existing save_as keeps its permissions, and a failed write
  // leaves it unchanged.
  if (!save_as.empty()) store_files::replace_file(save_as, result);
  return result;
}

void MandateManager::archive_mandates(const std::string& zipfile) const {
  check_path(zipfile);
  struct stat st;
  // lstat does not follow symbolic links, so even a dangling symlink at zipfile counts as
  // existing.
  if (::lstat(zipfile.c_str(), &st) == 0) throw ValueError("file '" + zipfile + "' already exists");
  throw NotImplementedError("");
}

}  // namespace kestrum::sepa
