// Reading a whole file into memory, the one loop every reader shares.
#pragma once
#include <string>

#include "core/errors.hpp"

namespace kestrum {

// The file's bytes, all of them. OSError (with the errno and path) when the
// file cannot be opened or a read fails, a folder included (EISDIR).
KESTRUM_API std::string read_file(const std::string& path);

}  // namespace kestrum
