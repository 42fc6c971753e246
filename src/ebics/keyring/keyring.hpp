// The key ring: the subscriber's private keys, encrypted under a passphrase,
// and each bank's public keys, kept as named entries in a key file (or in a
// table the caller owns, such as a Python dictionary). Within a process one
// live ring serves each key file path and each caller's table.
//
//   auto ring = open_keyring("~/ebics/keys.json", passphrase);
//   ring->set("#USER", user_keys);              // encrypted, file rewritten
//   std::optional<KeySet> bank = ring->get("@HOST01");
//
// Entry names are upper-cased on every access; the first character is the
// kind: "#" private user keys, "@" a bank's active keys, "~" its pending keys
// (reading a pending entry activates it). Every change rewrites the whole key
// file atomically with mode 0600, unless another process changed the file
// since the ring read or wrote it.
//
// In a child of fork(), a ring that another thread of the parent was using
// at the fork (a key derivation, a write of its file) refuses every use
// with RuntimeError: the work it was in ends only in the parent. Opened
// again there, the registry serves that same ring.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/exit_gate.hpp"
#include "core/fork_checked_mutex.hpp"
#include "ebics/keyring/key_file.hpp"
#include "ebics/keyring/pbkdf2.hpp"
#include "ebics/keys/ebics_key.hpp"

namespace kestrum::ebics {

// A key set: key type letter ("A", "E", "X") -> key, in insertion order.
class KESTRUM_API KeySet {
 public:
  using Item = std::pair<std::string, EbicsKeyPtr>;
  KeySet() = default;
  KeySet(std::initializer_list<Item> items) : items_(items) {}

  // The key under a letter; nullptr when absent.
  EbicsKeyPtr get(std::string_view letter) const;
  // Replaces the key under letter in its place, or appends it.
  void put(std::string letter, EbicsKeyPtr key);
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::vector<Item>& items() const { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<Item> items_;
};

// The table that holds the entries in their stored form (entry name -> JSON
// object of key records). Implementations: the parsed key file (JsonStore),
// and the binding's view of a caller's dictionary, which sees and makes every
// change in that very dictionary.
class KESTRUM_API EntryStore {
 public:
  virtual ~EntryStore();
  virtual std::optional<Json> get(const std::string& name) const = 0;
  virtual void set(const std::string& name, const Json& value) = 0;
  virtual void erase(const std::string& name) = 0;
  virtual bool contains(const std::string& name) const = 0;
  // Moves an entry (its stored value unchanged) to another name, replacing
  // what stood there.
  virtual void move(const std::string& from, const std::string& to) = 0;
  // The names in the table's order (names that are no text are left out).
  virtual std::vector<std::string> names() const = 0;
  // The whole table, as the key file is written from it.
  virtual Json snapshot() const = 0;
};

class KESTRUM_API JsonStore final : public EntryStore {
 public:
  explicit JsonStore(Json table = Json::object()) : table_(std::move(table)) {}
  std::optional<Json> get(const std::string& name) const override;
  void set(const std::string& name, const Json& value) override;
  void erase(const std::string& name) override;
  bool contains(const std::string& name) const override;
  void move(const std::string& from, const std::string& to) override;
  std::vector<std::string> names() const override;
  Json snapshot() const override { return table_; }

 private:
  Json table_;
};

class KESTRUM_API KeyRing : public std::enable_shared_from_this<KeyRing> {
 public:
  // Use open_keyring: a ring made directly is not registered. `seen`: the
  // bytes of the key file the table was read from (none: there was none).
  // A table of the earlier key file format (a member "X002") is converted
  // before the constructor returns (ValueError "passphrase required"
  // without pbkdf).
  KeyRing(std::unique_ptr<EntryStore> store, std::optional<std::string> keyfile, std::optional<PBKDF2> pbkdf,
          KeyFileSeen seen = std::nullopt);
  KeyRing(const KeyRing&) = delete;
  KeyRing& operator=(const KeyRing&) = delete;

  // The absolute key file path; none for a ring over a caller's table until
  // it is saved to a path.
  std::optional<std::string> keyfile() const;
  bool has_passphrase() const;
  // Whether a ring opened again with this passphrase gets this ring.
  bool passphrase_matches(const PBKDF2& other) const;

  // Reads an entry as a fresh key set; none when absent. KeyError "'NAME'"
  // for a name whose first character is not "#", "@" or "~" (IndexError for
  // an empty name). RuntimeError "passphrase required to read private keys",
  // "key type does not match key version"; the key and certificate errors
  // pass through. A pending ("~") entry read successfully becomes the active
  // ("@") entry of its HostID and the file is rewritten.
  std::optional<KeySet> get(std::string_view name);
  // Reads only the keys of an entry under `letters`: one derivation of the
  // passphrase per private key read, none for the others. A pending ("~")
  // entry stays pending. Otherwise as get.
  std::optional<KeySet> get_keys(std::string_view name, const std::vector<std::string>& letters) const;
  // Stores a key set whole under the name and rewrites the file. Every key is
  // checked first (RuntimeError "key type does not match key version",
  // ValueError "key %s is not a %s key", RuntimeError "passphrase required to
  // store private keys"): a failing key leaves the entry as it was.
  void set(std::string_view name, const KeySet& keyset);
  // Stores several key sets, removes the entries named in `remove` and
  // rewrites the file once. Every key of every set is checked and encrypted
  // before the first entry changes; a failing key leaves the ring as it
  // was. When the write fails, the changes stay in the ring (a save to
  // another path writes them) and the error propagates.
  void set_entries(const std::vector<std::pair<std::string, KeySet>>& entries,
                   const std::vector<std::string>& remove = {});
  // Removes an entry and rewrites the file; an absent one is no error.
  void erase(std::string_view name);
  bool contains(std::string_view name) const;

  // The iteration count for new blobs: at least `iterations` (ValueError
  // "number of iterations must be at least 1000" below 1000, then "max number
  // of iterations exceeded" above kMaxIterations), raised to the count one
  // derivation needs for `duration` seconds when one is given, up to
  // kMaxIterations.
  long long set_pbkdf_iterations(long long iterations = 10000, std::optional<double> duration = std::nullopt);
  // The set count, else calibrated once for 0.05 seconds.
  long long pbkdf_iterations();

  // Writes the key file to `path` (empty: the ring's own file). Another path
  // must hold nothing (RuntimeError "file already exists") and belong to no
  // other live ring (RuntimeError "file already loaded by another
  // instance"); the ring then moves there. ValueError "path to key file
  // required" without either path. After FileInPlaceError the ring has
  // moved as well. The ring's own file must still hold what the ring last
  // read or wrote: RuntimeError "key file '<path>' was changed by another
  // process; open it again" otherwise (rewrite_key_file), and every later
  // write is refused alike; a save to another path still takes the keys.
  void save(std::string_view path = {});
  // Throws what a write of the ring's own key file would throw now (the
  // file changed, a folder that takes no new file); nothing for a ring
  // without one.
  void check_writable() const;
  // Re-encrypts every "#" entry under the new passphrase (UTF-8) and writes
  // the file once; on any failure ring and file keep the old passphrase,
  // except FileInPlaceError (the new file is in place, its folder not
  // synced), after which both hold the new one.
  // ValueError "passphrase required" for an empty one.
  void change_passphrase(std::string_view passphrase);

  // The name as entries are stored: upper-cased, KeyError "'NAME'" unless
  // it begins with "#", "@" or "~" (IndexError for an empty name).
  static std::string entry_name(std::string_view name);

  // Saves to the ring's own key file; a ring without one writes nothing.
  void write();
  // The entry names in the store's order. For the core only: the Python
  // key ring offers no listing of its entries.
  std::vector<std::string> names() const;

 private:
  Json make_entry(const std::string& name, const KeySet& keyset);
  void convert_earlier_format();

  // Held across the store's callbacks, key derivations and file writes.
  mutable exit_gate::WaitedMutex<ForkCheckedMutex> mutex_;
  std::unique_ptr<EntryStore> store_;
  std::optional<std::string> keyfile_;
  KeyFileSeen seen_;  // what keyfile_ held when the ring last read or wrote it
  std::optional<PBKDF2> pbkdf_;
  std::optional<long long> iterations_;
};

using KeyRingPtr = std::shared_ptr<KeyRing>;

// The live ring of a key file (path: "~" expanded, made absolute), or a new
// one that reads the file if it exists. passphrase: UTF-8, empty for none.
// Given for a live ring, it must be that ring's: RuntimeError "passphrase
// mismatch with another instance" (ValueError first when it is too short).
KESTRUM_API KeyRingPtr open_keyring(std::string_view path, std::string_view passphrase = {});
// The live ring over a caller's table of that identity, or a new one over
// the store that make_store builds.
KESTRUM_API KeyRingPtr open_keyring(std::uintptr_t identity,
                                    const std::function<std::unique_ptr<EntryStore>()>& make_store,
                                    std::string_view passphrase = {});

namespace keyring_testing {
// The clock of the calibration, in seconds (nullptr: the wall clock).
KESTRUM_API void set_clock(double (*clock)());
// Runs `while_held` holding the lock of the registry of live rings.
KESTRUM_API void hold_registry(const std::function<void()>& while_held);
}  // namespace keyring_testing

}  // namespace kestrum::ebics
