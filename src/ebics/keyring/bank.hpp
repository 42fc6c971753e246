// An EBICS bank as a client sees it: HostID, server URL, the key ring that
// keeps its public keys and the active key set ("X" authentication, "E"
// encryption) that every signed request needs.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/fork_safe_mutex.hpp"
#include "ebics/keyring/keyring.hpp"

namespace kestrum::ebics {

class KESTRUM_API Bank {
 public:
  // ValueError "url must start with 'https://'"; reads the active keys
  // (entry "@" + HostID) once.
  Bank(KeyRingPtr keyring, std::string hostid, std::string url);
  virtual ~Bank();
  Bank(const Bank&) = delete;
  Bank& operator=(const Bank&) = delete;

  const KeyRingPtr& keyring() const { return keyring_; }
  const std::string& hostid() const { return hostid_; }
  const std::string& url() const { return url_; }
  // The active key set (a copy; the keys are shared).
  KeySet keys() const;

  // "HostID: ...", "URL: ...", an empty line, then the "E" and "X" keys'
  // text forms (or "No encryption key", "No authentication key").
  std::string str() const;

  // The next order id for a PartnerID (protocol H003 only). The bank keeps
  // no counter: an application derives its own bank and supplies it; as
  // delivered: NotImplementedError "order id generator not implemented".
  virtual std::string next_order_id(const std::string& partnerid);

  // Key version -> public key as PEM, in the set's order. RuntimeError "no
  // keys available" without active keys.
  std::vector<std::pair<std::string, std::string>> export_keys() const;

  // Makes the pending keys (entry "~" + HostID) the active ones; the ring
  // moves the entry and rewrites the file. RuntimeError "no keys to
  // activate" when there are none, unless fail_silently. No hash is checked
  // here: the caller compares the keys with the bank's letter first.
  void activate_keys(bool fail_silently = false);

  // Runs `while_held` holding the lock of the active keys. For tests only.
  void hold_for_testing(const std::function<void()>& while_held) const {
    std::lock_guard lock(mutex_);
    while_held();
  }

 private:
  KeyRingPtr keyring_;
  std::string hostid_, url_;
  // Copies and swaps only: no key ends under it (ending, a key's own
  // ForkSafeMutex takes the list that fork() holds while it waits for this).
  mutable ForkSafeMutex mutex_;
  KeySet keys_;
};

using BankPtr = std::shared_ptr<Bank>;

}  // namespace kestrum::ebics
