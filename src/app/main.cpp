#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>

#include "app/driver.h"
#include "common/bigpages.h"
#include "common/memlimit.h"
#include "common/runoptions.h"

// The program's global allocation: malloc (aligned_alloc for over-aligned
// types), with huge pages advised for large blocks (the factor's arrays,
// fronts and sparse inverse). Release is free. Every form of new and delete
// is replaced, so that no block of one allocator is released by the other
// (the nothrow forms serve std::stable_sort's buffer, for one).
namespace {

void* allocate(std::size_t n, std::size_t align) noexcept {
  if (n == 0) n = 1;
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(n);
  } else {
    // aligned_alloc takes a size that is a multiple of the alignment
    const std::size_t m = (n + align - 1) / align * align;
    if (m >= n) p = std::aligned_alloc(align, m);
  }
  if (p && n >= tvn::big_block_bytes) tvn::advise_big_pages(p, n);
  return p;
}

// The throwing forms: the new handler is called until the block is had.
void* allocate_or_throw(std::size_t n, std::size_t align) {
  for (;;) {
    if (void* p = allocate(n, align)) return p;
    const std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

// The nothrow forms: as the throwing ones, a failure giving nullptr.
void* allocate_or_null(std::size_t n, std::size_t align) noexcept {
  try {
    return allocate_or_throw(n, align);
  } catch (...) {
    return nullptr;
  }
}

constexpr std::size_t plain = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t n) { return allocate_or_throw(n, plain); }
void* operator new[](std::size_t n) { return allocate_or_throw(n, plain); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n, plain); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n, plain); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

// Threads that wait for work. The OpenMP runtime reads its wait policy once,
// as it loads (before main), and by default lets a waiting thread spin for a
// while: on a busy machine the spinning threads take the processors from the
// threads that have work, and a run on several threads takes many times its
// time on one. Unless the user chose a policy or a spin count, the program
// starts itself again at once, the same arguments, with waiting threads that
// sleep; where it cannot, it goes on with the runtime as it is.
namespace {

void sleep_while_waiting(char** argv) {
  if (std::getenv("OMP_WAIT_POLICY") || std::getenv("GOMP_SPINCOUNT")) return;
  if (setenv("OMP_WAIT_POLICY", "passive", 0) != 0) return;
  execv("/proc/self/exe", argv);
}

}  // namespace

// Address-space limits. OpenBLAS maps a work buffer for each thread of the
// OpenMP count as it loads, before main, and waits for ever when a mapping
// fails. This runs before any library's initialisation: under a soft
// RLIMIT_AS or RLIMIT_DATA the program starts itself again at once with
// OMP_NUM_THREADS=1 (the C library takes the environment of the exec as it
// initialises, so a change made here would not reach the OpenMP runtime), so
// that the libraries load with one thread; the count the user's environment
// gives is passed on for the run's thread count, and the environment is
// given back as main starts. The new start has waiting threads that sleep
// under the same rule as `sleep_while_waiting`. A limit below what the
// program needs to start stops the run here, before anything is written,
// with the text and status of an error stop.
namespace {

constexpr const char* noted_key = "TAVRIN_START_THREADS=";     // the runtime's maximum
constexpr const char* user_key = "TAVRIN_USER_OMP_THREADS=";  // OMP_NUM_THREADS as the user set it

void write_text(int fd, const char* s) {
  for (size_t n = std::strlen(s); n > 0;) {
    const ssize_t k = ::write(fd, s, n);
    if (k <= 0) return;
    s += k;
    n -= static_cast<size_t>(k);
  }
}

// The value of name (given with its "=") in env, or nullptr.
const char* env_value(char** env, const char* key) {
  const size_t n = std::strlen(key);
  for (char** e = env; e && *e; ++e)
    if (std::strncmp(*e, key, n) == 0) return *e + n;
  return nullptr;
}

// The runtime's maximum as libgomp takes it: the first count of
// OMP_NUM_THREADS, or the processors of the affinity mask.
int runtime_maximum(char** env) {
  if (const char* v = env_value(env, "OMP_NUM_THREADS=")) {
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end != v && n > 0 && n < 100000) return static_cast<int>(n);
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? std::max(1, CPU_COUNT(&cpus)) : 1;
}

void fit_libraries_to_limit(int, char** argv, char** envp) {
  if (const char* v = env_value(envp, noted_key)) {  // started again here
    tvn::runtime_max_noted = std::max(1, std::atoi(v));
    return;
  }
  rlimit as{}, data{};
  const rlim_t none = RLIM_INFINITY;
  rlim_t least = none;
  const char* which = "";
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != none) least = as.rlim_cur, which = "RLIMIT_AS";
  if (getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != none && data.rlim_cur < least)
    least = data.rlim_cur, which = "RLIMIT_DATA";
  if (least == none) return;
  if (least < static_cast<rlim_t>(tvn::start_bytes)) {
    char l[512];
    std::snprintf(l, sizeof l,
                  " Memory limit of the run (%s): %llu bytes\n"
                  " ... the program needs at least %lld bytes (%lld MB) of address space to start:"
                  " raise the limit\n"
                  " Programmed (error) stop for \"TAVRIN\" encountered\n",
                  which, static_cast<unsigned long long>(least), static_cast<long long>(tvn::start_bytes),
                  static_cast<long long>(tvn::start_bytes >> 20));
    write_text(1, l);
    write_text(2, " Exit TAVRIN\n");
    _exit(1);
  }
  // the new environment: the user's, OMP_NUM_THREADS=1, what main gives back
  static char* env[4096];
  static char noted[64], user[512], policy[] = "OMP_WAIT_POLICY=passive", one[] = "OMP_NUM_THREADS=1";
  std::snprintf(noted, sizeof noted, "%s%d", noted_key, runtime_maximum(envp));
  size_t n = 0;
  for (char** e = envp; *e; ++e) {
    if (n + 5 >= sizeof env / sizeof env[0]) return;  // not started again: too long an environment
    if (std::strncmp(*e, "OMP_NUM_THREADS=", 16) != 0) env[n++] = *e;
    else if (std::snprintf(user, sizeof user, "%s%s", user_key, *e + 16) < static_cast<int>(sizeof user))
      env[n++] = user;
    else return;
  }
  env[n++] = noted;
  env[n++] = one;
  if (!env_value(envp, "OMP_WAIT_POLICY=") && !env_value(envp, "GOMP_SPINCOUNT=")) env[n++] = policy;
  env[n] = nullptr;
  execve("/proc/self/exe", argv, env);
}

// The environment as the user gave it, for the programs the run starts.
void give_environment_back() {
  if (!std::getenv("TAVRIN_START_THREADS")) return;
  unsetenv("TAVRIN_START_THREADS");
  if (const char* v = std::getenv("TAVRIN_USER_OMP_THREADS")) {
    setenv("OMP_NUM_THREADS", v, 1);
    unsetenv("TAVRIN_USER_OMP_THREADS");
  } else {
    unsetenv("OMP_NUM_THREADS");
  }
}

}  // namespace

__attribute__((section(".preinit_array"), used)) static void (*const fit_libraries)(int, char**, char**) =
    fit_libraries_to_limit;

int main(int argc, char** argv) {
  give_environment_back();
  sleep_while_waiting(argv);
  return tvn::tavrin_main(argc, argv);
}
