#include "common/wholefile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/units.h"

namespace tvn {

void put_part_in_place(const std::string& name) {
  const std::string part = name + ".part";
  if (::rename(part.c_str(), name.c_str()) != 0) {
    const int err = errno;
    ::unlink(part.c_str());
    file_write_failed(name, err, "file");
  }
}

void replace_text_file(const std::string& name, const std::string& text) {
  TextOut out(name);
  out << text;
  out.close();
}

void append_text_file(const std::string& name, const std::string& text) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND, 0666);
  if (fd < 0) file_open_failed(name, errno, true, "file");
  write_all(fd, text.data(), text.size(), name, "file");
  if (::close(fd) != 0) file_write_failed(name, errno, "file");
}

// A text output writes its file whole (OutMode::whole of common/units.h):
// the closing puts it in place, a stop before removes the unfinished one.
WholeTextOut::~WholeTextOut() { out_.close_quietly(); }

void WholeTextOut::open(const std::string& name) {
  if (out_.is_open()) close();
  name_ = name;
  out_.open(name);
}

void WholeTextOut::close() { out_.close(); }

}  // namespace tvn
