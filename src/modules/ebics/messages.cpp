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
    for (auto [k, v] : py::reinterpret_borrow<py::dict>(value)) out[utf8(py::str(k))] = element_dict(v);
    return out;
  }
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    xml::Dict out = xml::Dict::array();
    for (py::handle item : value) out.push_back(element_dict(item));
    return out;
  }
  throw py::type_error("bad argument type: " + std::string(Py_TYPE(value.ptr())->tp_name) + "(" +
                       utf8(py::repr(value)) + ")");
}

py::dict distinct_order_params() {
  static py::dict* table = [] {
    auto* d = new py::dict();  // lives as long as the process
    for (const auto& entry : core::distinct_order_params()) (*d)[entry.order_type] = entry.style;
    return d;
  }();
  return *table;
}

std::string order_params_style(py::handle table, std::string_view order_type) {
  py::object style = table.attr("get")(text(order_type), "Standard");
  return utf8(py::str(style));
}

core::HttpResponse UnlockedPostContext::post(const std::string& url, std::string_view data, bool verified,
                                             std::optional<double> timeout) const {
  py::gil_scoped_release unlocked;
  return ClientContext::post(url, data, verified, timeout);
}

}  // namespace kestrum::ebics_module
