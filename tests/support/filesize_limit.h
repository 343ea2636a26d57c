// A limit on the size of the files the process writes, for the tests of
// failed writes.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstddef>

namespace tvn::test {

// Writes beyond n bytes of a file fail ("File too large") while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(size_t n) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit l = old_;
    l.rlim_cur = n;
    ::setrlimit(RLIMIT_FSIZE, &l);
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*handler_)(int) = nullptr;
};

}  // namespace tvn::test
