/*
 * Builds the XML order data of the key-management orders from the keys of a key set or of the
 * client's user. Each public function makes its own document and an ElementMaker bound to it, with
 * the namespaces that document declares; the helpers build every key element from that maker, so
 * the elements take the document's prefixes. Per key, the helpers write its certificates, RSA
 * modulus and exponent, and version. The order documents then put those elements under one root,
 * followed by PartnerID and UserID.
 */
#include "ebics/keymgmt/order_data.hpp"

#include <string>
#include <vector>

#include "core/codecs.hpp"
#include "core/dates.hpp"
#include "ebics/setup/setup.hpp"
#include "xml/maker.hpp"

namespace kestrum::ebics {

namespace {

// Looks a key up by its one-letter name and throws KeyError carrying only that letter when the set
// lacks it.
const EbicsKey& member(const KeySet& keys, char letter) {
  EbicsKeyPtr key = keys.get(std::string(1, letter));
  if (!key) throw KeyError(std::string(1, letter));
  return *key;
}

// The certificates of a key in one ds:X509Data, own certificate first;
// nothing when it has none.
xml::Element certificate_list(xml::ElementMaker& E, const EbicsKey& key) {
  // A key without certificates yields a default-constructed element in place of ds:X509Data.
  if (key.cert_chain().empty()) return {};
  std::vector<xml::Element> certificates;
  for (const X509Ptr& cert : key.cert_chain()) certificates.push_back(E("ds:X509Certificate", b64encode(cert->der())));
  return E("ds:X509Data", certificates);
}

// A <word>PubKeyInfo element. `prefix` names the element's namespace: empty
// where it is the maker's default, else "S001:" for the signature key
// inside a protocol document. Only the signature key carries a time stamp.
xml::Element key_info(xml::ElementMaker& E, const std::string& prefix, std::string_view word, const EbicsKey& key,
                      bool timestamp) {
  std::string name(word);
  // The modulus and exponent are written from their stored base64 forms.
  xml::Element value = E("ds:RSAKeyValue", E("ds:Modulus", key.mod().base64), E("ds:Exponent", key.exp().base64));
  // Children go in this order: certificates, PubKeyValue, version. With word "Signature" and
  // prefix "S001:", this gives S001:SignaturePubKeyInfo holding S001:PubKeyValue and
  // S001:SignatureVersion.
  return E(prefix + name + "PubKeyInfo", certificate_list(E, key),
           E(prefix + "PubKeyValue", value, timestamp ? E(prefix + "TimeStamp", iso_timestamp()) : xml::Element()),
           E(prefix + name + "Version", key.version()));
}

// Only the signature element is stamped, with the time of the call.
xml::Element signature_info(xml::ElementMaker& E, const std::string& prefix, const EbicsKey& key) {
  return key_info(E, prefix, "Signature", key, true);
}
xml::Element authentication_info(xml::ElementMaker& E, const EbicsKey& key) {
  return key_info(E, "", "Authentication", key, false);
}
xml::Element encryption_info(xml::ElementMaker& E, const EbicsKey& key) {
  return key_info(E, "", "Encryption", key, false);
}

// HIA and HCA: the same document under two names.
xml::Document auth_and_encryption(const ClientContext& client, std::string_view root, const EbicsKey& x,
                                  const EbicsKey& e) {
  xml::Document doc;
  // The client's protocol version is the default namespace here, so the key elements carry no
  // prefix.
  xml::ElementMaker E(doc, xml_prefix_map(), {client.version(), "ds"});
  xml::Element auth = authentication_info(E, x);
  xml::Element enc = encryption_info(E, e);
  // The authentication element precedes the encryption element, then PartnerID and UserID.
  doc.set_root(E(root, auth, enc, E("PartnerID", client.partner_id()), E("UserID", client.user_id())));
  return doc;
}

// Certificates and version only, with no RSA numbers: "Signature" gives SignatureCertificateInfo
// and SignatureVersion.
xml::Element certificate_info(xml::ElementMaker& E, std::string_view word, const EbicsKey& key) {
  std::string name(word);
  return E(name + "CertificateInfo", certificate_list(E, key), E(name + "Version", key.version()));
}

}  // namespace

xml::Document signature_pub_key_info(const KeySet& keys) {
  const EbicsKey& a = member(keys, 'A');
  xml::Document doc;
  // S001 is the default namespace, so the signature element is built with an empty prefix.
  xml::ElementMaker E(doc, xml_prefix_map(), {"S001", "ds"});
  doc.set_root(signature_info(E, "", a));
  return doc;
}

xml::Document authentication_pub_key_info(std::string_view version, const KeySet& keys) {
  const EbicsKey& x = member(keys, 'X');
  xml::Document doc;
  xml::ElementMaker E(doc, xml_prefix_map(), {std::string(version), "ds"});
  doc.set_root(authentication_info(E, x));
  return doc;
}

xml::Document encryption_pub_key_info(std::string_view version, const KeySet& keys) {
  const EbicsKey& e = member(keys, 'E');
  xml::Document doc;
  xml::ElementMaker E(doc, xml_prefix_map(), {std::string(version), "ds"});
  doc.set_root(encryption_info(E, e));
  return doc;
}

xml::Document signature_pub_key_order_data(const ClientContext& client, const KeySet& keys) {
  const EbicsKey& a = member(keys, 'A');
  xml::Document doc;
  xml::ElementMaker E(doc, xml_prefix_map(), {"S001", "ds"});
  xml::Element info = signature_info(E, "", a);
  doc.set_root(E("SignaturePubKeyOrderData", info, E("PartnerID", client.partner_id()), E("UserID", client.user_id())));
  return doc;
}

xml::Document hia_request_order_data(const ClientContext& client) {
  // HIA takes the user's own keys from the client rather than from a key set.
  EbicsKeyPtr x = client.user_key('X');
  EbicsKeyPtr e = client.user_key('E');
  return auth_and_encryption(client, "HIARequestOrderData", *x, *e);
}

xml::Document hca_request_order_data(const ClientContext& client, const KeySet& keys) {
  return auth_and_encryption(client, "HCARequestOrderData", member(keys, 'X'), member(keys, 'E'));
}

xml::Document hcs_request_order_data(const ClientContext& client, const KeySet& keys) {
  const EbicsKey &x = member(keys, 'X'), &e = member(keys, 'E'), &a = member(keys, 'A');
  xml::Document doc;
  // Three namespaces are declared here; S001 is not the default, so the signature element below
  // gets the "S001:" prefix.
  xml::ElementMaker E(doc, xml_prefix_map(), {client.version(), "S001", "ds"});
  xml::Element auth = authentication_info(E, x);
  xml::Element enc = encryption_info(E, e);
  xml::Element sig = signature_info(E, "S001:", a);
  doc.set_root(
      E("HCSRequestOrderData", auth, enc, sig, E("PartnerID", client.partner_id()), E("UserID", client.user_id())));
  return doc;
}

xml::Document h3k_request_order_data(const ClientContext& client) {
  // H3K reads all three keys from the client's user, like HIA.
  EbicsKeyPtr a = client.user_key('A'), x = client.user_key('X'), e = client.user_key('E');
  xml::Document doc;
  xml::ElementMaker E(doc, xml_prefix_map(), {client.version(), "ds"});
  xml::Element sig = certificate_info(E, "Signature", *a);
  xml::Element auth = certificate_info(E, "Authentication", *x);
  xml::Element enc = certificate_info(E, "Encryption", *e);
  doc.set_root(
      E("H3KRequestOrderData", sig, auth, enc, E("PartnerID", client.partner_id()), E("UserID", client.user_id())));
  return doc;
}

}  // namespace kestrum::ebics
