#include "ebics/messages/signature.hpp"

#include <openssl/sha.h>

#include "ebics/setup/setup.hpp"
#include "xml/maker.hpp"

namespace kestrum::ebics {

xml::Document user_signature_data(const ClientContext& client, std::string_view data, bool prehashed) {
  EbicsKeyPtr key = client.user_key('A');
  std::string input;
  if (prehashed) {
    input = data;
  } else {
    input.reserve(data.size());
    for (char ch : data)
      if (ch != '\r' && ch != '\n' && ch != '\x1a') input += ch;
  }
  if (key->version() == "A006") {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    input.assign(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  std::string signature = key->sign(input, prehashed);

  xml::Document doc;
  xml::ElementMaker E(doc, xml_namespace("S001"));
  doc.set_root(E("UserSignatureData",
                 E("OrderSignatureData", E("SignatureVersion", key->version()), E("SignatureValue", signature),
                   E("PartnerID", client.partner_id()), E("UserID", client.user_id()))));
  return doc;
}

}  // namespace kestrum::ebics
