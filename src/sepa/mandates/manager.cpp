// Opening a store, its scl_check flag, and where a mandate's PDF lives.
#include "sepa/mandates/manager.hpp"

#include <sys/stat.h>

#include "core/lockfile.hpp"
#include "core/read_file.hpp"
#include "iban/bank_data.hpp"
#include "sepa/mandates/counter.hpp"
#include "sepa/mandates/files.hpp"
#include "sepa/model/account.hpp"
#include "sepa/model/pdf_path.hpp"

namespace kestrum::sepa {

namespace {

std::string join(const std::string& dir, const std::string& name) {
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

MandateManager::MandateManager(const std::string& path, std::shared_ptr<Account> account) {
  const std::optional<std::string>& cid = account->cid();
  if (!cid || cid->empty()) throw ValueError("missing creditor-id for account");
  std::string root = absolute_path(path);
  std::string cfg_file = join(root, counter::kFileName);

  struct stat st;
  bool created = false;
  if (::lstat(root.c_str(), &st) != 0) {
    // The directory appears together with its counter file, so a second
    // process opening the same new store meanwhile finds a complete store.
    created = store_files::create_directory_with(root, counter::kFileName, counter::initial_content(*cid));
  }
  if (!created) {
    if (::stat(cfg_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw ValueError("Invalid path \"" + root + "\"");
    std::vector<std::string> lines = counter::lines(read_file(cfg_file));
    if (counter::line(lines, 0) != *cid) throw ValueError("creditor id mismatch");
  }
  path_ = std::move(root);
  cfg_file_ = std::move(cfg_file);
  account_ = std::move(account);
  scl_check_ = iban::bank_data_loaded() && account_->iban().rfind("DE", 0) == 0;
}

bool MandateManager::scl_check() const { return scl_check_ && iban::bank_data_loaded(); }

void MandateManager::set_scl_check(bool value) {
  if (value && !iban::bank_data_loaded()) throw RuntimeError("kontocheck library not loaded");
  scl_check_ = value;
}

std::string MandateManager::pdf_path(std::string_view mref) const {
  std::string path = get_pdf_path(mref, path_);
  // A reference is only ever a file name below the root.
  std::string normal = absolute_path(path);
  if (normal.size() <= path_.size() || normal.compare(0, path_.size(), path_) != 0 ||
      (path_ != "/" && normal[path_.size()] != '/'))
    throw ValueError("invalid mandate reference");
  return path;
}

std::string MandateManager::next_reference() const { return counter::next_reference(cfg_file_); }

}  // namespace kestrum::sepa
