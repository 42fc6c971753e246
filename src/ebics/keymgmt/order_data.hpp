// The order data of the key-management orders: the key information elements
// that carry one public key (its certificates, RSA numbers and version) and
// the documents that INI, HIA, H3K, PUB, HCA and HCS send.
//
//   xml::Document ini = signature_pub_key_order_data(client, user_keys);
//   std::string order_data = xml::render(ini.root());
//
// Every document declares its namespaces once, on its root; a key
// information element placed into a document takes the document's prefixes
// (in the HCS document the signature key's elements are written "S001:...").
// A key's certificates travel in one ds:X509Data, own certificate first: the
// schemas allow one ds:X509Data per key. A key without certificates has none.
#pragma once
#include <string_view>

#include "ebics/keyring/keyring.hpp"
#include "ebics/messages/context.hpp"
#include "xml/document.hpp"

namespace kestrum::ebics {

// --- key information elements, each the root of its own document -------------------
// KeyError (the letter) when `keys` lacks the key the element carries.

// SignaturePubKeyInfo (S001) of key "A", with the time stamp of the call.
KESTRUM_API xml::Document signature_pub_key_info(const KeySet& keys);
// AuthenticationPubKeyInfo of key "X" / EncryptionPubKeyInfo of key "E", in
// the namespace of the protocol version ("H003" or "H004"; KeyError for
// another).
KESTRUM_API xml::Document authentication_pub_key_info(std::string_view version, const KeySet& keys);
KESTRUM_API xml::Document encryption_pub_key_info(std::string_view version, const KeySet& keys);

// --- order-data documents ---------------------------------------------------------
// PartnerID and UserID always come from the client's user (AttributeError
// without one); `keys` is the key set to announce.

// INI and PUB (S001): the signature key of `keys`.
KESTRUM_API xml::Document signature_pub_key_order_data(const ClientContext& client, const KeySet& keys);
// HIA: the user's authentication and encryption keys.
KESTRUM_API xml::Document hia_request_order_data(const ClientContext& client);
// H3K: the certificates and versions of the user's three keys.
KESTRUM_API xml::Document h3k_request_order_data(const ClientContext& client);
// HCA: the authentication and encryption keys of `keys` (its signature key
// is not read).
KESTRUM_API xml::Document hca_request_order_data(const ClientContext& client, const KeySet& keys);
// HCS: all three keys of `keys`.
KESTRUM_API xml::Document hcs_request_order_data(const ClientContext& client, const KeySet& keys);

}  // namespace kestrum::ebics
