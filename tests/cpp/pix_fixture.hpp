// Pictures made with leptonica, encoded to bytes for the readers under test.
#pragma once

#include <leptonica/allheaders.h>

#include <string>

#include "core/handle.hpp"

namespace kestrum_test {

// The bytes leptonica wrote to memory; frees its buffer.
inline std::string taken(l_uint8* data, size_t size) {
  kestrum::Handle<lept_free, l_uint8> owned(data);
  return data ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
}

inline std::string png_of(Pix* pix) {
  l_uint8* data = nullptr;
  size_t size = 0;
  pixWriteMemPng(&data, &size, pix, 0);
  return taken(data, size);
}

inline std::string jpeg_of(Pix* pix, int quality = 90) {
  l_uint8* data = nullptr;
  size_t size = 0;
  pixWriteMemJpeg(&data, &size, pix, quality, 0);
  return taken(data, size);
}

}  // namespace kestrum_test
