#include "common/worklock.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/messages.h"
#include "common/units.h"

namespace tvn {

namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Process number in a lock file: > 0, 0 when the file holds none (it is
// being written), -1 when it is gone.
long lock_owner(const std::string& name, time_t& age) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char b[64] = {};
  const ssize_t n = ::read(fd, b, sizeof b - 1);
  struct stat st {};
  age = ::fstat(fd, &st) == 0 ? std::time(nullptr) - st.st_mtime : 0;
  ::close(fd);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(b, &end, 10);
  return pid > 0 && end != b ? pid : 0;
}

bool running(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

[[noreturn]] void held_by(long pid) {
  errl(1, ff("The working directory is in use by another run of TAVRIN"));
  if (pid > 0)
    errl(2, ff("   ... lock file ", quoted(WorkLock::file), " is held by process", static_cast<int64_t>(pid)));
  else
    errl(2, ff("   ... lock file ", quoted(WorkLock::file), " is being taken by another process"));
  errl(3, ff("   ... wait for that run to end, or run in another directory"));
  write_errlines(1, 3, true);
  throw tavrin_exit{1};  // not reached
}

}  // namespace

void WorkLock::take() {
  const std::string name = file;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      held_ = true;
      const std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
      const int err = write_fd(fd, pid.data(), pid.size());
      if (::close(fd) != 0 || err != 0) {
        const int e = err != 0 ? err : errno;
        release();
        file_write_failed(name, e, "lock file");
      }
      return;
    }
    if (errno != EEXIST) {
      const int e = errno;
      errl(1, ff("Lock file ", quoted(name), " cannot be created in the working directory"));
      errl(2, "   -> " + std::string(std::strerror(e)));
      write_errlines(1, 2, true);
    }
    time_t age = 0;
    const long pid = lock_owner(name, age);
    if (pid < 0) continue;  // removed meanwhile: try again
    // a file without a process number is being written, unless it is old
    if (pid == 0 && age < 10) held_by(0);
    if (pid > 0 && running(pid)) held_by(pid);
    // stale: moved aside under a name of this process, checked, removed
    const std::string aside = name + "." + std::to_string(static_cast<long>(::getpid()));
    if (::rename(name.c_str(), aside.c_str()) != 0) continue;
    time_t age2 = 0;
    const long moved = lock_owner(aside, age2);
    if (moved != pid) {  // another run took it over first: its lock goes back
      if (::link(aside.c_str(), name.c_str()) == 0 || errno == EEXIST) ::unlink(aside.c_str());
      else ::rename(aside.c_str(), name.c_str());
      held_by(moved);
    }
    ::unlink(aside.c_str());
    if (pid > 0)
      errl(1, ff("Lock file ", quoted(name), " of process", static_cast<int64_t>(pid),
                 ", which no longer runs, taken over"));
    else
      errl(1, ff("Lock file ", quoted(name), " left incomplete by an earlier run taken over"));
    write_errlines(1, 1, false);
  }
  held_by(0);
}

void WorkLock::release() noexcept {
  if (!held_) return;
  held_ = false;
  ::unlink(file);
}

}  // namespace tvn
