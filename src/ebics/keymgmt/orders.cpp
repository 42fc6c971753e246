#include "ebics/keymgmt/orders.hpp"

#include <algorithm>
#include <ctime>
#include <functional>

#include "core/codecs.hpp"
#include "core/errors.hpp"
#include "core/libc_locked.hpp"
#include "core/log.hpp"
#include "ebics/keymgmt/order_data.hpp"
#include "ebics/keys/coding.hpp"
#include "ebics/messages/requests.hpp"
#include "ebics/messages/signature.hpp"
#include "xml/serialize.hpp"

namespace kestrum::ebics {

namespace {

ClientContextPtr context(EbicsClient& client) { return client.shared_from_this(); }

// The text of the first OrderID anywhere in the bank's answer.
std::optional<std::string> order_id_of(const Response& answer) {
  if (xml::Element e = answer.find("*/OrderID")) return e.text();
  return std::nullopt;
}

// An element the order cannot go on without.
xml::Element required(xml::Element e) {
  if (!e) throw AttributeError("'NoneType' object has no attribute 'text'");
  return e;
}

// INI and HIA: the order data compressed and Base64-encoded, not encrypted.
std::optional<std::string> send_unsecured(EbicsClient& client, std::string_view order_type,
                                          const xml::Document& order_data) {
  std::string data = pack(xml::render(order_data.root()));
  std::optional<std::string> id = client.order_id();
  Response answer = EbicsRequest::unsecured(context(client), order_type, data, id.value_or("")).send();
  if (id) return id;
  return order_id_of(answer);
}

// --- key replacement ------------------------------------------------------------------

constexpr const char* kLogger = "kestrum.ebics";

// What stops the new keys from being stored once the bank holds them: a
// ring without passphrase, a key file that another process changed, or
// one whose folder takes no new file (probed with the very temporary file a
// write of the key file makes).
void check_can_store(const KeyRing& ring) {
  if (!ring.has_passphrase()) throw RuntimeError("passphrase required to store private keys");
  ring.check_writable();
}

// `prefix` and the local date and time. A name that an entry already has (a
// replacement earlier in the same second) moves on by a second: an entry is
// never overwritten.
std::string dated_name(const KeyRing& ring, std::string_view prefix) {
  for (std::time_t t = std::time(nullptr);; ++t) {
    const std::tm tm = libc::local_time(t);
    char text[32];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%d_%H:%M:%S", &tm);
    std::string name = std::string(prefix) + std::string(text, n);
    if (!ring.contains(name)) return name;
  }
}

// The recovery entry of a change known not to be at the bank goes again:
// the key file ends as it was. Should that write fail, the entry stays and
// is named.
void drop_recovery_entry(KeyRing& ring, const std::string& order_type, const std::string& name,
                         UploadOutcome outcome) {
  try {
    ring.erase(name);
  } catch (const Error& e) {
    const char* ended = outcome == UploadOutcome::kRefused ? "was refused" : "did not reach the bank";
    log::warning(kLogger, "order %s %s; its new keys stay in the key file as %s: %s",
                 {order_type, std::string(ended), quoted_names({name}), std::string(e.message())});
  }
}

// After a key change failed: one known not to be at the bank (not sent, or
// refused in a signed answer to its first send) removes the recovery entry
// again (the key file ends as it was); any other end leaves the outcome
// unknown, so the entry stays and is named,
// with the pending entries of earlier changes whose outcome is still open
// (the newest ten, each with its order told against `current`).
void settle_failed_change(KeyRing& ring, const KeySet& current, const std::string& order_type,
                          const std::optional<std::string>& recovery, UploadOutcome outcome) {
  if (!recovery) return;
  if (outcome == UploadOutcome::kNotSent || outcome == UploadOutcome::kRefused) {
    drop_recovery_entry(ring, order_type, *recovery, outcome);
    return;
  }
  std::vector<std::string> earlier = pending_entries(ring);
  std::erase(earlier, *recovery);
  if (earlier.empty()) {
    // The same order sent again with the current keys tells: the bank takes
    // it only if it still holds them.
    const long long refusal = order_type == "PUB" ? 91301 : 61001;
    log::warning(kLogger,
                 "order %s ended without a valid answer from the bank; its new keys are kept in the key ring as %s: "
                 "send %s again to learn which keys the bank holds (refused with code %d: it holds these)",
                 {order_type, quoted_names({*recovery}), order_type, refusal});
    return;
  }
  // A refusal of the next check no longer points to one set: the bank may
  // hold any of the pending ones.
  const std::string beside =
      pending_listing(ring, earlier, current, "the new keys of earlier changes", "earlier changes");
  log::warning(kLogger,
               "order %s ended without a valid answer from the bank; its new keys are kept in the key ring as %s, "
               "beside %s; the bank holds the current keys or those of one of these entries: keep them all and find "
               "out which with the check of the README (\"After a key change without an answer\", step 5)",
               {order_type, quoted_names({*recovery}), beside});
}

// Whether the ring's key file on disk holds the entry. A failed write leaves
// the file as it was (a folder turned read-only) or none at all (its folder
// gone).
bool key_file_holds(const KeyRing& ring, const std::string& name) {
  std::optional<std::string> path = ring.keyfile();
  if (!path) return false;
  try {
    return read_key_file(*path).contains(name);
  } catch (const Error&) {
    return false;
  }
}

using OrderData = std::function<xml::Document(const ClientContext&, const KeySet&)>;

// Replaces the keys of `letters` (in that order) and announces the new set
// with `order_data` as an upload of `order_type`.
std::optional<std::string> replace_keys(EbicsClient& client, std::string_view order_type, std::string_view letters,
                                        long long bitlength, const std::optional<std::string>& keyversion,
                                        const OrderData& order_data) {
  const UserPtr& user = client.user();
  if (!user) throw no_user_error("_keys");
  const KeyRingPtr& ring = user->keyring();
  check_can_store(*ring);

  const KeySet old = user->keys();
  auto old_key = [&](char letter) {
    EbicsKeyPtr key = old.get(std::string(1, letter));
    if (!key) throw KeyError(std::string(1, letter));
    return key;
  };
  KeySet fresh = old;  // the members not replaced stay the very same keys
  for (char letter : letters) {
    std::string version = letter == 'A' && keyversion ? *keyversion : old_key(letter)->version();
    fresh.put(std::string(1, letter), EbicsKey::generate(version, bitlength));
  }
  for (char letter : letters) {
    const std::vector<X509Ptr>& chain = old_key(letter)->cert_chain();
    if (chain.empty()) continue;
    DnEntries names;
    for (auto& [name, value] : chain.front()->distinguished_names())
      names.emplace_back(std::move(name), DnValue{DnValue::kText, std::move(value)});
    fresh.get(std::string(1, letter))->set_certificate({}, names);
  }
  const std::string data = xml::render(order_data(client, fresh).root());
  const std::string type(order_type);

  // From the request that carries the new public keys on, the bank may hold
  // them while its answer never comes: the new private keys are in the key
  // file before that request goes out, under a recovery entry.
  std::optional<std::string> recovery;
  auto keep_new_keys = [&] {
    std::string name = dated_name(*ring, kPendingEntryPrefix);
    try {
      ring->set(name, fresh);
    } catch (...) {
      // Nothing was sent, so nothing is to recover; the write's own error
      // is the one to report, whatever the removal meets.
      try {
        ring->erase(name);
      } catch (const Error&) {}
      throw;
    }
    recovery = std::move(name);
  };

  // Signed and authenticated with the current keys: the user switches only
  // once the bank has accepted the new ones.
  std::optional<std::string> id;
  UploadOutcome outcome = UploadOutcome::kNotSent;
  try {
    id = client.upload(order_type, data, nullptr, false, keep_new_keys, &outcome);
  } catch (...) {
    // An HTTP status counts as unknown: a proxy or gateway may answer it
    // after the bank took the keys.
    settle_failed_change(*ring, old, type, recovery, outcome);
    throw;
  }

  std::string backup = dated_name(*ring, "#USER_BACKUP_");
  std::vector<std::string> done;
  if (recovery) done.push_back(*recovery);
  try {
    ring->set_entries({{backup, old}, {"#USER", fresh}}, done);
  } catch (...) {
    // The bank holds the new keys now: dropping them would lock the
    // subscriber out. The key file may still have them under the recovery
    // entry; the ring has them as "#USER", so the caller can save it
    // elsewhere.
    user->set_keys(fresh);
    if (recovery && key_file_holds(*ring, *recovery))
      log::warning(kLogger, "the key file did not take the new keys of order %s; they are kept in it as %s",
                   {type, quoted_names({*recovery})});
    else
      log::warning(kLogger,
                   "the key file did not take the new keys of order %s and does not hold them: this EbicsUser holds "
                   "them (the bank does too); keyring.save(path) writes them to a key file",
                   {type});
    throw;
  }
  user->set_keys(std::move(fresh));
  return id;
}

// --- the bank's keys --------------------------------------------------------------------

// One bank key of the HPB order data: from its version, modulus and
// exponent, or, without a version, from its first certificate; the
// certificates (if any) become its chain.
EbicsKeyPtr bank_key(xml::Element root, const std::string& word, const char* implied_version) {
  const std::string info = "*/" + word + "PubKeyInfo/";
  std::string version = required(root.find(info + word + "Version")).text_or_empty();
  EbicsKeyPtr key;
  if (!version.empty()) {
    std::vector<BigNum> numbers;
    numbers.push_back(bytes_to_long(b64decode(required(root.find(info + "*/Modulus")).text_or_empty())));
    numbers.push_back(bytes_to_long(b64decode(required(root.find(info + "*/Exponent")).text_or_empty())));
    key = EbicsKey::from_numbers(version, numbers);
  }
  std::vector<CertSource> chain;
  for (xml::Element cert : root.findall(info + "*/X509Certificate"))
    chain.emplace_back(b64decode(cert.text_or_empty()));
  if (!chain.empty()) {
    // A key type has one key version; the answer names none here.
    if (!key)
      key = EbicsKey::from_pkey(implied_version, X509Cert::parse(std::get<std::string>(chain[0]))->public_key());
    key->set_certificate(chain);
  }
  if (!key) throw AttributeError("'NoneType' object has no attribute 'version'");
  return key;
}

}  // namespace

VersionTable HEV(EbicsClient& client) {
  Response answer = EbicsRequest::hev(context(client)).send();
  VersionTable out;
  for (xml::Element e : answer.findall("*/VersionNumber")) {
    std::optional<std::string> protocol = e.attr("ProtocolVersion");
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& entry) { return entry.first == protocol; });
    if (it != out.end())
      it->second = e.text();
    else
      out.emplace_back(std::move(protocol), e.text());
  }
  return out;
}

std::optional<std::string> INI(EbicsClient& client) {
  KeySet keys{{"A", client.user_key('A')}};
  return send_unsecured(client, "INI", signature_pub_key_order_data(client, keys));
}

std::optional<std::string> HIA(EbicsClient& client) {
  return send_unsecured(client, "HIA", hia_request_order_data(client));
}

std::optional<std::string> H3K(EbicsClient& client) {
  if (client.version() < "H004") throw NotImplementedError("H3K is not available before version H004");
  if (!client.user()) throw no_user_error("_keys");
  for (const auto& [letter, key] : client.user()->keys())
    if (key->cert_chain().empty()) throw RuntimeError("no certificate available for key '" + key->version() + "'");
  std::string data = xml::render(h3k_request_order_data(client).root());
  std::string signature = xml::render(user_signature_data(client, data).root());
  Response answer = EbicsRequest::unsigned_request(context(client), "H3K", pack(signature), pack(data)).send();
  return order_id_of(answer);
}

std::optional<std::string> PUB(EbicsClient& client, long long bitlength, std::optional<std::string> keyversion) {
  return replace_keys(client, "PUB", "A", bitlength, keyversion, signature_pub_key_order_data);
}

std::optional<std::string> HCA(EbicsClient& client, long long bitlength) {
  return replace_keys(client, "HCA", "EX", bitlength, std::nullopt, hca_request_order_data);
}

std::optional<std::string> HCS(EbicsClient& client, long long bitlength, std::optional<std::string> keyversion) {
  return replace_keys(client, "HCS", "AEX", bitlength, keyversion, hcs_request_order_data);
}

std::string HPB(EbicsClient& client) {
  Response answer = EbicsRequest::no_pub_key_digests(context(client), "HPB").send();
  Secret transaction_key = client.user_key('E')->decrypt(required(answer.find("*/TransactionKey")).text_or_empty());
  std::string data = unpack(required(answer.find("*/OrderData")).text_or_empty(), transaction_key.view());
  xml::Document doc = xml::Document::parse(data);
  KeySet keys;
  keys.put("X", bank_key(doc.root(), "Authentication", "X002"));
  keys.put("E", bank_key(doc.root(), "Encryption", "E002"));
  const BankPtr& bank = client.bank();
  bank->keyring()->set("~" + bank->hostid(), keys);
  return keys.get("X")->str() + "\n" + keys.get("E")->str();
}

}  // namespace kestrum::ebics
