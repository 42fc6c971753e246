#include "core/errors.hpp"

#include <cerrno>
#include <cstring>

namespace kestrum {

Error::~Error() = default;
ValueError::~ValueError() = default;
TypeError::~TypeError() = default;
RuntimeError::~RuntimeError() = default;
KeyError::~KeyError() = default;
NotImplementedError::~NotImplementedError() = default;
AttributeError::~AttributeError() = default;
IndexError::~IndexError() = default;
ZeroDivisionError::~ZeroDivisionError() = default;
UnicodeError::~UnicodeError() = default;
XMLSyntaxError::~XMLSyntaxError() = default;

OSError::OSError(int err, const std::string& message, const std::string& filename)
    : Error(message), err_(err), filename_(filename) {}
OSError::~OSError() = default;

void throw_errno(const std::string& filename) {
  int err = errno;
  throw OSError(err, std::strerror(err), filename);
}

}  // namespace kestrum
