#include "common/threadstart.h"

#include <omp.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/runoptions.h"

namespace tvn {

namespace {

// The stack size the runtime gives its threads (OMP_STACKSIZE, or
// GOMP_STACKSIZE, a number with B, K, M or G, K when none); 0: the default.
size_t runtime_stack() {
  const char* s = std::getenv("OMP_STACKSIZE");
  if (!s || !*s) s = std::getenv("GOMP_STACKSIZE");
  if (!s || !*s) return 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s, &end, 10);
  if (end == s) return 0;
  while (*end == ' ') ++end;
  unsigned shift = 10;
  switch (std::toupper(static_cast<unsigned char>(*end))) {
    case 'B': shift = 0; break;
    case 'M': shift = 20; break;
    case 'G': shift = 30; break;
    default: break;
  }
  return static_cast<size_t>(v) << shift;
}

struct gate {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  bool open = false;
};

extern "C" void* wait_at_gate(void* p) {
  auto* g = static_cast<gate*>(p);
  pthread_mutex_lock(&g->m);
  while (!g->open) pthread_cond_wait(&g->c, &g->m);
  pthread_mutex_unlock(&g->m);
  return nullptr;
}

// The threads beside this one that can live at once, up to want; err the
// reason the next could not be created.
int startable(int want, int& err) {
  err = 0;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (const size_t stack = runtime_stack(); stack > 0) pthread_attr_setstacksize(&attr, stack);
  gate g;
  std::vector<pthread_t> t;
  t.reserve(static_cast<size_t>(want));
  while (static_cast<int>(t.size()) < want) {
    pthread_t id;
    err = pthread_create(&id, &attr, wait_at_gate, &g);
    if (err != 0) break;
    t.push_back(id);
  }
  pthread_mutex_lock(&g.m);
  g.open = true;
  pthread_cond_broadcast(&g.c);
  pthread_mutex_unlock(&g.m);
  for (pthread_t id : t) pthread_join(id, nullptr);
  pthread_attr_destroy(&attr);
  return static_cast<int>(t.size());
}

std::string limit_text(int resource) {
  rlimit l{};
  if (::getrlimit(resource, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return "";
  return std::to_string(static_cast<unsigned long long>(l.rlim_cur));
}

}  // namespace

void start_threads(int32_t& nthread) {
  if (nthread > 1) {
    int err = 0;
    const int got = startable(nthread - 1, err);
    if (got < nthread - 1) {
      const int32_t asked = nthread;
      nthread = got + 1;
      apply_threads(nthread);
      int l = 0;
      errl(++l, " WARNING: only " + std::to_string(nthread) + " of the " + std::to_string(asked) +
                    " threads asked for can be started");
      errl(++l, "   -> " + std::string(std::strerror(err)));
      if (const std::string n = limit_text(RLIMIT_NPROC); !n.empty())
        errl(++l, ff("   ... limit on the processes and threads of the user (\"ulimit -u\"): ", n));
      if (const std::string n = limit_text(RLIMIT_AS); !n.empty())
        errl(++l, ff("   ... limit on the address space (\"ulimit -v\", bytes): ", n));
      errl(++l, "   ... the run goes on with " + std::to_string(nthread) + (nthread == 1 ? " thread" : " threads"));
      write_errlines(1, l, false);
    }
  }
  // the team of the runtime started here, where its threads were just had
  const int32_t n = nthread;
#pragma omp parallel num_threads(n)
  {
  }
}

}  // namespace tvn
