// The private module kestrum._xml: home of the class of XML syntax errors,
// which every module raises. The class names this module as its own, so it
// can be imported (and a raised error pickled) without being an attribute
// of the package root.
#include <pybind11/pybind11.h>

#include "modules/common/errors.hpp"
#include "modules/common/module.hpp"

namespace py = pybind11;

KESTRUM_MODULE(_xml, m) {
  // No error translation here: registering it imports this module.
  m.doc() = "Private: the class of XML syntax errors. Catch it as ValueError or SyntaxError.";
  py::list all;
  all.append("XMLSyntaxError");
  m.attr("__all__") = all;
  m.attr("XMLSyntaxError") = kestrum::py_api::create_xml_syntax_error();
}
