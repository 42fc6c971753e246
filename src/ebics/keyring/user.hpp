// An EBICS subscriber: PartnerID, UserID, optional SystemID, the key ring
// that keeps its private keys (entry "#USER") and the user key set ("A"
// signature, "E" encryption, "X" authentication) read from it once.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fork_safe_mutex.hpp"
#include "ebics/keyring/keyring.hpp"

namespace kestrum::ebics {

// The entries that hold the new keys of a key change whose outcome is open:
// this prefix, then the local date and time the change began.
inline constexpr std::string_view kPendingEntryPrefix = "#USER_PENDING_";
// The ring's pending entries, sorted: the oldest first.
KESTRUM_API std::vector<std::string> pending_entries(const KeyRing& ring);
// "'a', 'b'": entry names as a WARNING gives them, each ready to copy.
KESTRUM_API std::string quoted_names(const std::vector<std::string>& names);

// A WARNING names at most this many pending entries: the newest, with which
// the recovery begins (its text says "the newest ten").
inline constexpr size_t kNamedPendingEntries = 10;
// The key change whose new keys a pending entry holds, told by the public
// keys that differ from `current` (the user's set, "#USER"): the signature
// key A only "PUB", the authentication key X (E changes with it) only "HCA",
// both "HCS". Reads the entry's A and X only: two derivations of the
// passphrase. None when the entry cannot be read (whatever the error) or
// matches no order (the same A and X, a current set without them).
KESTRUM_API std::optional<std::string> pending_order(const KeyRing& ring, const std::string& name,
                                                     const KeySet& current);
// The newest kNamedPendingEntries of `pending` (sorted: the oldest first) as
// a WARNING names them, the oldest first, each with the order that left it
// ("(order unknown)" where pending_order tells none): "<few> that got no
// answer: '#USER_PENDING_2025-03-01_09:15:30' (PUB), ...", or with more than
// kNamedPendingEntries "12 entries of <changes> that got no answer, the
// newest ten: ...".
KESTRUM_API std::string pending_listing(const KeyRing& ring, const std::vector<std::string>& pending,
                                        const KeySet& current, std::string_view few, std::string_view changes);

class KESTRUM_API User {
 public:
  // Reads the entry "#USER" (RuntimeError "passphrase required to read
  // private keys" when it holds keys and the ring has no passphrase). A
  // ring that holds pending entries gets one WARNING naming them, each with
  // its order (beyond ten: their count and the newest ten): the bank may
  // hold the keys of one of them, so nothing should go out before that is
  // known (a process killed during a key change leaves one behind without
  // any other sign).
  User(KeyRingPtr keyring, std::string partnerid, std::string userid, std::optional<std::string> systemid = {});
  User(const User&) = delete;
  User& operator=(const User&) = delete;

  const KeyRingPtr& keyring() const { return keyring_; }
  const std::string& partnerid() const { return partnerid_; }
  const std::string& userid() const { return userid_; }
  const std::optional<std::string>& systemid() const { return systemid_; }
  // Kept only in this object: uploaded orders are approved by an
  // accompanying document.
  bool manual_approval() const;
  void set_manual_approval(bool value);

  // The user key set (a copy; the keys are shared) and its replacement by
  // the key-management orders after the ring has stored the new set.
  KeySet keys() const;
  void set_keys(KeySet keys);

  // Seven lines: the three ids ("n/a" for no SystemID), an empty line and
  // the "A", "E", "X" keys' text forms or "No signature key", "No encryption
  // key", "No authentication key".
  std::string str() const;

  // Generates the three keys (signature of keyversion, E002, X002) and
  // stores them; RuntimeError "keys already present" for a complete set.
  void create_keys(std::string_view keyversion = "A006", long long bitlength = 2048);
  // Private keys (PEM or DER) by key version (upper-cased here), opened with
  // passphrase, added to (or replacing keys of) the set, which is stored.
  void import_keys(const std::vector<std::pair<std::string, std::string>>& keys, const Passphrase& passphrase);
  // Key version -> private key as PEM encrypted under passphrase (PKCS#8 or,
  // with pkcs 1, traditional). RuntimeError "no keys available", then
  // ValueError "passphrase required".
  std::vector<std::pair<std::string, Secret>> export_keys(std::string_view passphrase, long long pkcs = 8) const;
  // A new self-signed certificate for every key, then the set is stored.
  void create_certificates(const DnEntries& dn, double validity_period = 5);
  // Certificate chains by key version or type letter ("A", "A006"...; upper-
  // cased here); RuntimeError "unknown key '%s'" for a name that addresses
  // no key of the user. The set is stored after the last one.
  void import_certificates(const std::vector<std::pair<std::string, std::vector<CertSource>>>& certs);
  // Key version -> PEM texts of its chain, own certificate first.
  std::vector<std::pair<std::string, std::vector<std::string>>> export_certificates() const;

  // Runs `while_held` holding the lock of the key set and the approval
  // switch. For tests only.
  void hold_for_testing(const std::function<void()>& while_held) const {
    std::lock_guard lock(mutex_);
    while_held();
  }

 private:
  KeyRingPtr keyring_;
  std::string partnerid_, userid_;
  std::optional<std::string> systemid_;
  // Copies and swaps only, as the bank's.
  mutable ForkSafeMutex mutex_;
  bool manual_approval_ = false;
  KeySet keys_;
};

using UserPtr = std::shared_ptr<User>;

}  // namespace kestrum::ebics
