// Pickling of the package's property accessors as themselves.
//
// A property's getter or setter is a builtin whose __self__ is its class
// (function.hpp), and Python pickles a builtin bound to an object as
// getattr(object, name): for an accessor that loads the property, another
// object. What a builtin pickles as is decided by nothing of the builtin
// itself, only by the reduction registered for its class (copyreg). So the
// package root registers one that pickles the package's accessors as
// attrgetter("name.fget")(class), which loads the same accessor, and hands
// every other builtin to the reduction registered before it, or to the
// builtin's own __reduce__: those pickle exactly as without the package.
#pragma once
#include <pybind11/pybind11.h>

namespace kestrum::py_api {

// Registers the reduction; `m` is the package root, set up once.
void install_accessor_pickling(pybind11::module_& m);

}  // namespace kestrum::py_api
