#include "ebics/messages/order_params.hpp"
#include "modules/common/convert.hpp"
#include "modules/ebics/ebics_module.hpp"

namespace kestrum::ebics_module {

using namespace kestrum::py_api;

namespace core = kestrum::ebics;

xml::Dict element_dict(py::handle value) {
  if (value.is_none()) return nullptr;
  if (PyBool_Check(value.ptr())) return value.cast<bool>();
  if (PyUnicode_Check(value.ptr())) return utf8(value);
  if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()))
    return utf8(py::bytes(raw_bytes(value)).attr("decode")("utf-8"));
  if (PyLong_Check(value.ptr())) return value.cast<long long>();
  if (PyFloat_Check(value.ptr())) return value.cast<double>();
  if (PyDict_Check(value.ptr())) {
    xml::Dict out = xml::Dict::object();
    for (auto [k, v] : py::reinterpret_borrow<py::dict>(value)) out[utf8(str_of(k))] = element_dict(v);
    return out;
  }
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    xml::Dict out = xml::Dict::array();
    for (py::handle item : items_of(value)) out.push_back(element_dict(item));
    return out;
  }
  throw py::type_error("bad argument type: " + std::string(Py_TYPE(value.ptr())->tp_name) + "(" +
                       utf8(repr_of(value)) + ")");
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
std::string order_params_style(py::handle table, std::string_view order_type) {
  py::object style = call_or_park(attr_of(table, "get"), py::make_tuple(text(order_type), "Standard"));
  return utf8(str_of(style));
}

}  // namespace kestrum::ebics_module
