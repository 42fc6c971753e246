// The key file as bytes on disk: where it lives (a path with "~" expanded,
// made absolute), how its JSON text is written (sorted members, two spaces
// per level, ASCII only, the layout other builds compare byte for byte), how
// it is read, and how it is replaced without ever being half-written.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace kestrum::ebics {

using Json = nlohmann::ordered_json;

// A leading "~" (alone or before "/") becomes the home directory, "~user"
// that user's; anything else, or an unknown user, stays as it is. ValueError
// "embedded null byte" for a path holding NUL.
KESTRUM_API std::string expand_user(std::string_view path);
// The absolute, normalised form (against the working directory; ".." and "."
// folded by text, links not resolved).
KESTRUM_API std::string absolute_path(std::string_view path);
// expand_user, then absolute_path.
inline std::string key_file_path(std::string_view path) { return absolute_path(expand_user(path)); }

// The text of the key file: member names sorted by code point at every
// level, two spaces of indentation, "," at line ends and ": " after names,
// empty objects and arrays as "{}" and "[]", every character outside
// printable ASCII as a \u escape with lower-case digits, no final line feed.
KESTRUM_API std::string key_file_text(const Json& value);

// Reads a key file. OSError when it cannot be read; UnicodeError for a byte
// outside ASCII; ValueError for text that is no JSON object.
KESTRUM_API Json read_key_file(const std::string& path);
// The same for text already read.
KESTRUM_API Json parse_key_file(std::string_view text);

// Writes text to path so that the path holds the old file or the whole new
// one: a temporary file beside it, created with mode 0600 before any byte is
// written, synced, renamed into place, then the folder synced. replace false
// never replaces anything: RuntimeError "file already exists" when something
// is (or appears) at the path. OSError for every other failure, after which
// no temporary file is left.
KESTRUM_API void write_key_file(const std::string& path, std::string_view text, bool replace);

// Whether anything (a file, folder or link, even a dangling one) is at path.
KESTRUM_API bool path_exists(const std::string& path);
// Whether path names a regular file (links followed).
KESTRUM_API bool is_regular_file(const std::string& path);

namespace key_file_testing {
enum class Step { kCreate, kWrite, kSync, kRename };
// Returns the errno to fail `step` with, or 0. Tests only; not thread-safe.
using FaultHook = int (*)(Step step);
KESTRUM_API void set_fault_hook(FaultHook hook);
}  // namespace key_file_testing

}  // namespace kestrum::ebics
