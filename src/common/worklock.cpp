#include "common/worklock.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/messages.h"
#include "common/units.h"

namespace tvn {

namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// ------------------------------------------------ what a signal stop removes
// Fixed storage, written before the handler may read it: the handler takes a
// slot's name only when its state is live (set after the name, with release
// order), and neither allocates nor locks.
constexpr int part_slots = 128;
enum : int { slot_free = 0, slot_claimed = 1, slot_live = 2 };
struct part_slot {
  std::atomic<int> state{slot_free};
  char name[PATH_MAX];
};
part_slot parts[part_slots];
// the lock file is ours: removed by the handler
std::atomic<bool> lock_live{false};
char log_name[PATH_MAX];
std::atomic<bool> stopping{false};
// threads between part_live and the creation of their file (this thread's
// share apart): the handler waits for them, so that every ".part" created
// is known when it removes them
std::atomic<int> opening{0};
thread_local int opening_here = 0;

// Appends the decimal digits of v to b at n.
size_t put_number(char* b, size_t n, int v) {
  char d[16];
  int k = 0;
  do {
    d[k++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && k < 15);
  while (k > 0) b[n++] = d[--k];
  return n;
}

size_t put_text(char* b, size_t n, size_t cap, const char* t) {
  while (*t && n + 1 < cap) b[n++] = *t++;
  return n;
}

// Writes all n bytes, retried as the system asks; failures ignored.
void put_fd(int fd, const char* b, size_t n) {
  while (n > 0) {
    const ssize_t k = ::write(fd, b, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return;
    b += k;
    n -= static_cast<size_t>(k);
  }
}

// Removes the ".part" files being written; writes the line on the screen
// and the log; removes the lock. Async-signal-safe.
void leave_directory(const char* line, size_t n) {
  for (part_slot& s : parts)
    if (s.state.load(std::memory_order_acquire) == slot_live) ::unlink(s.name);
  put_fd(STDOUT_FILENO, line, n);
  if (log_name[0] != '\0') {
    const int fd = ::open(log_name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      put_fd(fd, line, n);
      ::close(fd);
    }
  }
  if (lock_live.exchange(false)) ::unlink(WorkLock::file);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "";
  }
}

extern "C" void on_stop_signal(int sig) {
  // one stop: the thread that took the first signal ends the process
  if (stopping.exchange(true)) return;
  // from here no thread creates a ".part" file or reports a stop
  while (opening.load() - opening_here > 0) ::sched_yield();
  char line[128];
  size_t n = put_text(line, 0, sizeof line, " TAVRIN stopped by signal ");
  n = put_number(line, n, sig);
  n = put_text(line, n, sizeof line, " (");
  n = put_text(line, n, sizeof line, signal_name(sig));
  n = put_text(line, n, sizeof line, ")\n");
  leave_directory(line, n);
  // the one way out besides main: the stop by signal
  ::_exit(128 + sig);
}

// exit() called while the run holds its lock: by a library (the thread
// runtime that cannot start its threads), not by the run's own end, which
// releases the lock before it returns from main.
extern "C" void at_library_exit() {
  if (stopping.load()) await_signal_stop();
  if (!lock_live.load() || stopping.exchange(true)) return;
  static const char line[] = " TAVRIN ended by a library before its end (see the message above; "
                             "e.g. the threads could not be started)\n";
  leave_directory(line, sizeof line - 1);
}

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
      lock_live.store(true);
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
  // a stop by signal under way removes the lock and ends the process
  if (stopping.load()) await_signal_stop();
  if (!held_) return;
  held_ = false;
  lock_live.store(false);
  ::unlink(file);
}

void install_stop_signals(const std::string& log) {
  static std::atomic<bool> done{false};
  if (log.size() < sizeof log_name) {
    std::memcpy(log_name, log.c_str(), log.size() + 1);
  }
  if (done.exchange(true)) return;
  // a write beyond the limit on file sizes fails, and stops as a full disk does
  std::signal(SIGXFSZ, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGINT);
  sa.sa_flags = SA_RESTART;
  for (const int sig : {SIGTERM, SIGINT}) {
    // a signal the caller ignores (a run started in the background by a shell) stays ignored
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
  std::atexit(at_library_exit);
}

bool stop_signalled() noexcept { return stopping.load(); }

void await_signal_stop() noexcept {
  for (;;) ::pause();
}

void part_live(const std::string& name) noexcept {
  opening.fetch_add(1);
  ++opening_here;
  if (stopping.load()) {
    --opening_here;
    opening.fetch_sub(1);
    await_signal_stop();
  }
  if (name.size() >= PATH_MAX) return;
  for (part_slot& s : parts) {
    int expected = slot_free;
    if (!s.state.compare_exchange_strong(expected, slot_claimed, std::memory_order_acquire)) continue;
    std::memcpy(s.name, name.c_str(), name.size() + 1);
    s.state.store(slot_live, std::memory_order_release);
    return;
  }
}

void part_created() noexcept {
  --opening_here;
  opening.fetch_sub(1);
}

void part_gone(const std::string& name) noexcept {
  for (part_slot& s : parts)
    if (s.state.load(std::memory_order_acquire) == slot_live && name == s.name) {
      s.state.store(slot_free, std::memory_order_release);
      return;
    }
}

}  // namespace tvn
