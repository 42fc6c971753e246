// Mandate as Python sees it: built from the path of a mandate PDF or from a
// MandateInfo dict; read-only apart from `recurrent`.
#include "modules/sepa/mandate.hpp"

#include <memory>
#include <string>

#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/entry.hpp"
#include "modules/common/module.hpp"
#include "modules/common/private_api.hpp"
#include "modules/common/threads.hpp"
#include "modules/sepa/sepa_module.hpp"
#include "sepa/model/account.hpp"
#include "sepa/model/mandate.hpp"

namespace kestrum::sepa_module {
namespace api = kestrum::py_api;
using sepa::Mandate;

namespace {

// A record value as the dict it came from would hold it.
py::object to_python(const Mandate::Value& v) {
  switch (v.type()) {
    case Mandate::Value::value_t::null: return py::none();
    case Mandate::Value::value_t::boolean: return py::bool_(v.get<bool>());
    case Mandate::Value::value_t::number_integer: return py::int_(v.get<long long>());
    case Mandate::Value::value_t::number_unsigned: return py::int_(v.get<unsigned long long>());
    case Mandate::Value::value_t::number_float: return py::float_(v.get<double>());
    case Mandate::Value::value_t::string: return api::text(v.get_ref<const std::string&>());
    case Mandate::Value::value_t::array: {
      py::list l;
      for (const auto& item : v) l.append(to_python(item));
      return l;
    }
    case Mandate::Value::value_t::object: {
      py::dict d;
      for (const auto& [key, item] : v.items()) d[api::text(key)] = to_python(item);
      return d;
    }
    default: return py::none();
  }
}

py::object to_python(const DateValue& v) {
  if (const auto* d = std::get_if<Date>(&v)) return api::from_date(*d);
  if (const auto* dt = std::get_if<DateTime>(&v)) return api::from_datetime(*dt);
  return py::none();
}

// The dict is only read: its JSON text is parsed into the core's record.
// json.dumps is Python code, and the dict the caller's (its items, their
// __str__ and __float__): a parked call.
sepa::MandateInfo record_of(const api::CallerObject& dict) {
  api::CallerObject dumps = api::CallerObject(api::import_or_park("json")).attr("dumps");
  return sepa::MandateInfo::parse_made(api::utf8(dumps.call(dict)));
}

}  // namespace

py::object account_object(const std::shared_ptr<sepa::Account>& account) {
  if (!account) return py::none();
  bool existed = static_cast<bool>(api::private_api::python_object(account.get(), typeid(sepa::Account)));
  py::object obj = py::cast(account);
  std::shared_ptr<Mandate> mandate = account->mandate();
  // A new wrapper of a mandate's debtor: tie the mandate to it once.
  if (!existed && mandate && mandate->debtor().get() == account.get())
    api::private_api::keep_alive(obj, py::cast(mandate));
  return obj;
}

void init_mandate(py::module_& m) {
  py::class_<Mandate, std::shared_ptr<Mandate>> cls(m, "Mandate", "SEPA mandate class.");
  // The class's own name: binding errors count no self, as ever.
  auto init = api::shared(api::Signature("Mandate", {api::P("path")})
                              .accepts("path", {api::cls(api::t_str()), api::cls(api::t_dict())}));
  api::def_init(
      cls, init,
      [](api::Call& c) {
        if (c[0].is_dict()) return Mandate::from_record(record_of(c[0]));
        // Reading the PDF may wait for its lock: other threads go on.
        std::string path = api::path_text(c[0]);
        return api::without_gil([&] { return Mandate::from_path(path); });
      },
      "Initializes the SEPA mandate instance.\n\n"
      ":param path: The path to a SEPA PDF file.");

  auto value = [&cls](const char* name, const Mandate::Value& (Mandate::*get)() const, const char* doc) {
    api::def_readonly<Mandate>(
        cls, name, [get](const Mandate& md) { return to_python((md.*get)()); }, doc);
  };
  auto date = [&cls](const char* name, const DateValue& (Mandate::*get)() const, const char* doc) {
    api::def_readonly<Mandate>(
        cls, name, [get](const Mandate& md) { return to_python((md.*get)()); }, doc);
  };
  value("mref", &Mandate::mref, "The mandate reference (read-only).");
  date("signed", &Mandate::signed_on, "The date of signature (read-only).");
  value("b2b", &Mandate::b2b, "Flag if it is a B2B mandate (read-only).");
  value("cid", &Mandate::cid, "The creditor id (read-only).");
  date("created", &Mandate::created, "The creation date (read-only).");
  date("modified", &Mandate::modified, "The last modification date (read-only).");
  date("executed", &Mandate::executed, "The last execution date (read-only).");
  value("closed", &Mandate::closed, "Flag if the mandate is closed (read-only).");
  api::def_readonly<Mandate>(
      cls, "debtor", [](const Mandate& md) { return account_object(md.debtor()); }, "The debtor account (read-only).");
  api::def_readonly<Mandate>(
      cls, "creditor", [](const Mandate& md) { return account_object(md.creditor()); },
      "The creditor account (read-only).");
  api::def_readonly<Mandate>(
      cls, "pdf_path", [](const Mandate& md) { return api::text_or_none(md.pdf_path()); },
      "The path to the PDF file (read-only).");
  api::def_property<Mandate>(
      cls, "recurrent", [](const Mandate& md) { return to_python(md.recurrent()); },
      [](Mandate& md, const api::CallerObject& v) {
        const bool recurrent = v.truth();
        api::changing_shared_objects([&] { md.set_recurrent(recurrent); });
      },
      "Flag whether this mandate is recurrent or not.");
  api::def_method<Mandate>(
      cls, api::Signature("Mandate.is_valid", {}), [](Mandate& md, api::Call&) { return py::bool_(md.is_valid()); },
      "Checks if this SEPA mandate is still valid.");
  api::publish(m, "Mandate", cls);
}

}  // namespace kestrum::sepa_module
