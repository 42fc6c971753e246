#include "ebics/keyring/key_file.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/lockfile.hpp"
#include "core/pyjson.hpp"
#include "core/read_file.hpp"

namespace kestrum::ebics {

// --- paths -----------------------------------------------------------------------

namespace {

std::optional<std::string> home_of(const char* user) {
  std::vector<char> buf(16384);
  struct passwd pw, *found = nullptr;
  int rc = user ? getpwnam_r(user, &pw, buf.data(), buf.size(), &found)
                : getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr || pw.pw_dir == nullptr) return std::nullopt;
  return std::string(pw.pw_dir);
}

}  // namespace

std::string expand_user(std::string_view path) {
  check_path(path);
  if (path.empty() || path[0] != '~') return std::string(path);
  size_t i = path.find('/', 1);
  if (i == std::string_view::npos) i = path.size();
  std::optional<std::string> home;
  if (i == 1) {
    const char* env = std::getenv("HOME");
    home = env ? std::optional<std::string>(env) : home_of(nullptr);
  } else {
    home = home_of(std::string(path.substr(1, i - 1)).c_str());
  }
  if (!home) return std::string(path);
  while (!home->empty() && home->back() == '/') home->pop_back();
  std::string out = *home + std::string(path.substr(i));
  return out.empty() ? "/" : out;
}

std::string absolute_path(std::string_view path) {
  check_path(path);
  std::string full;
  if (!path.empty() && path[0] == '/') {
    full = path;
  } else {
    std::vector<char> cwd(4096);
    while (getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) throw_errno();
      cwd.resize(cwd.size() * 2);
    }
    full = cwd.data();
    if (!path.empty()) {
      if (full.back() != '/') full += '/';
      full += path;
    }
  }
  // Folded by text: "//" at the start (exactly two) is kept, as POSIX allows
  // it a meaning of its own.
  size_t slashes = 0;
  while (slashes < full.size() && full[slashes] == '/') ++slashes;
  const std::string lead = slashes == 2 ? "//" : (slashes > 0 ? "/" : "");
  std::vector<std::string_view> parts;
  std::string_view rest(full);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view comp = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (comp.empty() || comp == ".") continue;
    if (comp != ".." || (lead.empty() && parts.empty()) || (!parts.empty() && parts.back() == ".."))
      parts.push_back(comp);
    else if (!parts.empty())
      parts.pop_back();
  }
  std::string out = lead;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// --- text form -------------------------------------------------------------------

std::string key_file_text(const Json& value) { return py_json_dumps(value, {.indent = 2, .sort_keys = true}); }

// --- reading ---------------------------------------------------------------------

Json parse_key_file(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80)
      throw UnicodeDecodeError("ascii", std::string(text), i, i + 1, "ordinal not in range(128)");
  // Members the ring does not know are written back as read: a number it
  // could not hold unchanged is refused.
  Json value = parse_json(text);
  if (!value.is_object()) throw ValueError("key file does not hold a JSON object");
  return value;
}

Json read_key_file(const std::string& path) { return parse_key_file(read_file(path)); }

// --- writing ---------------------------------------------------------------------

namespace {

// A writer that holds the lock is done within a second; a few seconds
// leave room for a slow disk before a live writer counts as stuck.
constexpr double kLockTimeout = 5.0;

[[noreturn]] void changed(const std::string& path) {
  throw RuntimeError("key file '" + path + "' was changed by another process; open it again");
}

// The bytes at file now; none when nothing is there.
KeyFileSeen current_bytes(const std::string& file) {
  try {
    return read_file(file);
  } catch (const OSError& e) {
    if (e.err() == ENOENT) return std::nullopt;
    throw;
  }
}

// The bytes at file now, unless they differ from what the ring saw (the
// "changed by another process" error). A file that has gone counts as
// unchanged: it is written anew, as the ring may hold the only copy of its
// keys.
KeyFileSeen unchanged_bytes(const std::string& file, const std::string& path, const KeyFileSeen& seen) {
  KeyFileSeen now = current_bytes(file);
  if (now && now != seen) changed(path);
  return now;
}

// The key file's lock, taken; an error of the lock's folder names the key
// file, as every other error of the write does. A lock that stays taken is
// named: one left by anything but a writer of this library (a lock of ours
// whose holder died is taken over) blocks every write until it is removed.
std::unique_ptr<LockFile> lock_key_file(const std::string& file, const std::string& path) {
  auto lock = std::make_unique<LockFile>(file, kLockTimeout, LockFile::Kind::kOwned);
  bool taken;
  try {
    taken = lock->try_lock_within_timeout();
  } catch (const OSError& e) {
    errno = e.err();
    throw_errno(path);
  }
  if (!taken)
    throw RuntimeError("could not acquire lock '" + lock->lock_dir() + "' within " +
                       std::to_string(int(kLockTimeout)) + " seconds: remove it if no process uses the key file");
  return lock;
}

}  // namespace

void rewrite_key_file(const std::string& path, std::string_view text, const KeyFileSeen& seen) {
  const std::string file = link_target(path);
  remove_leftovers_once(parent_folder(file));
  std::unique_ptr<LockFile> lock = lock_key_file(file, path);
  const KeyFileSeen now = unchanged_bytes(file, path, seen);
  try {
    write_file_atomically(file, text, FileMode::exactly(0600), now ? Existing::kReplace : Existing::kRefuse,
                          Ownership::kExisting);
  } catch (const FileInPlaceError&) { throw; } catch (const OSError& e) {
    if (!now && e.err() == EEXIST) changed(path);  // made meanwhile by a writer that takes no lock
    throw;
  }
}

void create_key_file(const std::string& path, std::string_view text) {
  remove_leftovers_once(parent_folder(path));
  std::unique_ptr<LockFile> lock = lock_key_file(path, path);
  if (path_exists(path)) throw RuntimeError("file already exists");
  try {
    write_file_atomically(path, text, FileMode::exactly(0600), Existing::kRefuse);
  } catch (const FileInPlaceError&) { throw; } catch (const OSError& e) {
    if (e.err() == EEXIST) throw RuntimeError("file already exists");
    throw;
  }
}

void check_key_file_writable(const std::string& path, const KeyFileSeen& seen) {
  const std::string file = link_target(path);
  unchanged_bytes(file, path, seen);
  AtomicFile probe(file, FileMode::exactly(0600));
  probe.discard();
}

}  // namespace kestrum::ebics
