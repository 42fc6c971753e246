/*
 * Default behaviours of the client context: the namespace lookup for version(), the module's
 * order-parameter style table, a refused order id generator and a plain urlopen() post.
 */
#include "ebics/messages/context.hpp"

#include "ebics/messages/order_params.hpp"
#include "ebics/setup/setup.hpp"

namespace kestrum::ebics {

ClientContext::~ClientContext() = default;

std::string ClientContext::protocol_namespace() const {
  std::string v = version();
  const char* uri = xml_namespace(v);
  // The null pointer xml_namespace gives for a version missing from its table becomes KeyError
  // carrying that version.
  if (!uri) throw KeyError(v);
  return uri;
}

std::string ClientContext::order_params_style(std::string_view order_type) const {
  return ebics::order_params_style(order_type);
}

std::string ClientContext::next_order_id(std::string_view) const {
  throw NotImplementedError("order id generator not implemented");
}

HttpResponse ClientContext::post(const std::string& url, std::string_view data, bool verified,
                                 std::optional<double> timeout) const {
  return urlopen(url, data, verified, timeout);
}

AttributeError no_user_error(std::string_view attribute) {
  return AttributeError("'NoneType' object has no attribute '" + std::string(attribute) + "'");
}

}  // namespace kestrum::ebics
