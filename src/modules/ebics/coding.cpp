// The order-data functions of kestrum.ebics as Python functions: internal to
// the module (the EBICS code calls the core directly); bound on the test-only
// module that exercises them.
#include "ebics/keys/coding.hpp"

#include <pybind11/pybind11.h>

#include "core/calendar.hpp"
#include "core/dates.hpp"
#include "ebics/keys/zip_archive.hpp"
#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/entry.hpp"
#include "modules/common/errors.hpp"
#include "modules/common/threads.hpp"
#include "modules/ebics/ebics_module.hpp"
#include "xml/dict.hpp"
#include "xml/document.hpp"

namespace kestrum::ebics_module {

namespace api = kestrum::py_api;
using api::CallerObject;
using api::P;

namespace {

std::string bytes_like(const CallerObject& v) {
  if (v.is_bytes() || v.is_bytearray()) return api::raw_bytes(v);
  throw py::type_error("a bytes-like object is required, not '" + v.type_name() + "'");
}

// A key or IV argument: a false value means none.
std::string optional_bytes(const CallerObject& v) { return v.truth() ? bytes_like(v) : std::string(); }

// Bytes are read in place (the argument keeps them alive); another
// bytes-like object is copied into `copy`.
std::string_view bytes_in_place(const CallerObject& v, std::string& copy) {
  if (v.is_bytes()) return api::bytes_view(v);
  copy = bytes_like(v);
  return copy;
}

// ASCII text read in place: the UTF-8 form Python keeps inside the str is
// the text itself (valid while the str lives). Lone surrogates, which have
// no UTF-8 form, are no ASCII either.
// The text of an ASCII str, read in place.
std::string_view ascii_in_place(const CallerObject& text) {
  const auto refused = [] { return py::value_error("string argument should contain only ASCII characters"); };
  std::string_view data;
  try {
    data = api::utf8_view(text);
  } catch (const py::error_already_set& e) {
    if (!api::error_matches(e, py::handle(PyExc_UnicodeEncodeError))) throw;
    throw refused();
  }
  for (unsigned char c : data)
    if (c > 0x7f) throw refused();
  return data;
}

py::object json_to_py(const xml::Dict& v) {
  if (v.is_null()) return py::none();
  if (v.is_string()) return api::text(v.get_ref<const std::string&>());
  if (v.is_array()) {
    py::list out;
    for (const auto& item : v) out.append(json_to_py(item));
    return out;
  }
  if (v.is_object()) {
    py::dict out;
    for (auto it = v.begin(); it != v.end(); ++it) out[api::text(it.key())] = json_to_py(it.value());
    return out;
  }
  return py::str(v.dump());
}

// One date of the range: text or bytes are read as ISO 8601, dates and
// date-times formatted directly, anything else through its own strftime.
// The caller's bytes and other objects answer in Python.
py::object date_text(const CallerObject& value) {
  if (value.is_str() || value.is_bytes()) {
    std::string text = value.is_str() ? api::utf8(value) : value.call_method("decode", "ascii").str_utf8();
    DateValue parsed = parse_iso8601(text);
    if (const auto* d = std::get_if<Date>(&parsed)) return py::str(calendar::iso_format(*d));
    if (const auto* dt = std::get_if<DateTime>(&parsed)) return py::str(calendar::iso_format(dt->date));
    return py::none();
  }
  if (api::is_date(value)) return py::str(calendar::iso_format(api::to_date(value)));
  return value.call_method("strftime", "%Y-%m-%d").pass_on();
}

py::object create_date_params(api::Call& call) {
  const CallerObject &start = call[0], &end = call[1];
  bool has_start = start.truth(), has_end = end.truth();
  if (!has_start && !has_end) return py::dict();
  py::dict range;
  range["Start"] = has_start ? date_text(start) : py::str(calendar::iso_format(Date{2000, 1, 1}));
  range["End"] = has_end ? date_text(end) : py::str(calendar::iso_format(ebics::local_today()));
  py::dict out;
  out["DateRange"] = range;
  return out;
}

py::object extract_zipfile(api::Call& call) {
  std::string copy;
  return zip_members(bytes_in_place(call[0], copy), call[1].truth());
}

}  // namespace

py::object element_dict_to_python(const xml::Dict& value) { return json_to_py(value); }

// Small data (most zip members) is copied with the lock held: letting it go
// and taking it back costs more than the copy.
constexpr size_t kCopyWithLock = size_t(1) << 20;

py::bytes order_data_bytes(ebics::Inflated& data) {
  auto out = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(data.size())));
  if (!out) api::throw_error_already_set();
  // Nothing else sees the new object until it is returned.
  char* target = PyBytes_AS_STRING(out.ptr());
  if (data.size() < kCopyWithLock)
    data.move_to(target);
  else
    api::without_gil([&] { data.move_to(target); });
  return out;
}

py::dict zip_members(std::string_view archive, bool parse_xml) {
  std::vector<std::pair<std::string, ebics::Inflated>> members;
  std::vector<xml::Dict> dicts;
  api::without_gil([&] {
    members = ebics::extract_zip(archive);
    if (parse_xml)
      for (auto& member : members) {
        xml::Document doc = xml::Document::parse(member.second.take());
        dicts.push_back(xml::to_dict(doc.root()));
      }
  });
  py::dict out;
  for (size_t i = 0; i < members.size(); ++i)
    out[api::text(members[i].first)] =
        parse_xml ? json_to_py(dicts[i]) : py::object(order_data_bytes(members[i].second));
  return out;
}

void init_coding(py::module_& m) {
  api::def(
      m, api::Signature("nonce", {P("size", py::int_(16))}),
      [](api::Call& call) -> py::object {
        if (!call[0].is_int())
          throw py::type_error("'" + call[0].type_name() + "' object cannot be interpreted as an integer");
        long long size = api::to_long(call[0]);
        if (size < 0) throw py::value_error("negative argument not allowed");
        return py::str(ebics::nonce(static_cast<size_t>(size)));
      },
      "Returns size random bytes as upper-case hex text.");
  api::def(m, api::Signature("extract_zipfile", {P("data"), P("parse_xml", py::bool_(false))}), extract_zipfile,
           "Reads a zip archive held in memory into a dictionary of member names to contents.");
  api::def(
      m, api::Signature("aes_encrypt", {P("data"), P("key"), P("iv", py::none())}),
      [](api::Call& call) -> py::object {
        if (call[0].is_str()) throw py::type_error("can't concat str to bytes");
        std::string data = bytes_like(call[0]), key = bytes_like(call[1]), iv = optional_bytes(call[2]);
        return api::to_bytes(api::without_gil([&] { return ebics::aes_encrypt(data, key, iv); }));
      },
      "Encrypts data with AES-CBC and the EBICS padding.");
  api::def(
      m, api::Signature("aes_decrypt", {P("data"), P("key"), P("iv", py::none())}),
      [](api::Call& call) -> py::object {
        std::string data = bytes_like(call[0]), key = bytes_like(call[1]), iv = optional_bytes(call[2]);
        return api::to_bytes(api::without_gil([&] { return ebics::aes_decrypt(data, key, iv); }));
      },
      "Decrypts AES-CBC data and removes the EBICS padding.");
  api::def(
      m, api::Signature("pack", {P("data"), P("aes_key", py::none())}),
      [](api::Call& call) -> py::object {
        std::string copy;
        std::string_view data = bytes_in_place(call[0], copy);
        std::string key = optional_bytes(call[1]);
        return py::str(api::without_gil([&] { return ebics::pack(data, key); }));
      },
      "Compresses, encrypts (with a key) and Base64-encodes order data.");
  api::def(
      m, api::Signature("unpack", {P("data"), P("aes_key", py::none())}),
      [](api::Call& call) -> py::object {
        // ASCII text is read in place too (the argument keeps it alive).
        std::string copy;
        std::string_view data = call[0].is_str() ? ascii_in_place(call[0]) : bytes_in_place(call[0], copy);
        std::string key = optional_bytes(call[1]);
        ebics::Inflated plain = api::without_gil([&] { return ebics::unpack_pieces(data, key); });
        return order_data_bytes(plain);
      },
      "Decodes, decrypts (with a key) and decompresses packed order data.");
  api::def(m, api::Signature("create_date_params", {P("start"), P("end")}), create_date_params,
           "Returns the date-range order parameters of a download.");
}

}  // namespace kestrum::ebics_module
