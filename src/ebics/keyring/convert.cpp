// Key files of the earlier format hold single keys: "X002", "E002", "A005",
// "A006" for the subscriber, "HOST.X002" and "_HOST.X002" for a bank's
// active and pending keys; each value is the Base64 of IV and ciphertext
// under a key derived with 1000 iterations. They become key ring entries
// when a ring opens them.
#include <algorithm>

#include "core/codecs.hpp"
#include "core/log.hpp"
#include "core/pytext.hpp"
#include "ebics/keyring/keyring.hpp"

namespace kestrum::ebics {

namespace {

constexpr long long kEarlierIterations = 1000;

Json record(const std::string& version, const std::string& key_b64) {
  Json rec = Json::object();
  rec["version"] = version;
  rec["key"] = key_b64;
  rec["certs"] = Json::array();
  return rec;
}

}  // namespace

void KeyRing::convert_earlier_format() {
  if (!pbkdf_) throw ValueError("passphrase required");
  // The earlier value is a blob without its iteration field: the field for
  // 1000 iterations is put in front.
  auto decrypt = [this](const std::string& name) {
    std::optional<Json> value = store_->get(name);
    if (!value || !value->is_string()) throw TypeError("key " + name + " of the earlier key file is no text");
    std::string raw = b64decode(value->get_ref<const std::string&>());
    long long iv = 0;
    for (unsigned char c : std::string_view(raw).substr(0, 3)) iv = (iv << 8) | c;
    const long long field = kEarlierIterations ^ iv;
    std::string blob;
    blob += static_cast<char>((field >> 16) & 0xFF);
    blob += static_cast<char>((field >> 8) & 0xFF);
    blob += static_cast<char>(field & 0xFF);
    blob += raw;
    return pbkdf_->decrypt(blob);
  };

  // Everything is worked out before the table changes: a failure (above all
  // a wrong passphrase, which shows only when a user key does not read as a
  // key) leaves the table, and the file, as they were.
  const std::vector<std::string> names = store_->names();
  std::vector<std::string> user_members;
  Json user = Json::object();
  for (const char* version : {"X002", "E002", "A005", "A006"}) {
    if (!store_->contains(version)) continue;
    Secret der = decrypt(version);
    EbicsKey::from_bytes(version, der.view(), std::nullopt);
    std::string blob = pbkdf_->encrypt(der.view(), pbkdf_iterations());
    user[std::string(1, version[0])] = record(version, b64encode(blob));
    user_members.push_back(version);
  }
  Json banks = Json::object();
  for (const std::string& name : names) {
    if (std::find(user_members.begin(), user_members.end(), name) != user_members.end()) continue;
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) throw ValueError("not enough values to unpack (expected 2, got 1)");
    const std::string host = name.substr(0, dot), version = name.substr(dot + 1);
    // Upper case, as every entry operation looks names up.
    std::string entry = pytext::upper(host.starts_with("_") ? "~" + host.substr(1) : "@" + host);
    if (version.empty()) throw IndexError("string index out of range");
    Secret der = decrypt(name);
    if (!banks.contains(entry)) banks[entry] = Json::object();
    banks[entry][version.substr(0, 1)] = record(version, b64encode(der.view()));
  }

  for (const std::string& name : names) store_->erase(name);
  store_->set("#USER", user);
  for (auto it = banks.begin(); it != banks.end(); ++it) store_->set(it.key(), it.value());
  write();
  log::info("kestrum.ebics", "converted key storage to new format");
}

}  // namespace kestrum::ebics
