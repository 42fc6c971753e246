// DatevKNE as Python sees it: argument checks, conversion of the settings
// and records into the core, and of the file set back into a dict of bytes.
#include "datev/kne.hpp"

#include <memory>
#include <optional>
#include <string>

#include "datev/keywords.hpp"
#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/entry.hpp"
#include "modules/common/module.hpp"
#include "modules/common/threads.hpp"
#include "modules/datev/datev_module.hpp"

namespace kestrum::datev_module {

namespace {

namespace api = kestrum::py_api;
namespace core = kestrum::datev;
using api::cls;
using api::lit;
using api::P;

// The argument check of one record keyword, from the core's keyword table.
api::Spec keyword_spec(unsigned accepts) {
  // Builds the argument check of one keyword from the core's bit mask, one entry per bit that is
  // set, always in the order text, int, float, date, datetime, titles, None. For example,
  // kText|kNone gives a spec of str and the literal None.
  api::Spec spec;
  if (accepts & core::kText) spec.push_back(cls(api::t_str()));
  if (accepts & core::kInteger) spec.push_back(cls(api::t_int()));
  if (accepts & core::kFloat) spec.push_back(cls(api::t_float()));
  if (accepts & core::kDate) spec.push_back(cls(api::t_date()));
  if (accepts & core::kDateTime) spec.push_back(cls(api::t_datetime()));
  // A title takes only the seven integer literals 1 to 7, not any int: 8 or 0 fails the argument
  // check before the core sees it.
  if (accepts & core::kTitle)
    for (int code = 1; code <= 7; ++code) spec.push_back(lit(py::int_(code)));
  if (accepts & core::kNone) spec.push_back(lit(py::none()));
  return spec;
}

// Scans the Account table and then the Core table, one by one; record_value calls it once for each
// keyword argument.
bool known_keyword(const std::string& name) {
  for (auto type : {core::RecordType::Account, core::RecordType::Core})
    for (auto& k : core::keywords(type))
      if (name == k.name) return true;
  return false;
}

// Text, or the decimal text of an integer. A bool is an int to the argument
// check and is written as its value (True gives "1"), not as its name.
// The decimal text of an int is its value's, whatever the caller's int
// class says of itself.
std::string id_text(const api::CallerObject& v) {
  if (v.is_str()) return api::utf8(v);
  return api::integer_text(v);
}

// Picks the core Value kind by the Python type, tested in this order: None, str, int, float, date.
// A bool passes is_int and reaches of_integer as "1" or "0". Unknown names are not converted at
// all, so a value of an odd type cannot raise a conversion error before the core refuses the name.
core::Value record_value(const std::string& name, const api::CallerObject& v) {
  // Unknown keywords are only ever refused by name.
  if (!known_keyword(name)) return core::Value::other();
  if (v.is_none()) return core::Value::none();
  if (v.is_str()) return core::Value::of_text(api::utf8(v));
  // The integer goes to the core as decimal text from id_text, so no C++ integer range limits it
  // here.
  if (v.is_int()) return core::Value::of_integer(id_text(v));
  if (v.is_float()) return core::Value::of_number(api::to_double(v));
  if (api::is_date(v)) return core::Value::of_date(api::to_date(v));
  return core::Value::other();
}

// Any out-of-range accounting number is refused by the core alike.
std::optional<long long> accounting_number(const api::CallerObject& v) {
  if (v.is_none()) return std::nullopt;
  return api::to_long_clamped(v);
}

// Lists each table's keywords with their meanings, one line each, indented four spaces, under a
// heading for each table.
std::string add_doc() {
  std::string doc =
      "Adds a data record: a booking (it has the keyword amount) or the master data\n"
      "of a debtor or creditor (it has the keyword account).\n\n"
      ":param inputinfo: Free information on the record, at most 16 characters\n"
      "    are written; each value gets data files of its own.\n"
      ":param accountingno: The accounting number: 1 to 69 for bookings\n"
      "    (default 1), 189 for master data (default 189).\n\n"
      "Booking keywords:\n";
  for (auto& k : core::keywords(core::RecordType::Account))
    doc += "    " + std::string(k.name) + ": " + k.meaning + "\n";
  doc += "\nMaster-data keywords:\n";
  for (auto& k : core::keywords(core::RecordType::Core)) doc += "    " + std::string(k.name) + ": " + k.meaning + "\n";
  return doc;
}

// Short wrapper so that each read-only DatevKNE property below is registered through
// api::def_readonly with its getter and docstring.
template <class Getter>
void property(py::class_<core::DatevKNE>& c, const char* name, Getter get, const char* doc) {
  api::def_readonly<core::DatevKNE>(c, name, get, doc);
}

}  // namespace

// Registers the constructor, the read-only properties and the methods add, as_dict and save on the
// class, and publishes the class last, once all its members are defined.
void init_kne(py::module_& m) {
  py::class_<core::DatevKNE> c(m, "DatevKNE", "The DatevKNE class (Postversanddateien)");

  // Defaults: dfv and password are empty text, kne is 4 and mediumid is 1; adviserid, advisername
  // and clientid are required.
  auto init_sig = std::make_shared<api::Signature>(
      "DatevKNE.__init__",
      std::vector<api::Param>{P("adviserid"), P("advisername"), P("clientid"), P("dfv", py::str("")),
                              P("kne", py::int_(4)), P("mediumid", py::int_(1)), P("password", py::str(""))});
  // The id arguments take str or int; an int becomes its decimal text through id_text, so
  // adviserid=12345 reaches the core as "12345", and True as "1".
  init_sig->accepts("adviserid", {cls(api::t_str()), cls(api::t_int())})
      .accepts("advisername", {cls(api::t_str())})
      .accepts("clientid", {cls(api::t_str()), cls(api::t_int())})
      .accepts("dfv", {cls(api::t_str())})
      .accepts("kne", {lit(py::int_(4)), lit(py::int_(5)), lit(py::int_(6)), lit(py::int_(7)), lit(py::int_(8))})
      .accepts("mediumid", {cls(api::t_str()), cls(api::t_int())})
      .accepts("password", {cls(api::t_str())});
  api::def_init(
      c, api::shared(std::move(init_sig->bound_to_self())),
      [](api::Call& call) {
        // One by one, in their order: the first bad argument raises.
        std::string adviserid = id_text(call[0]);
        std::string advisername = api::utf8(call[1]);
        std::string clientid = id_text(call[2]);
        std::string dfv = api::utf8(call[3]);
        // The argument check lets only the literals 4 to 8 through, so the cast to int cannot
        // truncate.
        const int kne = static_cast<int>(api::to_long(call[4]));
        std::string mediumid = id_text(call[5]);
        std::string password = api::utf8(call[6]);
        // The core object is made only after every argument is converted, so a bad argument raises
        // before any DatevKNE exists.
        return std::make_unique<core::DatevKNE>(adviserid, advisername, clientid, dfv, kne, mediumid, password);
      },
      "Creates the DATEV file set of one adviser and one client.");

  // Each getter converts the core's stored value to a new Python object at every read; no setter
  // is given, so these attributes stay read-only.
  property(
      c, "adviserid", [](const core::DatevKNE& d) { return api::text(d.adviserid()); },
      "Datev adviser number (read-only)");
  property(
      c, "advisername", [](const core::DatevKNE& d) { return api::text(d.advisername()); },
      "Datev adviser name (read-only)");
  property(
      c, "clientid", [](const core::DatevKNE& d) { return api::text(d.clientid()); },
      "Datev client number (read-only)");
  property(
      c, "dfv", [](const core::DatevKNE& d) { return api::text(d.dfv()); }, "Datev DFV label (read-only)");
  property(
      c, "kne", [](const core::DatevKNE& d) { return py::int_(d.kne()); }, "Length of accounting numbers (read-only)");
  property(
      c, "mediumid", [](const core::DatevKNE& d) { return api::text(d.mediumid()); }, "Data medium id (read-only)");
  property(
      c, "password", [](const core::DatevKNE& d) { return api::text(d.password()); }, "Datev password (read-only)");

  // Beyond inputinfo and accountingno, every keyword argument is collected under the name data and
  // checked by name, against the spec that the loop below registers.
  api::Signature add_sig("DatevKNE.add", {P("inputinfo", py::str("")), P("accountingno", py::none())}, "", "data");
  add_sig.accepts("inputinfo", {cls(api::t_str())}).accepts("accountingno", {cls(api::t_int())});
  // A Core keyword named vatid gets no spec here, so its check comes from the Account table if
  // that table has it; every other keyword gets the spec of its table's accepts bits.
  for (auto type : {core::RecordType::Account, core::RecordType::Core})
    for (auto& k : core::keywords(type))
      if (type == core::RecordType::Account || std::string(k.name) != "vatid")
        add_sig.accepts(k.name, keyword_spec(k.accepts));
  api::def_method<core::DatevKNE>(
      c, std::move(add_sig),
      [](core::DatevKNE& self, api::Call& call) {
        // Builds the record from the keyword arguments in the order the caller passed them, one
        // set per name.
        core::Record record;
        for (const auto& [key, value] : call.kwargs) {
          std::string name = api::utf8(key);
          record.set(name, record_value(name, value));
        }
        // All conversions, which may run Python code, happen before the lock is taken: nothing
        // inside changing_shared_objects may touch Python.
        std::string inputinfo = api::utf8(call[0]);
        auto accountingno = accounting_number(call[1]);
        // The record is moved into the core under the lock of shared objects, with the GIL; log
        // records written meanwhile are emitted once the lock is let go.
        api::changing_shared_objects([&] { self.add(inputinfo, accountingno, std::move(record)); });
        return py::none();
      },
      add_doc());

  api::def_method<core::DatevKNE>(
      c, api::Signature("DatevKNE.as_dict", {}),
      [](core::DatevKNE& self, api::Call&) {
        // The core builds the file set without the GIL, under the read lock; only afterwards, with
        // the GIL back, is each name made a str key and each file copied into a bytes object. If
        // as_dict throws, no dict is returned and the error passes on.
        py::dict files;
        auto generated = api::reading_shared_objects([&] { return self.as_dict(); });
        for (auto& [name, data] : generated) files[api::text(name)] = api::to_bytes(data);
        return files;
      },
      "Generates the DATEV files and returns them as a dictionary.\n\n"
      ":returns: A dictionary with the file names as keys and the\n"
      "    file data as values (bytes).");

  api::def_method<core::DatevKNE>(
      c, api::Signature("DatevKNE.save", {P("path")}).accepts("path", {cls(api::t_str())}),
      [](core::DatevKNE& self, api::Call& call) {
        // The path is converted before the read lock is taken, since the work inside may touch no
        // Python object.
        std::string path = api::fs_path(call[0]);
        // Files are written without the GIL, so other Python threads go on meanwhile; an add on
        // the same object waits until the read is done.
        api::reading_shared_objects([&] { self.save(path); });
        return py::none();
      },
      "Generates and saves all DATEV files.\n\n"
      ":param path: If the path ends with the extension *.zip*, all files are\n"
      "    stored in a zip archive. Otherwise the files are saved in a folder.");

  api::publish(m, "DatevKNE", c);
}

}  // namespace kestrum::datev_module
