// The key-management orders of the EBICS client: the bank's protocol
// versions (HEV), a new subscriber's keys (INI and HIA, or H3K with
// certificates), the bank's keys (HPB) and the replacement of the
// subscriber's keys (PUB, HCA, HCS).
//
//   INI(*client);                        // the public signature key
//   HIA(*client);                        // authentication and encryption keys
//   // ... the letter; the bank activates the subscriber
//   std::string text = HPB(*client);     // pending until bank->activate_keys()
//   PUB(*client);                        // a new signature key; the old set kept as a backup
//
// None of them retries anything or catches anything. HEV, INI, HIA, H3K and
// HPB need no bank keys and their answers carry no signature to check.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ebics/client/client.hpp"

namespace kestrum::ebics {

// The protocol versions the bank names ("H004" -> "02.50"), in the order of
// its answer; a later entry for the same version replaces the value of the
// earlier one. An element without attribute or text gives none there.
using VersionTable = std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>;
KESTRUM_API VersionTable HEV(EbicsClient& client);

// The order id: under "H003" the one the client drew, under "H004" the
// bank's (none when its answer has none).
KESTRUM_API std::optional<std::string> INI(EbicsClient& client);
KESTRUM_API std::optional<std::string> HIA(EbicsClient& client);
// NotImplementedError "H3K is not available before version H004", then
// RuntimeError "no certificate available for key '%s'" for the first key
// without a certificate; nothing is sent then.
KESTRUM_API std::optional<std::string> H3K(EbicsClient& client);

// Replace the signature key (PUB), the authentication and encryption keys
// (HCA) or all three (HCS) with new keys of `bitlength` bits; a new
// signature key has `keyversion`, else the current key's version. A new key
// gets a self-issued certificate with the subject of the old key's own
// certificate when the old key had one. Before any key is made: the key
// ring must be able to store them (RuntimeError "passphrase required to
// store private keys"; the RuntimeError of a key file that another process
// changed; the OSError of a key file folder that cannot be written). The
// keys go to the bank as an upload signed with the current keys.
//
// Once the bank has opened the upload, before the request that carries the
// new public keys, the new set is written to the key ring as the recovery
// entry "#USER_PENDING_<local date and time>", so that keys the bank may
// take are never lost (an answer that does not come, a killed process).
// When the bank has accepted the change, "#USER_BACKUP_<local date and
// time>" (the old set; a second later when an entry of that second exists)
// and "#USER" (the new set) are written and the recovery entry removed, in
// one replacement of the key file, and the user switches to the new set; if
// that write fails, the user still switches (the bank holds the new keys),
// the ring holds them as "#USER" and the error propagates, after a WARNING
// that says where they are: in the key file under the recovery entry when
// the file on disk still holds it, else only in the user (and at the bank),
// to be saved elsewhere. When the bank refuses the change (a return code in
// an answer it signed, to a transfer sent once), the recovery entry goes
// again and the key file ends as it was. Any other failure, an HTTP status
// among them (it may come from a gateway after the bank took the keys),
// leaves the outcome unknown: the entry stays, a WARNING names it (with the
// pending entries of earlier changes, if any, oldest first, the newest ten
// of them and each with its order: the bank may hold any of them) and the
// error propagates unchanged. Every WARNING gives entry names in single
// quotes.
// Returns the upload's order id.
KESTRUM_API std::optional<std::string> PUB(EbicsClient& client, long long bitlength = 2048,
                                           std::optional<std::string> keyversion = std::nullopt);
KESTRUM_API std::optional<std::string> HCA(EbicsClient& client, long long bitlength = 2048);
KESTRUM_API std::optional<std::string> HCS(EbicsClient& client, long long bitlength = 2048,
                                           std::optional<std::string> keyversion = std::nullopt);

// Downloads the bank's authentication and encryption keys (with their
// certificates, if any) and stores them as the bank's pending keys ("~" and
// the host id); EbicsBank::activate_keys makes them the active ones. Returns
// the two keys' text forms, "X" then "E", one line feed between them.
KESTRUM_API std::string HPB(EbicsClient& client);

}  // namespace kestrum::ebics
