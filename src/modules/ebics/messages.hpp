// What the client's binding needs of the request layer at the Python
// boundary: element dicts from Python values, the order-parameter style
// table as the client class holds it, and a client context that lets other
// Python threads run while a request is on the wire.
#pragma once
#include <pybind11/pybind11.h>

#include "ebics/messages/context.hpp"
#include "xml/dict.hpp"

namespace kestrum::py_api::ebics {
namespace py = pybind11;

// An element dict (or a list of them, a text, None...) as the element
// builder reads it. Texts, bytes (UTF-8), dicts, lists and tuples, None,
// booleans and numbers keep their kinds; other values: TypeError
// "bad argument type: <type>(<repr>)".
xml::Dict element_dict(py::handle value);

// The module's order-parameter style table: one dict for the process, made
// on first use with the order types that have an element of their own (each
// mapped to itself). The client class holds this very object as
// `_DISTINCT_ORDER_PARAMS`.
py::dict distinct_order_params();

// The style of an order type in a style table (a dict): its entry, else
// "Standard".
std::string order_params_style(py::handle table, std::string_view order_type);

// Base of the client contexts the bindings make: the exchange with the bank
// runs with the interpreter lock released.
class UnlockedPostContext : public kestrum::ebics::ClientContext {
 public:
  kestrum::ebics::HttpResponse post(const std::string& url, std::string_view data, bool verified,
                                    std::optional<double> timeout) const override;
};

}  // namespace kestrum::py_api::ebics
