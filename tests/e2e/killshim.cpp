// Preloaded (LD_PRELOAD) into a run of tavrin by the test of killed runs.
// Counts the events that change files: every write to a file and every
// rename. With TVN_KILL_AT=n the process kills itself with SIGKILL at the
// n-th, before carrying it out; with TVN_EVENTS=path every event is listed
// there, one line each: its number, W or R, and the file it concerns. With
// TVN_FULL=name every write to a file of that name fails with ENOSPC, as
// on a full disk. With TVN_STOP_AT=name or name#k the process stops itself
// (SIGSTOP) at the first (the k-th) write to a file of that name, before
// carrying it out, for the test to send it a signal at that point. With
// TVN_THREADS_OK=k the threads created after the first k fail to start
// (EAGAIN), as under a limit on processes.
#include <dlfcn.h>
#include <pthread.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long events = 0;

long kill_at() {
  static const long k = [] {
    const char* s = std::getenv("TVN_KILL_AT");
    return s ? std::atol(s) : 0L;
  }();
  return k;
}

int list_fd() {
  static const int fd = [] {
    const char* s = std::getenv("TVN_EVENTS");
    return s ? static_cast<int>(syscall(SYS_openat, AT_FDCWD, s, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644))
             : -1;
  }();
  return fd;
}

void event(char kind, const char* path) {
  ++events;
  if (list_fd() >= 0) {
    char line[4200];
    const int n = std::snprintf(line, sizeof line, "%ld %c %s\n", events, kind, path);
    if (n > 0) syscall(SYS_write, list_fd(), line, static_cast<size_t>(n));
  }
  if (events == kill_at()) kill(getpid(), SIGKILL);
}

// The file open on fd (not the screen, a pipe or the event list).
bool file_of(int fd, char* path, size_t n) {
  if (fd <= 2 || fd == list_fd()) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t k = readlink(link, path, n - 1);
  if (k <= 0) return false;
  path[k] = '\0';
  return path[0] == '/';
}

// Whether path names the file of TVN_FULL.
bool full(const char* path) {
  static const char* f = std::getenv("TVN_FULL");
  if (!f || !*f) return false;
  const char* slash = std::strrchr(path, '/');
  return std::strcmp(slash ? slash + 1 : path, f) == 0;
}

// Stops the process at the write to path that TVN_STOP_AT names.
void stop_at(const char* path) {
  static const char* want = std::getenv("TVN_STOP_AT");
  static long seen = 0;
  if (!want || !*want || seen < 0) return;
  const char* hash = std::strchr(want, '#');
  const size_t len = hash ? static_cast<size_t>(hash - want) : std::strlen(want);
  const long k = hash ? std::atol(hash + 1) : 1;
  const char* slash = std::strrchr(path, '/');
  const char* base = slash ? slash + 1 : path;
  if (std::strlen(base) != len || std::strncmp(base, want, len) != 0) return;
  if (++seen < k) return;
  seen = -1;
  kill(getpid(), SIGSTOP);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  using fn = ssize_t (*)(int, const void*, size_t);
  static const fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "write"));
  char path[4096];
  if (file_of(fd, path, sizeof path)) {
    event('W', path);
    stop_at(path);
    if (full(path)) {
      errno = ENOSPC;
      return -1;
    }
  }
  return real(fd, buf, n);
}

extern "C" int pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
  using fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "pthread_create"));
  static const char* ok = std::getenv("TVN_THREADS_OK");
  static long made = 0;
  if (ok && *ok && __atomic_add_fetch(&made, 1, __ATOMIC_SEQ_CST) > std::atol(ok)) return EAGAIN;
  return real(t, a, f, arg);
}

extern "C" int rename(const char* from, const char* to) {
  using fn = int (*)(const char*, const char*);
  static const fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "rename"));
  event('R', to);
  return real(from, to);
}
