/*
 * Keeps a bank's active key set under a mutex. The constructor loads that set once from the ring
 * entry "@" plus the host id. `keys` returns a copy, and `str` and `export_keys` work only on that
 * copy. `activate_keys` reads the pending entry "~" plus the host id and swaps it in.
 */
#include "ebics/keyring/bank.hpp"

namespace kestrum::ebics {

Bank::Bank(KeyRingPtr keyring, std::string hostid, std::string url)
    : keyring_(std::move(keyring)), hostid_(std::move(hostid)), url_(std::move(url)) {
  // The URL is checked before the ring is read, so a bad URL throws without touching the ring.
  if (!url_.starts_with("https://")) throw ValueError("url must start with 'https://'");
  // With no "@" entry the set stays empty: `str` prints both "No ..." texts and `export_keys`
  // throws.
  if (std::optional<KeySet> keys = keyring_->get("@" + hostid_)) keys_ = std::move(*keys);
}

Bank::~Bank() = default;

KeySet Bank::keys() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

std::string Bank::str() const {
  // One copy is taken, so E and X come from the same set even if `activate_keys` swaps meanwhile.
  KeySet keys = this->keys();
  EbicsKeyPtr e = keys.get("E"), x = keys.get("X");
  return "HostID: " + hostid_ + "\nURL: " + url_ + "\n\n" + (e ? e->str() : "No encryption key") + "\n" +
         (x ? x->str() : "No authentication key");
}

std::string Bank::next_order_id(const std::string&) { throw NotImplementedError("order id generator not implemented"); }

std::vector<std::pair<std::string, std::string>> Bank::export_keys() const {
  KeySet keys = this->keys();
  if (keys.empty()) throw RuntimeError("no keys available");
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [letter, key] : keys) {
    Exported pem = key->export_key("PEM");
    out.emplace_back(key->version(), std::string(pem.data.view()));
  }
  return out;
}

void Bank::activate_keys(bool fail_silently) {
  std::optional<KeySet> pending = keyring_->get("~" + hostid_);
  // A pending entry with no keys counts as none, so the active set is never replaced by an empty
  // one.
  if (pending && !pending->empty()) {
    std::lock_guard lock(mutex_);
    std::swap(keys_, *pending);  // the old keys end after the lock
    return;
  }
  if (!fail_silently) throw RuntimeError("no keys to activate");
}

}  // namespace kestrum::ebics
