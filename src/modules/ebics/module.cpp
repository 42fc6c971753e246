// The module kestrum.ebics as Python sees it. The set-up takes what the
// module needs from outside (certifi, the package version, the payment
// documents, the MT940 parser) and chooses the crypto backend; the load step
// then defines the EBICS classes in their definition order, which is also
// the order in which the public ones are published (`__all__`).
#include "modules/common/module.hpp"

#include <pybind11/pybind11.h>

#include "ebics/setup/setup.hpp"
#include "modules/common/caller_object.hpp"
#include "modules/common/instance.hpp"
#include "modules/ebics/client_module.hpp"
#include "modules/ebics/ebics_module.hpp"
#include "modules/ebics/keyring_module.hpp"

namespace py = pybind11;
namespace api = kestrum::py_api;
namespace em = kestrum::ebics_module;

// The module's own entry: an error of the set-up reaches the importer as it
// was raised (Python's ImportError for a missing package, the backend
// choice's own ImportError), not wrapped in a generic one.
KESTRUM_MODULE(ebics, m) {
  api::begin_module(m, "kestrum.ebics",
                    "\nEBICS client module of the Python Kestrum package.\n\nThis module defines functions and classes "
                    "to work with EBICS.\n");
  em::register_key_errors();
  std::string version = em::run_setup();

  // --- load step, in definition order --------------------------------------------
  kestrum::ebics::set_product_version(version);
  // The CA bundle of certifi is located once; every verified request uses it.
  kestrum::ebics::set_default_ca_file(em::certifi_where());
  // PBKDF2, the order-data functions, X509 and EbicsKey: internal, reached
  // only through public objects.
  em::init_keys(m);
  // Held here for the life of the process: once they are no module
  // attributes, only their own reference cycles would keep the types, and a
  // garbage collection would free them under pybind11's type registry.
  static py::list* internal_types = new py::list();
  api::CallerObject attributes = m.attr("__dict__");
  for (const char* internal : {"PKey", "X509", "EbicsKey"}) {
    internal_types->append(m.attr(internal));
    attributes.del_item(py::str(internal));
  }
  // The key ring (through its metaclass KeyRingSingleton), EbicsBank and
  // EbicsUser, published in this order.
  em::init_keyring(m);
  // The order-parameter table, EbicsClient and EbicsClientCompat (published);
  // the namespace table, the signature document, the key-management order
  // data and the request documents are the core's.
  em::init_client(m);
  // The three errors (published) with their return-code tables.
  em::init_errors(m);

  api::guard_unbuilt_instances("kestrum.ebics");
}
