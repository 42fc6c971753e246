#include "ebics/keyring/keyring.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "core/atomic_file.hpp"
#include "core/codecs.hpp"
#include "core/fork_safe_mutex.hpp"
#include "core/pytext.hpp"
#include "core/read_file.hpp"
#include "core/slices.hpp"

namespace kestrum::ebics {

// --- key sets and stores -----------------------------------------------------------

EbicsKeyPtr KeySet::get(std::string_view letter) const {
  for (const auto& [l, key] : items_)
    if (l == letter) return key;
  return nullptr;
}

void KeySet::put(std::string letter, EbicsKeyPtr key) {
  for (auto& item : items_) {
    if (item.first == letter) {
      item.second = std::move(key);
      return;
    }
  }
  items_.emplace_back(std::move(letter), std::move(key));
}

EntryStore::~EntryStore() = default;

std::optional<Json> JsonStore::get(const std::string& name) const {
  auto it = table_.find(name);
  if (it == table_.end()) return std::nullopt;
  return *it;
}

void JsonStore::set(const std::string& name, const Json& value) { table_[name] = value; }

void JsonStore::erase(const std::string& name) { table_.erase(name); }

bool JsonStore::contains(const std::string& name) const { return table_.contains(name); }

void JsonStore::move(const std::string& from, const std::string& to) {
  Json value = table_.at(from);
  table_[to] = std::move(value);
  table_.erase(from);
}

std::vector<std::string> JsonStore::names() const {
  std::vector<std::string> out;
  for (auto it = table_.begin(); it != table_.end(); ++it) out.push_back(it.key());
  return out;
}

// --- the registry ------------------------------------------------------------------
// Held weakly: a ring lives only as long as its users hold it. Entries of
// rings that are gone count as absent and are dropped on the next entry; a
// ring never touches the registry when it is destroyed (it may be destroyed
// on any thread, with the GIL held).

namespace {

struct Registry {
  ForkSafeMutex mutex;
  std::unordered_map<std::string, std::weak_ptr<KeyRing>> paths;
  std::unordered_map<std::uintptr_t, std::weak_ptr<KeyRing>> ids;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives as long as the process
  return *r;
}

template <class Map>
void purge(Map& map) {
  std::erase_if(map, [](const auto& item) { return item.second.expired(); });
}

template <class Map, class Key>
KeyRingPtr find_in(Map& map, const Key& key) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second.lock();
}

// Enters ring under key unless a live ring stands there; returns the ring
// that stands there afterwards.
template <class Map, class Key>
KeyRingPtr enter_in(Map& map, const Key& key, const KeyRingPtr& ring) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  purge(map);
  auto& slot = map[key];
  if (KeyRingPtr live = slot.lock()) return live;
  slot = ring;
  return ring;
}

void drop_path(const std::string& path, const KeyRing* ring) {
  Registry& r = registry();
  // Let go of after the registry's lock: a ring that ends here ends its
  // mutexes, which takes the lists that fork() holds while it waits for
  // this lock.
  KeyRingPtr live;
  std::lock_guard lock(r.mutex);
  auto it = r.paths.find(path);
  if (it == r.paths.end()) return;
  live = it->second.lock();
  if (!live || live.get() == ring) r.paths.erase(it);
}

KeyRingPtr serve_live(KeyRingPtr ring, std::string_view passphrase) {
  if (!passphrase.empty()) {
    PBKDF2 given = PBKDF2::of_text(passphrase);  // the length rule comes first
    if (!ring->passphrase_matches(given)) throw RuntimeError("passphrase mismatch with another instance");
  }
  return ring;
}

std::optional<PBKDF2> derivation(std::string_view passphrase) {
  if (passphrase.empty()) return std::nullopt;
  return PBKDF2::of_text(passphrase);
}

}  // namespace

KeyRingPtr open_keyring(std::string_view path, std::string_view passphrase) {
  const std::string key = key_file_path(path);
  if (KeyRingPtr live = find_in(registry().paths, key)) return serve_live(live, passphrase);
  std::optional<PBKDF2> pbkdf = derivation(passphrase);
  KeyFileSeen bytes;
  if (is_regular_file(key)) bytes = read_file(key);
  Json table = bytes ? parse_key_file(*bytes) : Json::object();
  auto ring =
      std::make_shared<KeyRing>(std::make_unique<JsonStore>(std::move(table)), key, std::move(pbkdf), std::move(bytes));
  KeyRingPtr live = enter_in(registry().paths, key, ring);
  // Another thread may have opened the same file meanwhile: its ring serves.
  return live == ring ? ring : serve_live(live, passphrase);
}

KeyRingPtr open_keyring(std::uintptr_t identity, const std::function<std::unique_ptr<EntryStore>()>& make_store,
                        std::string_view passphrase) {
  if (KeyRingPtr live = find_in(registry().ids, identity)) return serve_live(live, passphrase);
  std::optional<PBKDF2> pbkdf = derivation(passphrase);
  auto ring = std::make_shared<KeyRing>(make_store(), std::nullopt, std::move(pbkdf));
  KeyRingPtr live = enter_in(registry().ids, identity, ring);
  return live == ring ? ring : serve_live(live, passphrase);
}

// --- the ring ----------------------------------------------------------------------

namespace {

double (*test_clock)() = nullptr;

double wall_clock() {
  if (test_clock) return test_clock();
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A timing input only: nothing derived from it is kept.
constexpr std::string_view kCalibrationPassphrase = "calibration-only";

constexpr const char* kInUseAtFork =
    "this EbicsKeyRing was in use by another thread when the process forked; use it in the parent only, or start "
    "the child with the 'spawn' or 'forkserver' method (opened again in this process, it is this same ring)";

bool is_private(const std::string& name) { return name[0] == '#'; }

const std::string& text_field(const Json& record, const char* field) {
  auto it = record.find(field);
  if (it == record.end()) throw KeyError(field);
  if (!it->is_string()) throw TypeError(std::string("key record field '") + field + "' must be text");
  return it->get_ref<const std::string&>();
}

// letters: the keys to read (the others are not decrypted); none: all.
KeySet read_entry(const std::string& name, const Json& entry, const PBKDF2* pbkdf,
                  const std::vector<std::string>* letters = nullptr) {
  if (!entry.is_object()) throw TypeError("key ring entry " + name + " is no key set");
  KeySet keys;
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    const std::string& letter = it.key();
    if (letters && std::find(letters->begin(), letters->end(), letter) == letters->end()) continue;
    const Json& record = it.value();
    if (!record.is_object()) throw TypeError("key record " + letter + " of " + name + " is no object");
    std::string stored = b64decode(text_field(record, "key"));
    Secret der;
    if (is_private(name)) {
      if (pbkdf == nullptr) throw RuntimeError("passphrase required to read private keys");
      der = pbkdf->decrypt(stored);
    } else {
      der = Secret(stored);
    }
    EbicsKeyPtr key = EbicsKey::from_bytes(text_field(record, "version"), der.view(), std::nullopt);
    auto certs = record.find("certs");
    if (certs != record.end() && !certs->is_null()) {
      if (!certs->is_array()) throw TypeError("key record certs of " + name + " must be a list");
      std::vector<CertSource> chain;
      for (const Json& cert : *certs) {
        if (!cert.is_string()) throw TypeError("certificates of " + name + " must be text");
        chain.emplace_back(b64decode(cert.get_ref<const std::string&>()));
      }
      if (!chain.empty()) key->set_certificate(chain);
    }
    if (!key->version().starts_with(letter)) throw RuntimeError("key type does not match key version");
    keys.put(letter, std::move(key));
  }
  return keys;
}

}  // namespace

std::string KeyRing::entry_name(std::string_view name) {
  std::string up = pytext::upper(name);
  if (up.empty()) throw IndexError("string index out of range");
  if (up[0] != '#' && up[0] != '@' && up[0] != '~') throw KeyError("'" + up + "'");
  return up;
}

namespace keyring_testing {
void set_clock(double (*clock)()) { test_clock = clock; }

void hold_registry(const std::function<void()>& while_held) {
  std::lock_guard lock(registry().mutex);
  while_held();
}
}  // namespace keyring_testing

KeyRing::KeyRing(std::unique_ptr<EntryStore> store, std::optional<std::string> keyfile, std::optional<PBKDF2> pbkdf,
                 KeyFileSeen seen)
    : mutex_(kInUseAtFork),
      store_(std::move(store)),
      keyfile_(std::move(keyfile)),
      seen_(std::move(seen)),
      pbkdf_(std::move(pbkdf)) {
  if (store_->contains("X002")) convert_earlier_format();
}

std::optional<std::string> KeyRing::keyfile() const {
  std::lock_guard lock(mutex_);
  return keyfile_;
}

bool KeyRing::has_passphrase() const {
  std::lock_guard lock(mutex_);
  return pbkdf_.has_value();
}

bool KeyRing::passphrase_matches(const PBKDF2& other) const {
  std::lock_guard lock(mutex_);
  return pbkdf_ && *pbkdf_ == other;
}

std::optional<KeySet> KeyRing::get(std::string_view name) {
  const std::string key = entry_name(name);
  std::lock_guard lock(mutex_);
  std::optional<Json> entry = store_->get(key);
  if (!entry) return std::nullopt;
  KeySet keys = read_entry(key, *entry, pbkdf_ ? &*pbkdf_ : nullptr);
  if (key[0] == '~') {
    // Pending bank keys become the active ones once they have been read.
    store_->move(key, "@" + key.substr(1));
    write();
  }
  return keys;
}

std::optional<KeySet> KeyRing::get_keys(std::string_view name, const std::vector<std::string>& letters) const {
  const std::string key = entry_name(name);
  std::lock_guard lock(mutex_);
  std::optional<Json> entry = store_->get(key);
  if (!entry) return std::nullopt;
  return read_entry(key, *entry, pbkdf_ ? &*pbkdf_ : nullptr, &letters);
}

Json KeyRing::make_entry(const std::string& name, const KeySet& keyset) {
  const bool priv = is_private(name);
  Json entry = Json::object();
  for (const auto& [letter, key] : keyset) {
    if (!key->version().starts_with(letter)) throw RuntimeError("key type does not match key version");
    if (key->has_private() != priv)
      throw ValueError("key " + key->version() + " is not a " + (priv ? "private" : "public") + " key");
    Exported der = key->export_key("DER");
    std::string stored;
    if (priv) {
      if (!pbkdf_) throw RuntimeError("passphrase required to store private keys");
      stored = pbkdf_->encrypt(der.data.view(), pbkdf_iterations());
    } else {
      stored.assign(der.data.view());
    }
    Json certs = Json::array();
    for (const X509Ptr& cert : key->cert_chain()) certs.push_back(b64encode(cert->der()));
    Json record = Json::object();
    record["version"] = key->version();
    record["key"] = b64encode(stored);
    record["certs"] = std::move(certs);
    entry[letter] = std::move(record);
  }
  return entry;
}

void KeyRing::set(std::string_view name, const KeySet& keyset) {
  const std::string key = entry_name(name);
  std::lock_guard lock(mutex_);
  Json entry = make_entry(key, keyset);
  store_->set(key, entry);
  write();
}

void KeyRing::set_entries(const std::vector<std::pair<std::string, KeySet>>& entries,
                          const std::vector<std::string>& remove) {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, Json>> made;
  for (const auto& [name, keyset] : entries) {
    std::string key = entry_name(name);
    Json entry = make_entry(key, keyset);
    made.emplace_back(std::move(key), std::move(entry));
  }
  std::vector<std::string> gone;
  for (const std::string& name : remove) gone.push_back(entry_name(name));
  for (const auto& [key, entry] : made) store_->set(key, entry);
  for (const std::string& key : gone)
    if (store_->contains(key)) store_->erase(key);
  write();
}

void KeyRing::erase(std::string_view name) {
  const std::string key = entry_name(name);
  std::lock_guard lock(mutex_);
  if (!store_->contains(key)) return;
  store_->erase(key);
  write();
}

bool KeyRing::contains(std::string_view name) const {
  const std::string key = pytext::upper(name);
  std::lock_guard lock(mutex_);
  return store_->contains(key);
}

std::vector<std::string> KeyRing::names() const {
  std::lock_guard lock(mutex_);
  return store_->names();
}

long long KeyRing::set_pbkdf_iterations(long long iterations, std::optional<double> duration) {
  if (iterations < kMinIterations) throw ValueError("number of iterations must be at least 1000");
  // A blob holds the count in 3 bytes: refused here, not at the next key write.
  if (iterations > kMaxIterations) throw ValueError("max number of iterations exceeded");
  std::lock_guard lock(mutex_);
  long long calculated = 0;
  if (duration && *duration != 0) {
    std::optional<PBKDF2> dummy;
    if (!pbkdf_) dummy = PBKDF2::of_text(kCalibrationPassphrase);
    const PBKDF2& kdf = pbkdf_ ? *pbkdf_ : *dummy;
    const std::string salt(16, '\0');
    long long trials = 0;
    double runtime = 0;
    const double start = wall_clock();
    // Each trial is a key write's derivation, slices and checkpoints
    // included, so it times what a write costs; one more checkpoint after it.
    sliced([&] {
      kdf.derive(16, salt, 10000);
      ++trials;
      runtime = wall_clock() - start;
      return runtime >= 0.1;
    });
    double count = 10000.0 * static_cast<double>(trials) * *duration / runtime;
    // A NaN target must not quietly leave the minimum count in place.
    if (std::isnan(count)) throw ValueError("cannot convert float NaN to integer");
    // No more than a blob holds, however long the target.
    if (count >= static_cast<double>(kMaxIterations))
      calculated = kMaxIterations;
    else if (count > 0)
      calculated = static_cast<long long>(std::trunc(count));
  }
  iterations_ = calculated > iterations ? calculated : iterations;
  return *iterations_;
}

long long KeyRing::pbkdf_iterations() {
  std::lock_guard lock(mutex_);
  if (iterations_) return *iterations_;
  return set_pbkdf_iterations(10000, 0.05);
}

void KeyRing::write() {
  std::lock_guard lock(mutex_);
  if (keyfile_) save();
}

void KeyRing::save(std::string_view path) {
  std::lock_guard lock(mutex_);
  std::string target;
  if (!path.empty())
    target = path;
  else if (keyfile_)
    target = *keyfile_;
  else
    throw ValueError("path to key file required");
  target = key_file_path(target);
  const bool moving = !keyfile_ || target != *keyfile_;
  if (moving) {
    if (path_exists(target)) throw RuntimeError("file already exists");
    KeyRingPtr other = find_in(registry().paths, target);
    if (other && other.get() != this) throw RuntimeError("file already loaded by another instance");
  }
  const std::string text = key_file_text(store_->snapshot());
  // The ring follows the file as soon as it is in place, also when only the
  // folder sync after the rename failed and the error is still reported.
  auto adopt = [&] {
    if (moving && keyfile_) drop_path(*keyfile_, this);
    keyfile_ = target;
    seen_ = text;
    // Not yet shared while the constructor converts a file: open_keyring
    // enters the ring itself then.
    if (KeyRingPtr self = weak_from_this().lock()) enter_in(registry().paths, target, self);
  };
  try {
    if (moving)
      create_key_file(target, text);
    else
      rewrite_key_file(target, text, seen_);
  } catch (const FileInPlaceError&) {
    adopt();
    throw;
  }
  adopt();
}

void KeyRing::check_writable() const {
  std::lock_guard lock(mutex_);
  if (keyfile_) check_key_file_writable(*keyfile_, seen_);
}

void KeyRing::change_passphrase(std::string_view passphrase) {
  if (passphrase.empty()) throw ValueError("passphrase required");
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, KeySet>> kept;
  for (const std::string& name : store_->names()) {
    if (name.empty() || name[0] != '#') continue;
    if (std::optional<KeySet> keys = get(name)) kept.emplace_back(entry_name(name), std::move(*keys));
  }
  std::optional<PBKDF2> old = std::exchange(pbkdf_, PBKDF2::of_text(passphrase));
  // Everything is encrypted again first, then stored and written once; on
  // any failure before the new file is in place, the ring and its file keep
  // the old passphrase.
  std::vector<std::pair<std::string, std::optional<Json>>> before;
  try {
    std::vector<std::pair<std::string, Json>> fresh;
    for (const auto& [name, keys] : kept) fresh.emplace_back(name, make_entry(name, keys));
    for (const auto& [name, entry] : fresh) {
      before.emplace_back(name, store_->get(name));
      store_->set(name, entry);
    }
    if (!fresh.empty()) write();
  } catch (const FileInPlaceError&) {
    throw;  // the file holds the new passphrase: so does the ring
  } catch (...) {
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
      if (it->second)
        store_->set(it->first, *it->second);
      else
        store_->erase(it->first);
    }
    pbkdf_ = std::move(old);
    throw;
  }
}

}  // namespace kestrum::ebics
