// EbicsClient as Python sees it (client.cpp), for module.cpp and for the
// bindings that add order types to the class (keymgmt.cpp).
#pragma once
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "ebics/client/client.hpp"
#include "modules/ebics/ebics_module.hpp"

namespace kestrum::ebics_module {

// The core client behind a Python EbicsClient. It keeps the Python bank and
// user objects (the `bank` and `user` properties return them) and reads the
// class attributes a caller may set through its Python object: `_test` (the
// dry-run switch), `_DISTINCT_ORDER_PARAMS` and `_recent_uploads`. The
// exchanges with the bank and the packing of order data run without the
// GIL, and so do the wait for the client's turn and the wait for another
// thread's upload of the same order data.
class PyClient final : public UnlockedPost<ebics::EbicsClient> {
 public:
  PyClient(py_api::CallerObject bank, py_api::CallerObject user, ebics::BankPtr core_bank, ebics::UserPtr core_user,
           std::string version);
  ~PyClient() override;

  const py_api::CallerObject& py_bank() const { return bank_; }
  const py_api::CallerObject& py_user() const { return user_; }
  // The Python object of this client (possibly of the caller's subclass).
  py_api::CallerObject self() const;

  bool dry_run() const override;
  std::string order_params_style(std::string_view order_type) const override;

 protected:
  void run_unlocked(const std::function<void()>& work) const override;
  void wait_for_turn(ForkCheckedMutex& turn) const override;
  ebics::RecentUploads& upload_digests() const override;
  void wait_for_upload(const ebics::UploadClaim::Ended& ended) const override;
  void receipt_failed(const std::string& trans_id, std::exception_ptr error) const override;

 private:
  class Digests;
  py_api::CallerObject bank_, user_;
  std::unique_ptr<Digests> digests_;
};

using ClientClass = py::class_<PyClient, std::shared_ptr<PyClient>>;

// The client behind a Python EbicsClient; TypeError for other objects.
PyClient& client_of(const py_api::CallerObject& obj);

// Defines EbicsClient and EbicsClientCompat on m and publishes both, in this
// order (after EbicsUser, before the errors).
void init_client(py::module_& m);

// Adds the key-management orders (HEV, INI, HIA, H3K, PUB, HCA, HCS, HPB) to
// the client class, in their place among its methods (keymgmt.cpp).
void add_keymgmt_methods(ClientClass& cls);

}  // namespace kestrum::ebics_module
