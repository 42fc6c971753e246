/*
 * Implements the subscriber and the warning about unanswered key changes. Construction loads the
 * "#USER" key set from the ring and, when pending entries exist and warnings are enabled, logs one
 * line naming them with the order each seems to stem from. One mutex guards the key set and the
 * approval flag: keys() hands out copies, and writers build a new set, store it in the ring, then
 * swap it in with set_keys. The certificate methods change keys that the held set shares, then
 * store the set.
 */
#include "ebics/keyring/user.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/pytext.hpp"

namespace kestrum::ebics {

namespace {
constexpr const char* kUserEntry = "#USER";
constexpr const char* kLogger = "kestrum.ebics";
}

std::vector<std::string> pending_entries(const KeyRing& ring) {
  std::vector<std::string> out;
  // Names come from ring.names() and matches are moved out. Sorting by name puts the oldest first
  // because the suffix is the local date and time.
  for (std::string& name : ring.names())
    if (name.starts_with(kPendingEntryPrefix)) out.push_back(std::move(name));
  std::sort(out.begin(), out.end());
  return out;
}

std::string quoted_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += "'" + name + "'";
  }
  return out;
}

std::optional<std::string> pending_order(const KeyRing& ring, const std::string& name, const KeySet& current) {
  const EbicsKeyPtr a = current.get("A"), x = current.get("X");
  if (!a || !x) return std::nullopt;  // nothing to compare with: no derivation spent
  std::optional<KeySet> keys;
  try {
    keys = ring.get_keys(name, {"A", "X"});
  } catch (const std::exception&) {
    // A hint only: an entry that cannot be read must not stop the user.
    return std::nullopt;
  }
  const EbicsKeyPtr new_a = keys ? keys->get("A") : nullptr, new_x = keys ? keys->get("X") : nullptr;
  if (!new_a || !new_x) return std::nullopt;
  // Keys count as different when modulus or exponent differ; certificates are not compared.
  auto differs = [](const EbicsKey& one, const EbicsKey& other) {
    return one.mod() != other.mod() || one.exp() != other.exp();
  };
  const bool signature = differs(*a, *new_a), authentication = differs(*x, *new_x);
  // Both changed gives HCS, only A gives PUB, only X gives HCA; E is never consulted.
  if (signature && authentication) return "HCS";
  if (signature) return "PUB";
  if (authentication) return "HCA";
  return std::nullopt;
}

namespace {

std::string named_pending(const KeyRing& ring, const std::vector<std::string>& pending, const KeySet& current) {
  // With 12 pending entries, this starts at index 2 and lists indices 2 to 11, the oldest of those
  // first.
  const size_t first = pending.size() > kNamedPendingEntries ? pending.size() - kNamedPendingEntries : 0;
  std::string out;
  for (size_t i = first; i < pending.size(); ++i) {
    if (!out.empty()) out += ", ";
    // Each listed entry costs the derivations of pending_order, so at most ten entries are read.
    std::optional<std::string> order = pending_order(ring, pending[i], current);
    out += quoted_names({pending[i]}) + " (" + order.value_or("order unknown") + ")";
  }
  return out;
}

}  // namespace

std::string pending_listing(const KeyRing& ring, const std::vector<std::string>& pending, const KeySet& current,
                            std::string_view few, std::string_view changes) {
  std::string names = named_pending(ring, pending, current);
  // Up to ten entries: the few phrase and every name. More than ten: the count, the changes phrase
  // and the newest ten.
  if (pending.size() <= kNamedPendingEntries) return std::string(few) + " that got no answer: " + names;
  return std::to_string(pending.size()) + " entries of " + std::string(changes) +
         " that got no answer, the newest ten: " + names;
}

User::User(KeyRingPtr keyring, std::string partnerid, std::string userid, std::optional<std::string> systemid)
    : keyring_(std::move(keyring)),
      partnerid_(std::move(partnerid)),
      userid_(std::move(userid)),
      systemid_(std::move(systemid)) {
  // A ring without "#USER" leaves keys_ empty.
  if (std::optional<KeySet> keys = keyring_->get(kUserEntry)) keys_ = std::move(*keys);
  std::vector<std::string> pending = pending_entries(*keyring_);
  // The orders cost derivations of the passphrase: none for a record that
  // no one sees.
  if (pending.empty() || !log::enabled(kLogger, log::WARNING)) return;
  const std::string held = pending_listing(*keyring_, pending, keys_, "new keys of a key change", "key changes");
  // Logged with no lock of the ring held: the sink takes the GIL.
  log::warning(kLogger,
               "the key ring holds %s; the bank may hold them: find out which keys it holds before anything else "
               "(README: \"After a key change without an answer\")",
               {held});
}

bool User::manual_approval() const {
  std::lock_guard lock(mutex_);
  return manual_approval_;
}

void User::set_manual_approval(bool value) {
  std::lock_guard lock(mutex_);
  manual_approval_ = value;
}

KeySet User::keys() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

void User::set_keys(KeySet keys) {
  std::lock_guard lock(mutex_);
  std::swap(keys_, keys);  // the old keys end after the lock
}

std::string User::str() const {
  // Copies the set once, so all three key lines come from one snapshot.
  KeySet keys = this->keys();
  auto key_text = [&](const char* letter, const char* none) {
    EbicsKeyPtr key = keys.get(letter);
    return key ? key->str() : std::string(none);
  };
  std::string system = systemid_ && !systemid_->empty() ? *systemid_ : "n/a";
  return "PartnerID: " + partnerid_ + "\nUserID: " + userid_ + "\nSystemID: " + system + "\n\n" +
         key_text("A", "No signature key") + "\n" + key_text("E", "No encryption key") + "\n" +
         key_text("X", "No authentication key");
}

void User::create_keys(std::string_view keyversion, long long bitlength) {
  // Only a full set of three is refused; a partial set is replaced by three new keys. The ring is
  // written before set_keys, so if the store throws, the held set stays as it was.
  if (keys().size() == 3) throw RuntimeError("keys already present");
  KeySet fresh;
  fresh.put("A", EbicsKey::generate(keyversion, bitlength));
  fresh.put("E", EbicsKey::generate("E002", bitlength));
  fresh.put("X", EbicsKey::generate("X002", bitlength));
  keyring_->set(kUserEntry, fresh);
  set_keys(std::move(fresh));
}

void User::import_keys(const std::vector<std::pair<std::string, std::string>>& keys, const Passphrase& passphrase) {
  KeySet work = this->keys();
  if (work.size() == 3) throw RuntimeError("keys already present");
  for (const auto& [name, material] : keys) {
    // Each key lands under its version's first letter: "a006" becomes "A006" under "A", replacing
    // any key of that letter, and a later pair with the same letter wins.
    std::string version = pytext::upper(name);
    EbicsKeyPtr key = EbicsKey::from_bytes(version, material, passphrase);
    work.put(version.substr(0, 1), std::move(key));
  }
  keyring_->set(kUserEntry, work);
  set_keys(std::move(work));
}

std::vector<std::pair<std::string, Secret>> User::export_keys(std::string_view passphrase, long long pkcs) const {
  KeySet keys = this->keys();
  // The empty-set check runs before the passphrase check, so an empty set reports "no keys
  // available" whatever passphrase is given.
  if (keys.empty()) throw RuntimeError("no keys available");
  if (passphrase.empty()) throw ValueError("passphrase required");
  std::vector<std::pair<std::string, Secret>> out;
  for (const auto& [letter, key] : keys)
    out.emplace_back(key->version(), key->export_key("PEM", passphrase, pkcs).data);
  return out;
}

void User::create_certificates(const DnEntries& dn, double validity_period) {
  KeySet keys = this->keys();
  if (keys.empty()) throw RuntimeError("no keys available");
  // Every key present gets a certificate, even in a partial set. The keys are shared, so the held
  // set sees them before the ring stores the set.
  for (const auto& [letter, key] : keys) key->set_certificate({}, dn, validity_period);
  keyring_->set(kUserEntry, keys);
}

void User::import_certificates(const std::vector<std::pair<std::string, std::vector<CertSource>>>& certs) {
  KeySet keys = this->keys();
  for (const auto& [name, chain] : certs) {
    const std::string upper = pytext::upper(name);
    EbicsKeyPtr key = upper.empty() ? nullptr : keys.get(upper.substr(0, 1));
    // A name matches either as one letter or as a four-character version prefix of the key's
    // version: "a" and "A006" match A006, while "A005" and "AB" do not.
    if ((upper.size() != 1 && upper.size() != 4) || !key || !key->version().starts_with(upper))
      throw RuntimeError("unknown key '" + upper + "'");
    // Chains set here stay on the keys even if a later name throws, but the ring is stored only
    // when every name passes.
    key->set_certificate(chain);
  }
  keyring_->set(kUserEntry, keys);
}

std::vector<std::pair<std::string, std::vector<std::string>>> User::export_certificates() const {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& [letter, key] : keys()) {
    std::vector<std::string> pems;
    // PEM texts follow the order of cert_chain.
    for (const X509Ptr& cert : key->cert_chain()) pems.push_back(cert->pem());
    out.emplace_back(key->version(), std::move(pems));
  }
  return out;
}

}  // namespace kestrum::ebics
