// The order METIS gives with pruning, in parts: the rows of high degree
// taken out by its rule (ordered last, in reverse, as METIS leaves them),
// the rest split into its connected components, each ordered on its own.
// Pruning the hubs of animal-model equations (herds, sires, fixed effects)
// leaves tens of thousands of small components (maternal lines), which the
// nested dissection of the whole takes seconds to split, cutting through
// many of them; the elimination of a component fills only within it and
// the rows last, so each is ordered apart: by METIS, or below
// small_component rows, where that gains nothing, by approximate minimum
// degree, those by the threads at once.
//
// METIS draws its random numbers from the C library's rand(), seeded by
// srand() at the start of every call: one state for the whole process, so
// that calls on several threads at once would draw from each other's
// sequences. Here rand() and srand() are those of the C library (the
// generator of random(3), the same numbers) with a state per thread; a
// call of METIS then draws the numbers it would draw alone, on any thread,
// and the large components are ordered by the team at once. Where METIS
// does not reach these (checked once), they are ordered one at a time.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/extlibs.h"
#include "ordering/work.h"

namespace tvn::ordering_detail {

namespace {
constexpr int32_t small_component = 16;

// The state of random_r(3) of the C library with its default generator
// (additive feedback of degree 31 and separation 3), one per thread; before
// a seed, as after srand(1).
struct random_state {
  int32_t r[31];
  int front = 3, rear = 0;
  bool seeded = false;
};
thread_local random_state thread_state;
thread_local int64_t thread_seedings = 0;

int32_t draw(random_state& s) {
  const uint32_t v = static_cast<uint32_t>(s.r[s.front]) + static_cast<uint32_t>(s.r[s.rear]);
  s.r[s.front] = static_cast<int32_t>(v);
  s.front = s.front == 30 ? 0 : s.front + 1;
  s.rear = s.rear == 30 ? 0 : s.rear + 1;
  return static_cast<int32_t>(v >> 1);
}

void seed(random_state& s, unsigned int seed) {
  if (seed == 0) seed = 1;
  s.r[0] = static_cast<int32_t>(seed);
  int32_t word = static_cast<int32_t>(seed);
  for (int i = 1; i < 31; ++i) {
    // 16807 word mod 2^31 - 1 without overflow
    const long hi = word / 127773, lo = word % 127773;
    word = static_cast<int32_t>(16807 * lo - 2836 * hi);
    if (word < 0) word += 2147483647;
    s.r[i] = word;
  }
  s.front = 3;
  s.rear = 0;
  s.seeded = true;
  for (int k = 0; k < 310; ++k) draw(s);
}

// Whether METIS seeds the generator of this file: a call on a path of three
// rows, seen by the count of seeds on this thread.
bool metis_seeds_here() {
  idx_t n = 3, xadj[4] = {0, 1, 3, 4}, adjncy[4] = {1, 0, 2, 1}, perm[3], iperm[3];
  idx_t options[METIS_NOPTIONS];
  METIS_SetDefaultOptions(options);
  const int64_t before = thread_seedings;
  return METIS_NodeND(&n, xadj, adjncy, nullptr, options, perm, iperm) == METIS_OK && thread_seedings > before;
}

}  // namespace

void seed_thread_random(unsigned int s) {
  seed(thread_state, s);
  ++thread_seedings;
}

int32_t thread_random() {
  if (!thread_state.seeded) seed(thread_state, 1);
  return draw(thread_state);
}

bool metis_per_thread() {
  static const bool yes = metis_seeds_here();
  return yes;
}

std::vector<char> metis_kept_rows(int32_t n, const int32_t* xadj, int32_t pfactor, int32_t& npruned) {
  // as METIS forms its bound, in single precision: 0.1 pfactor times the
  // entries per row
  float bound = static_cast<float>(0.1 * pfactor);
  bound = bound * static_cast<float>(xadj[n] - 1) / static_cast<float>(n);
  std::vector<char> keep(static_cast<size_t>(n));
  int32_t k = 0;
#pragma omp parallel for schedule(static) reduction(+ : k)
  for (int32_t i = 0; i < n; ++i) {
    keep[static_cast<size_t>(i)] = static_cast<float>(xadj[i + 1] - xadj[i]) < bound;
    k += !keep[static_cast<size_t>(i)];
  }
  npruned = k;
  return keep;
}

bool order_by_components(int32_t n, const int32_t* xadj, const int32_t* adjncy, const std::vector<char>& keep,
                         int32_t* options, int32_t* perm, int32_t* iperm) {
  static_assert(sizeof(idx_t) == sizeof(int32_t), "METIS is built with 32-bit indices here");
  const auto at = [](int64_t k) { return static_cast<size_t>(k); };
  // components of the rows kept, numbered by their lowest row; rows[first[c]
  // ..] the rows of component c ascending, local[i] the place of row i there
  std::vector<int32_t> comp, local, rows, first;
  alloc_named(comp, n, "components", int32_t{-1});
  alloc_named(local, n, "components");
  // the components by the team: every edge of two kept rows joins their
  // sets, the higher root linked below the lower one, so that each set ends
  // rooted at its lowest row whatever the order of the joins
  {
    std::vector<int32_t> up;
    alloc_named(up, n, "components");
    const auto link = [&](int32_t x) { return std::atomic_ref<int32_t>(up[at(x)]); };
    const auto root = [&](int32_t x) {
      for (;;) {
        const int32_t p = link(x).load(std::memory_order_relaxed);
        if (p == x) return x;
        const int32_t g = link(p).load(std::memory_order_relaxed);
        if (g != p) {
          int32_t e = p;
          link(x).compare_exchange_weak(e, g, std::memory_order_relaxed);  // halving
        }
        x = g;
      }
    };
#pragma omp parallel for schedule(static)
    for (int32_t i = 0; i < n; ++i) up[at(i)] = i;
#pragma omp parallel for schedule(dynamic, 1024)
    for (int32_t v = 0; v < n; ++v) {
      if (!keep[at(v)]) continue;
      for (int32_t p = xadj[v] - 1; p < xadj[v + 1] - 1; ++p) {
        const int32_t c = adjncy[p] - 1;
        if (c == v || !keep[at(c)]) continue;
        for (int32_t a = root(v), b = root(c); a != b; a = root(a), b = root(b)) {
          if (a < b) std::swap(a, b);
          int32_t e = a;
          if (link(a).compare_exchange_strong(e, b, std::memory_order_relaxed)) break;
        }
      }
    }
#pragma omp parallel for schedule(static)
    for (int32_t i = 0; i < n; ++i)
      if (keep[at(i)]) comp[at(i)] = root(i);
  }
  // numbered by their lowest rows, as the rows come
  int32_t ncomp = 0;
  std::vector<int32_t> size;
  for (int32_t i = 0; i < n; ++i) {
    if (!keep[at(i)]) continue;
    const int32_t r = comp[at(i)];
    if (r == i) {
      comp[at(i)] = ncomp++;
      size.push_back(0);
    } else {
      comp[at(i)] = comp[at(r)];
    }
    ++size[at(comp[at(i)])];
  }
  alloc_named(first, int64_t{ncomp} + 1, "components");
  for (int32_t c = 0; c < ncomp; ++c) first[at(c) + 1] = first[at(c)] + size[at(c)];
  const int32_t nkept = first[at(ncomp)];
  alloc_named(rows, nkept, "components");
  {
    std::vector<int32_t> fill(first.begin(), first.end() - 1);
    for (int32_t i = 0; i < n; ++i)
      if (keep[at(i)]) {
        local[at(i)] = fill[at(comp[at(i)])] - first[at(comp[at(i)])];
        rows[at(fill[at(comp[at(i)])]++)] = i;
      }
  }
  std::vector<int32_t>().swap(comp);
  // one component in turn: its structure from 0, ordered, placed at its
  // positions (from first[c], 0-based) in perm
  struct work {
    std::vector<int32_t> x, a, p, ip;
  };
  const auto order_one = [&](int32_t c, work& w) -> bool {
    const int32_t f = first[at(c)], m = size[at(c)];
    w.x.assign(at(m) + 1, 0);
    w.a.clear();
    for (int32_t k = 0; k < m; ++k) {
      const int32_t r = rows[at(f + k)];
      for (int32_t p = xadj[r] - 1; p < xadj[r + 1] - 1; ++p)
        if (keep[at(adjncy[p] - 1)]) w.a.push_back(local[at(adjncy[p] - 1)]);
      w.x[at(k) + 1] = static_cast<int32_t>(w.a.size());
    }
    w.p.resize(at(m));
    if (w.a.empty()) {
      for (int32_t k = 0; k < m; ++k) w.p[at(k)] = k;
    } else if (m < small_component) {
      double control[AMD_CONTROL], info[AMD_INFO];
      amd_defaults(control);
      const int rc = amd_order(m, w.x.data(), w.a.data(), w.p.data(), control, info);
      if (rc != AMD_OK && rc != AMD_OK_BUT_JUMBLED) return false;
    } else {
      w.ip.resize(at(m));
      idx_t nv = m;
      if (METIS_NodeND(&nv, w.x.data(), w.a.data(), nullptr, options, w.p.data(), w.ip.data()) != METIS_OK)
        return false;
    }
    for (int32_t k = 0; k < m; ++k) perm[f + k] = rows[at(f + w.p[at(k)])] + 1;
    return true;
  };
  // the small components by the team, the large ones by the team as well
  // where METIS draws from the generator of each thread, else meanwhile by
  // one thread (one call at a time gives the same order)
  std::vector<int32_t> large;
  for (int32_t c = 0; c < ncomp; ++c)
    if (size[at(c)] >= small_component) large.push_back(c);
  int failed = 0;
  const bool team = metis_per_thread();
  const int32_t nlarge = static_cast<int32_t>(large.size());
#pragma omp parallel reduction(+ : failed)
  {
    work w;
    if (team) {
#pragma omp for schedule(dynamic, 1) nowait
      for (int32_t q = 0; q < nlarge; ++q)
        if (!order_one(large[at(q)], w)) ++failed;
    } else {
#pragma omp single nowait
      for (const int32_t c : large)
        if (!order_one(c, w)) ++failed;
    }
#pragma omp for schedule(dynamic, 256) nowait
    for (int32_t c = 0; c < ncomp; ++c)
      if (size[at(c)] < small_component && !order_one(c, w)) ++failed;
  }
  if (failed > 0) return false;
  int32_t k = nkept;
  for (int32_t i = n - 1; i >= 0; --i)
    if (!keep[at(i)]) perm[k++] = i + 1;
#pragma omp parallel for schedule(static)
  for (int32_t q = 0; q < n; ++q) iperm[perm[q] - 1] = q + 1;
  return true;
}

}  // namespace tvn::ordering_detail

// The C library's rand() and srand() for the whole program, with the state
// of the thread that calls them (see the head of this file).
extern "C" void srand(unsigned int seed) noexcept { tvn::ordering_detail::seed_thread_random(seed); }
extern "C" int rand() noexcept { return tvn::ordering_detail::thread_random(); }
