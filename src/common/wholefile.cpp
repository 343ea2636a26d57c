#include "common/wholefile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/units.h"

namespace tvn {

namespace {

void write_to(const std::string& path, const std::string& shown, const std::string& text, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
  if (fd < 0) file_open_failed(shown, errno, true, "file");
  write_all(fd, text.data(), text.size(), shown, "file");
  if (::close(fd) != 0) file_write_failed(shown, errno, "file");
}

}  // namespace

void put_part_in_place(const std::string& name) {
  const std::string part = name + ".part";
  if (::rename(part.c_str(), name.c_str()) != 0) {
    const int err = errno;
    ::unlink(part.c_str());
    file_write_failed(name, err, "file");
  }
}

void replace_text_file(const std::string& name, const std::string& text) {
  write_to(name + ".part", name, text, O_TRUNC);
  put_part_in_place(name);
}

void append_text_file(const std::string& name, const std::string& text) {
  write_to(name, name, text, O_APPEND);
}

WholeTextOut::~WholeTextOut() {
  if (!out_.is_open()) return;
  out_.close_quietly();
  ::unlink((name_ + ".part").c_str());
}

void WholeTextOut::open(const std::string& name) {
  if (out_.is_open()) close();
  name_ = name;
  out_.open(name + ".part");
}

void WholeTextOut::close() {
  if (!out_.is_open()) return;
  out_.close();
  put_part_in_place(name_);
}

}  // namespace tvn
