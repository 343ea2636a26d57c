// Sums of the wall-clock and CPU seconds per pass.
#include "common/passtimes.h"

#include <omp.h>
#include <time.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "common/units.h"

namespace tvn {

namespace {

// The enumerator count stands last in pass_id, so its value is the number of passes and sizes both
// the name and the sum arrays.
constexpr size_t npass = static_cast<size_t>(pass_id::count);

// Entry k names the pass whose pass_id has value k, so both lists must be changed together; a name
// left out at the end would be a null pointer when pass_times builds its strings.
const char* const names[npass] = {"data pass: assembly",
                                  "data passes: residual derivatives",
                                  "data passes: y'Py of residual terms",
                                  "relationship blocks: assembly",
                                  "relationship blocks: derivatives",
                                  "assembly, rest",
                                  "factorisation",
                                  "sparse inverse / adjoint",
                                  "traces of derivative matrices",
                                  "y'Py terms of random effects",
                                  "AI working variables (data pass)",
                                  "AI matrix from working variables",
                                  "likelihood, rest (inverses, solve)",
                                  "gradient, rest",
                                  "step, line search, rest of iterate",
                                  "set-up: pedigree",
                                  "set-up: data checks and first scan",
                                  "set-up: relationship inverses",
                                  "set-up: numbering, recoding, parameters",
                                  "set-up: adjacency of the equations",
                                  "set-up: ordering of the equations",
                                  "set-up: symbolic factorisation",
                                  "set-up: equation maps and numbers",
                                  "set-up: likelihood storage",
                                  "solutions and result files"};

struct sums_t {
  int64_t calls = 0;
  double wall = 0, cpu = 0;
};

std::array<sums_t, npass> sums;
// the passes entered and not yet left, innermost last, with the clock
// readings at which each last became the innermost
struct open_t {
  int id;
  double wall0, cpu0;
};
std::vector<open_t> stack;
// Taken during static initialisation, before any pass_timer of the run compares itself with it.
const std::thread::id first_thread = std::this_thread::get_id();

// The monotonic clock is not moved by changes of the system date; only differences of two readings
// have a meaning.
double wall_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// the time since the innermost open pass last became innermost, to its sums
void charge_innermost(double w, double c) {
  // The readings in the entry are left as they are: the caller must then cover, pop or renew it,
  // or the same interval would be added twice.
  if (stack.empty()) return;
  open_t& o = stack.back();
  sums[static_cast<size_t>(o.id)].wall += w - o.wall0;
  sums[static_cast<size_t>(o.id)].cpu += c - o.cpu0;
}

}  // namespace

// on_ is settled once, so constructor and destructor agree on whether an entry was pushed; with
// one thread outside parallel regions as the only user, stack and sums need no lock.
pass_timer::pass_timer(pass_id id)
    : id_(static_cast<int>(id)), on_(!omp_in_parallel() && std::this_thread::get_id() == first_thread) {
  if (!on_) return;
  const double w = wall_now(), c = cpu_now();
  // The enclosing pass is paid up to this moment before the new one covers it. With an outer pass
  // from 0 to 6 s and an inner one from 2 to 5 s, the outer gets 2 + 1 = 3 s and the inner 3 s,
  // together 6 s.
  charge_innermost(w, c);
  ++sums[static_cast<size_t>(id_)].calls;
  stack.push_back({id_, w, c});
}

pass_timer::~pass_timer() {
  if (!on_ || stack.empty()) return;
  const double w = wall_now(), c = cpu_now();
  charge_innermost(w, c);
  stack.pop_back();
  // The enclosing pass resumes at the very readings that closed the inner one, so no time falls
  // between them.
  if (!stack.empty()) {
    stack.back().wall0 = w;
    stack.back().cpu0 = c;
  }
}

void pass_times_reset() {
  sums.fill(sums_t{});
  // open passes count from now on
  const double w = wall_now(), c = cpu_now();
  for (open_t& o : stack) {
    o.wall0 = w;
    o.cpu0 = c;
  }
}

std::array<pass_row, npass> pass_times() {
  std::array<pass_row, npass> rows;
  // Time of a pass still open is included only up to its last charge, when a nested pass began or
  // ended.
  for (size_t k = 0; k < npass; ++k) rows[k] = {names[k], sums[k].calls, sums[k].wall, sums[k].cpu};
  return rows;
}

void write_pass_times(const std::string& title) {
  const auto rows = pass_times();
  std::vector<std::string> lines;
  char b[160];
  lines.push_back(" " + title);
  std::snprintf(b, sizeof b, " %-38s %6s %10s %10s %8s", "pass", "calls", "wall s", "CPU s", "CPU/wall");
  lines.push_back(b);
  double tw = 0, tc = 0;
  for (const pass_row& r : rows) {
    if (r.calls == 0) continue;
    tw += r.wall;
    tc += r.cpu;
    std::snprintf(b, sizeof b, " %-38s %6lld %10.3f %10.3f %8.2f", r.name.c_str(), static_cast<long long>(r.calls),
                  r.wall, r.cpu, r.wall > 0 ? r.cpu / r.wall : 0.0);
    lines.push_back(b);
  }
  // The ratio is that of the totals, not a mean of the rows' ratios.
  std::snprintf(b, sizeof b, " %-38s %6s %10.3f %10.3f %8.2f", "all passes", "", tw, tc, tw > 0 ? tc / tw : 0.0);
  lines.push_back(b);
  for (const std::string& l : lines) {
    screen() << l << '\n';
    if (unit_isopen(log_unit)) unit(log_unit) << l << '\n';
  }
}

}  // namespace tvn
