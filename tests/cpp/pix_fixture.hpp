// Pictures made with leptonica, encoded to bytes for the readers under test.
#pragma once

#include <leptonica/allheaders.h>

#include <string>

namespace kestrum_test {

inline std::string png_of(Pix* pix) {
  l_uint8* data = nullptr;
  size_t size = 0;
  pixWriteMemPng(&data, &size, pix, 0);
  std::string out(reinterpret_cast<char*>(data), size);
  lept_free(data);
  return out;
}

inline std::string jpeg_of(Pix* pix, int quality = 90) {
  l_uint8* data = nullptr;
  size_t size = 0;
  pixWriteMemJpeg(&data, &size, pix, quality, 0);
  std::string out(reinterpret_cast<char*>(data), size);
  lept_free(data);
  return out;
}

}  // namespace kestrum_test
