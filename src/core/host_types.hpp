// Classes the boundary makes in the host (the Python interpreter) once for
// the process. The first extension module of the package that needs one
// makes it and leaves it here, in the core, so that every module, each with
// its own copy of the boundary, makes its objects of the same class.
#pragma once
#include "core/errors.hpp"

namespace kestrum::host_types {

// The class of the library's functions (modules/common/function.hpp); null
// until a module has made it.
KESTRUM_API void*& function_class() noexcept;

}  // namespace kestrum::host_types
