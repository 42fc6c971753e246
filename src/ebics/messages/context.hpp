// What the request layer reads from the EBICS client it works for. The
// client implements this over its bank and user; the request builders read
// it when a request is built, render and send when they run.
//
//   auto hpb = EbicsRequest::no_pub_key_digests(ctx, "HPB");
//   Response answer = hpb.send();
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "ebics/keys/ebics_key.hpp"
#include "ebics/messages/transport.hpp"

namespace kestrum::ebics {

class KESTRUM_API ClientContext {
 public:
  virtual ~ClientContext();

  // The protocol version, "H003" or "H004" (the default namespace of every
  // request but the version request).
  virtual std::string version() const = 0;
  // The namespace of version(): the module's namespace table entry. KeyError
  // (the version) for a version the table lacks.
  virtual std::string protocol_namespace() const;

  // The bank: host id, server URL, its active keys (the authentication key
  // "X" and the encryption key "E").
  virtual std::string host_id() const = 0;
  virtual std::string url() const = 0;
  virtual size_t bank_key_count() const = 0;
  // KeyError (the letter) when the bank has no key of that type.
  virtual EbicsKeyPtr bank_key(char type) const = 0;

  // The subscriber. Each throws AttributeError (no_user_error) when the
  // client has no user. system_id() is empty when the user has none.
  virtual std::string partner_id() const = 0;
  virtual std::string user_id() const = 0;
  virtual std::string system_id() const = 0;
  virtual bool manual_approval() const = 0;
  // The user's key of a type ("A" signature, "X" authentication, "E"
  // encryption); KeyError (the letter) when the user has none.
  virtual EbicsKeyPtr user_key(char type) const = 0;

  // Transport settings: time-out in seconds (none: no limit) and whether the
  // server's certificate and host name are verified.
  virtual std::optional<double> timeout() const = 0;
  virtual bool check_ssl_certificates() const = 0;
  // The dry-run switch: sending renders and then stops (DryRunStop).
  virtual bool dry_run() const = 0;

  // The order-parameter style of an order type: the client's style table
  // entry, "Standard" when it has none. By default the module's table.
  virtual std::string order_params_style(std::string_view order_type) const;
  // A client-side order id for protocol H003, from the bank's generator;
  // by default none is offered (NotImplementedError "order id generator not
  // implemented").
  virtual std::string next_order_id(std::string_view partner_id) const;

  // Posts one request. By default urlopen(); a client whose callers hold
  // the GIL overrides this to release it around the exchange.
  virtual HttpResponse post(const std::string& url, std::string_view data, bool verified,
                            std::optional<double> timeout) const;
};

using ClientContextPtr = std::shared_ptr<const ClientContext>;

// The error of reading user data from a client without a user, as Python
// reports an attribute of None: "'NoneType' object has no attribute 'x'".
KESTRUM_API AttributeError no_user_error(std::string_view attribute);

}  // namespace kestrum::ebics
