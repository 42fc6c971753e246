#include "ebics/messages/signature.hpp"

#include <openssl/evp.h>

#include <array>

#include "core/slices.hpp"
#include "ebics/keys/ossl.hpp"
#include "ebics/setup/setup.hpp"
#include "xml/maker.hpp"

namespace kestrum::ebics {

namespace {

// SHA-256 of the data, without its CR, LF and Ctrl-Z bytes when `filter`:
// the kept bytes go through a small buffer, never a copy of the order data.
// In slices: the order data may be large.
std::string sha256(std::string_view data, bool filter) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw RuntimeError("SHA-256 failed");
  auto update = [&](const char* p, size_t n) {
    if (n && EVP_DigestUpdate(ctx.get(), p, n) != 1) throw RuntimeError("SHA-256 failed");
  };
  if (!filter) {
    for_each_slice(data.size(), [&](size_t at, size_t n) { update(data.data() + at, n); });
  } else {
    // Branch-free: every byte is stored, and the count moves on for kept ones.
    static constexpr auto keep = [] {
      std::array<unsigned char, 256> t{};
      t.fill(1);
      t['\r'] = t['\n'] = t[0x1a] = 0;
      return t;
    }();
    char buffer[65536 + 1];
    size_t used = 0;
    for_each_slice(data.size(), [&](size_t at, size_t n) {
      for (char ch : data.substr(at, n)) {
        buffer[used] = ch;
        used += keep[static_cast<unsigned char>(ch)];
        if (used == sizeof buffer - 1) {
          update(buffer, used);
          used = 0;
        }
      }
    });
    update(buffer, used);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) throw RuntimeError("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace

xml::Document user_signature_data(const ClientContext& client, std::string_view data, bool prehashed) {
  EbicsKeyPtr key = client.user_key('A');
  std::string signature;
  if (key->version() == "A006")
    signature = key->sign(sha256(data, !prehashed), prehashed);
  else  // the signature over the data is the one over its digest
    signature = key->sign(prehashed ? std::string(data) : sha256(data, true), true);

  xml::Document doc;
  xml::ElementMaker E(doc, xml_namespace("S001"));
  doc.set_root(E("UserSignatureData",
                 E("OrderSignatureData", E("SignatureVersion", key->version()), E("SignatureValue", signature),
                   E("PartnerID", client.partner_id()), E("UserID", client.user_id()))));
  return doc;
}

}  // namespace kestrum::ebics
