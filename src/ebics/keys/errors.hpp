// Error kinds of the key and order-data code that callers know from the
// standard facilities they replace: a failed decompression and a damaged zip
// archive. The Python boundary raises them as zlib.error and
// zipfile.BadZipFile; both are plain errors for C++ callers.
#pragma once
#include "core/errors.hpp"

namespace kestrum::ebics {

class KESTRUM_API ZlibError : public Error {
 public:
  using Error::Error;
  ~ZlibError() override;
};

class KESTRUM_API BadZipFile : public Error {
 public:
  using Error::Error;
  ~BadZipFile() override;
};

}  // namespace kestrum::ebics
