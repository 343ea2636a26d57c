/*
 * Replaces a small text file through TextOut, or appends to one through a raw descriptor.
 */
#include "common/wholefile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/units.h"

namespace tvn {

void replace_text_file(const std::string& name, const std::string& text) {
  TextOut out(name);
  out << text;
  out.close();
}

void append_text_file(const std::string& name, const std::string& text) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND, 0666);
  if (fd < 0) file_open_failed(name, errno, true, "file");
  write_all(fd, text.data(), text.size(), name, "file");
  // close can report a write error that came late, so its result counts too.
  if (::close(fd) != 0) file_write_failed(name, errno, "file");
}

}  // namespace tvn
