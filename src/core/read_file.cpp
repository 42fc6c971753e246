#include "core/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/exit_gate.hpp"

namespace kestrum {

std::string read_file(const std::string& path) {
  check_path(path);
  // A FIFO or a slow disk may hold either call up: a fork goes on meanwhile.
  int fd;
  struct stat st {};
  {
    exit_gate::SystemWait in_system;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::fstat(fd, &st) != 0) st = {};
  }
  if (fd < 0) throw_errno(path);
  std::string data;
  // A file's whole size at once: a string of many megabytes that grew with
  // each read would be copied whole at each growth, in one step between two
  // reads.
  if (S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n;
    {
      exit_gate::SystemWait in_system;
      n = ::read(fd, buf, sizeof buf);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      errno = err;
      throw_errno(path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace kestrum
