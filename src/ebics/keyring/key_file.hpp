// The key file as bytes on disk: where it lives (a path with "~" expanded,
// made absolute), how its JSON text is written (sorted members, two spaces
// per level, ASCII only, the layout other builds compare byte for byte), how
// it is read, and how it is replaced without ever being half-written and
// without dropping what another process wrote.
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

// Reads a key file. OSError when it cannot be read; UnicodeDecodeError
// ("ascii") for a byte outside ASCII; JSONDecodeError for text that is no
// JSON or a number no write could keep as written ("number out of range",
// see parse_json); ValueError for JSON that is no object.
KESTRUM_API Json read_key_file(const std::string& path);
// The same for text already read.
KESTRUM_API Json parse_key_file(std::string_view text);

// What a ring last read from or wrote to its key file: the file's bytes;
// none when there was no file. A write goes through only while the file
// still holds exactly these bytes, so that a save never drops what another
// process wrote meanwhile.
using KeyFileSeen = std::optional<std::string>;

// Rewrites a ring's own key file with text, provided that it still holds
// what the ring saw (a file that appeared since the ring found none counts
// as changed too); otherwise RuntimeError "key file '<path>' was changed by
// another process; open it again" and the file stays as it is. A file that
// has gone since is written anew (FileNotFoundError naming path when its
// folder has gone too). The check and the write are one step under the key
// file's lock (an owned LockFile: a writer that died never blocks this one;
// RuntimeError "could not acquire lock '<target>.lock' ..." when something
// else holds it for seconds).
//
// A key file behind a symbolic link stays a link: the file at the end of the
// link chain is replaced (created, for a link that leads nowhere yet), with
// a temporary file beside it, mode 0600 before any byte is written, the
// replaced file's owner and group where the process may set them, synced,
// renamed into place, its folder synced. OSError for every other failure,
// after which no temporary file is left. The first write in a process to a
// folder removes the temporary files that killed writers left there.
KESTRUM_API void rewrite_key_file(const std::string& path, std::string_view text, const KeyFileSeen& seen);
// Writes a new key file where nothing is, links included: RuntimeError
// "file already exists" when something is (or appears) there. Under the
// lock as well.
KESTRUM_API void create_key_file(const std::string& path, std::string_view text);
// What rewrite_key_file would refuse, found now without writing: the file
// changed (the same RuntimeError), or a folder that is gone or takes no new
// file (the OSError of creating the writer's temporary file, which is
// removed at once).
KESTRUM_API void check_key_file_writable(const std::string& path, const KeyFileSeen& seen);

// Whether anything (a file, folder or link, even a dangling one) is at path.
KESTRUM_API bool path_exists(const std::string& path);
// Whether path names a regular file (links followed).
KESTRUM_API bool is_regular_file(const std::string& path);

}  // namespace kestrum::ebics
