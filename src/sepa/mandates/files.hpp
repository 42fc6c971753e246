// File operations of the mandate store that never leave a half-written file
// (through the library's atomic file writer). The first write into a folder
// in a process removes the writer's leftovers there from processes killed
// in the middle of a write.
#pragma once
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace kestrum::sepa::store_files {

// Replaces (or creates) target with data; an existing target keeps its
// permissions. On failure target is unchanged and no temporary file stays.
void replace_file(const std::string& target, std::string_view data);

// Creates target with data unless something exists there: false then, and
// nothing is changed. Never overwrites, also against a concurrent creator.
bool create_file(const std::string& target, std::string_view data);

// Creates dir with all missing parents; a directory that another process
// creates meanwhile is fine.
void make_directories(const std::string& dir);

// Creates the directory dir holding the file `name` with data, atomically:
// dir appears complete or not at all. False when something already exists
// at dir. Missing parents are created.
bool create_directory_with(const std::string& dir, const std::string& name, std::string_view data);

}  // namespace kestrum::sepa::store_files
