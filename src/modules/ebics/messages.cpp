#include "ebics/messages/order_params.hpp"
#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/ebics/ebics_module.hpp"
#include "modules/common/threads.hpp"

namespace kestrum::ebics_module {

using namespace kestrum::py_api;

namespace core = kestrum::ebics;

xml::Dict element_dict(const CallerObject& value) {
  if (value.is_none()) return nullptr;
  if (value.is_bool()) return value.is_true_object();
  if (value.is_str()) return utf8(value);
  if (value.is_bytes() || value.is_bytearray()) {
    std::string raw = raw_bytes(value);
    // Checked by Python's strict decoder, for its error on what is no UTF-8.
    auto decoded = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), nullptr));
    if (!decoded) throw_error_already_set();
    return raw;
  }
  if (value.is_int()) return to_long(value);
  if (value.is_float()) return to_double(value);
  if (value.is_dict()) {
    // The dict's own items, as dict.items reads them: a subclass is not
    // asked for its keys or values.
    xml::Dict out = xml::Dict::object();
    for (const CallerObject& pair : CallerObject(t_dict()).attr("items").call(value).to_list()) {
      std::vector<CallerObject> item = pair.to_list();
      out[item[0].str_utf8()] = element_dict(item[1]);
    }
    return out;
  }
  if (value.is_list() || value.is_tuple()) {
    xml::Dict out = xml::Dict::array();
    for (const CallerObject& item : value.to_list()) out.push_back(element_dict(item));
    return out;
  }
  throw py::type_error("bad argument type: " + value.type_name() + "(" + value.repr() + ")");
}

py::dict distinct_order_params() {
  static py::dict* table = [] {
    auto* d = new py::dict();  // lives as long as the process
    for (const auto& entry : core::distinct_order_params()) (*d)[entry.order_type] = entry.style;
    return d;
  }();
  return *table;
}

// The table may be the caller's own mapping, with methods in Python.
std::string order_params_style(const CallerObject& table, std::string_view order_type) {
  return table.call_method("get", text(order_type), "Standard").str_utf8();
}

}  // namespace kestrum::ebics_module
