// Writing a KNE file set to disk without leaving half-written output behind.
#pragma once
#include <string>

#include "datev/kne.hpp"

namespace kestrum::datev {

// OSError EEXIST "path already exists" naming path when path is anything but
// a missing path or an empty folder.
void refuse_existing(const std::string& path);

// The bytes of a zip archive holding the files as Deflate members, in order.
std::string zip_archive(const FileSet& files);

// Writes the archive (path ends in .zip, any case) or the folder. The output
// appears whole or not at all: it is built under a temporary name next to
// path and then renamed into place, never over something that exists.
void write_file_set(const FileSet& files, const std::string& path);

}  // namespace kestrum::datev
