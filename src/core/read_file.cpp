#include "core/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/exit_gate.hpp"

namespace kestrum {

std::string read_file(const std::string& path) {
  check_path(path);
  // A FIFO or a slow disk may hold either call up: a fork goes on meanwhile.
  int fd;
  {
    exit_gate::SystemWait in_system;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) throw_errno(path);
  std::string data;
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
