// Triangular solves with the compressed factor: the subtrees side by side,
// each by one thread, and the wide runs near the root by the team, their
// rows shared out in pieces.
#include "likelihood/trisolve.h"

#include <omp.h>

#include <algorithm>
#include <utility>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/keptwork.h"

namespace tvn::trisolve_detail {

std::vector<column_run> wide_runs(const factor_t& f, int32_t n, int32_t minwidth, int64_t minentries) {
  std::vector<column_run> runs;
  if (n < 1) return runs;
  // next[j]: column j + 1 shares the subscripts of column j
  std::vector<char> next(static_cast<size_t>(n) + 1, 0);
#pragma omp parallel for schedule(static) if (n >= 100000 && !omp_in_parallel())
  for (int32_t e = 1; e < n; ++e) {
    // the pointers first: the subscript, far from them, read only when they agree
    const int64_t len = f.ixvec1(e + 1) - f.ixvec1(e);
    next[static_cast<size_t>(e)] = len >= 1 && f.ixvec2(e + 1) == f.ixvec2(e) + 1 &&
                                   f.ixvec1(e + 2) - f.ixvec1(e + 1) == len - 1 && f.ixsub(f.ixvec2(e)) == e + 1;
  }
  for (int32_t j = 1; j <= n;) {
    int32_t e = j;
    while (e < n && next[static_cast<size_t>(e)]) ++e;
    if (e - j + 1 >= minwidth && f.ixvec1(e + 1) - f.ixvec1(j) >= minentries) runs.push_back({j, e});
    j = e + 1;
  }
  return runs;
}

subtree_tasks_t subtree_tasks(const factor_t& f, int32_t ncols, int32_t limit, const std::vector<column_run>& top) {
  subtree_tasks_t st;
  if (ncols < 1) return st;
  const auto at = [](int32_t j) { return static_cast<size_t>(j); };
  std::vector<int32_t> parent(at(ncols) + 1, 0);
  std::vector<int64_t> size(at(ncols) + 1, 0);
  // a column of `top` counts as too large, and so do its ancestors
  for (const column_run& r : top)
    for (int32_t j = r.first; j <= r.last; ++j) size[at(j)] = limit;
#pragma omp parallel for schedule(static) if (ncols >= 100000 && !omp_in_parallel())
  for (int32_t j = 1; j <= ncols; ++j) {
    if (f.ixvec1(j) < f.ixvec1(j + 1)) {
      const int32_t r = f.ixsub(f.ixvec2(j));
      if (r <= ncols) parent[at(j)] = r;
    }
  }
  for (int32_t j = 1; j <= ncols; ++j) {
    size[at(j)] += 1;
    if (const int32_t p = parent[at(j)]; p > 0) size[at(p)] += size[at(j)];
  }
  st.task.assign(at(ncols) + 1, 0);
  for (int32_t j = ncols; j >= 1; --j) {
    const int32_t p = parent[at(j)];
    if (p > 0 && st.task[at(p)] > 0) st.task[at(j)] = st.task[at(p)];
    else if (size[at(j)] <= limit) st.task[at(j)] = ++st.ntask;
  }
  st.first.assign(at(st.ntask) + 2, 0);
  for (int32_t j = 1; j <= ncols; ++j) ++st.first[at(st.task[at(j)]) + 1];
  for (int32_t t = 0; t <= st.ntask; ++t) st.first[at(t) + 1] += st.first[at(t)];
  st.cols.resize(at(ncols));
  std::vector<int64_t> next(st.first.begin(), st.first.end() - 1);
  for (int32_t j = 1; j <= ncols; ++j) st.cols[static_cast<size_t>(next[at(st.task[at(j)])]++)] = j;
  return st;
}

namespace {

// Pieces of the rows below a block of a run, fixed in size so that the
// partial sums of the back-solve do not depend on the thread count.
constexpr int64_t piece = 256;
// Columns of a run in one block.
constexpr int32_t block = 128;

int64_t pieces(int64_t rows) { return (rows + piece - 1) / piece; }

// The steps of a solve: a piece of work of one kind over columns a..b
// (a block of a run: its first column and the run).
enum class step_kind { subtrees, columns, run_block, run_rows };
struct step {
  step(step_kind k, int32_t a0 = 0, int32_t b0 = 0, column_run r = {}) : kind(k), a(a0), b(b0), run(r) {}
  step_kind kind;
  int32_t a, b;
  column_run run;
};

// The steps of a solve and the pieces of each; a step without pieces left out.
struct step_list {
  std::vector<step> steps;
  std::vector<int64_t> chunks;
  void add(step s, int64_t c) {
    if (c < 1) return;
    steps.push_back(s);
    chunks.push_back(c);
  }
};

int threads_here() { return omp_in_parallel() ? 1 : omp_get_max_threads(); }

int32_t subtree_limit(int32_t n, int nt) { return std::max<int32_t>(1024, n / (8 * nt)); }

// The plan of the solves on one structure: the wide runs and the subtree
// tasks of columns 1..n at nt threads, with all that they are made from:
// each column's number of entries, its first row, and whether the next
// column's subscripts follow its own. The structure stays the same from
// one iterate to the next, and the forward and back solves of an iterate
// share it; a plan whose inputs all match is the plan that would be made
// anew, and it is kept from call to call.
struct solve_plan_t {
  int32_t n = -1;
  int nt = 0;
  std::vector<int64_t> len;    // column j at [j]
  std::vector<int32_t> first;  // column j at [j]: its first row, 0 without entries
  std::vector<char> follows;   // column j at [j]: the subscripts of j + 1 start one after those of j
  std::vector<column_run> runs;
  subtree_tasks_t st;
  size_t bytes() const {
    return sizeof(int64_t) * (len.size() + st.first.size()) + sizeof(int32_t) * (first.size() + st.task.size() + st.cols.size()) +
           follows.size() + sizeof(column_run) * runs.size();
  }
};
kept_work<solve_plan_t> kept_solve_plan(size_t{256} << 20);

// The plan of the solves with columns 1..n of f at nt threads: p as it is
// when everything it was made from is as in f now, else made anew into p.
const solve_plan_t& plan_solve(const factor_t& f, int32_t n, int nt, solve_plan_t& p) {
  const size_t cells = static_cast<size_t>(n) + 1;
  const bool same = p.n == n && p.nt == nt;
  if (p.len.size() != cells) {
    p.n = -1;
    p.len.assign(cells, -1);
    p.first.assign(cells, -1);
    p.follows.assign(cells, 2);
  }
  // the inputs, each compared with the one the plan was made from and put
  // in its place
  int64_t differ = 0;
#pragma omp parallel for schedule(static) num_threads(nt) if (n >= 100000) reduction(+ : differ)
  for (int32_t j = 1; j <= n; ++j) {
    const size_t jj = static_cast<size_t>(j);
    const int64_t len = f.ixvec1(j + 1) - f.ixvec1(j);
    const int32_t first = len > 0 ? f.ixsub(f.ixvec2(j)) : 0;
    const char follows = j < n && f.ixvec2(j + 1) == f.ixvec2(j) + 1;
    if (p.len[jj] != len || p.first[jj] != first || p.follows[jj] != follows) {
      p.len[jj] = len;
      p.first[jj] = first;
      p.follows[jj] = follows;
      ++differ;
    }
  }
  if (same && differ == 0) return p;
  p.n = -1;  // until the plan is made
  p.runs = wide_runs(f, n, 64, int64_t{1} << 16);
  p.st = subtree_tasks(f, n, subtree_limit(n, nt), p.runs);
  p.n = n;
  p.nt = nt;
  return p;
}

}  // namespace

void forward_columns(const factor_t& f, int32_t n, double* x, int64_t ld, int32_t nrhs) {
  if (n < 1 || nrhs < 1) return;
  const double* xs = f.xspars.data();  // xspars(p) at xs[p - 1]
  const int32_t* sub = f.ixsub.data();  // ixsub(i) at sub[i - 1]
  const auto len = [&](int32_t j) { return f.ixvec1(j + 1) - f.ixvec1(j); };
  // x(j, k0..k1-1) divided by the diagonal, w = -x(j, :)
  const auto divide = [&](int32_t j, double* w, int32_t k0 = 0, int32_t k1 = -1) {
    const double r = 1.0 / f.dia(j);
    for (int32_t k = k0; k < (k1 < 0 ? nrhs : k1); ++k) {
      double& v = x[(j - 1) + k * ld];
      v *= r;
      w[k] = -v;
    }
  };
  // entries q0..q1-1 of column j times w added to their rows (right-hand
  // sides k0..k1-1)
  const auto update = [&](int32_t j, int64_t q0, int64_t q1, const double* w, int32_t k0 = 0, int32_t k1 = -1) {
    if (q1 <= q0) return;
    const int64_t p0 = f.ixvec1(j);
    const int32_t* rows = sub + (f.ixvec2(j) - 1);
    if (k1 < 0) k1 = nrhs;
    for (int64_t q = q0; q < q1; ++q) {
      const int64_t row = rows[q] - 1;
      const double a = xs[p0 + q - 1];
      for (int32_t k = k0; k < k1; ++k) x[row + k * ld] += a * w[k];
    }
  };
  const int nt = threads_here();
  if (nt == 1 || n < 10000) {
    std::vector<double> w(static_cast<size_t>(nrhs));
    for (int32_t j = 1; j <= n; ++j) {
      divide(j, w.data());
      update(j, 0, len(j), w.data());
    }
    return;
  }
  // Each subtree by one thread, its entries within the subtree only (the
  // rows up to its root); then the columns near the roots and the rest of
  // the subtrees' columns in column order, by right-hand side, the wide runs
  // of the former by the team in blocks: the block's own rows by one thread, then the rows
  // below it in pieces, each piece all the block's columns in order (so
  // every element's updates keep the order of the columns). With more
  // threads than right-hand sides, the columns before the first run follow
  // the subtrees as they are done, in the same step: one thread a
  // right-hand side takes them in order, waiting for (or solving itself)
  // the subtree of each, while the others solve the subtrees from the
  // first columns on.
  kept_work<solve_plan_t>::lease plan_lease(kept_solve_plan);
  const solve_plan_t& kept_plan = plan_solve(f, n, nt, plan_lease.work());
  const std::vector<column_run>& runs = kept_plan.runs;
  const subtree_tasks_t& st = kept_plan.st;
  std::vector<int32_t> inner(static_cast<size_t>(n) + 1, 0);  // entries of a subtree's column within it
  const int32_t chased = nt > nrhs && st.ntask > 0 ? (runs.empty() ? n : runs.front().first - 1) : 0;
  step_list plan;
  const auto add = [&](step s, int64_t c) { plan.add(s, c); };
  add({step_kind::subtrees, 1, chased}, st.ntask + (chased > 0 ? nrhs : 0));
  int32_t j = chased + 1;
  for (const column_run& run : runs) {
    if (j < run.first) add({step_kind::columns, j, run.first - 1}, nrhs);
    for (int32_t ja = run.first; ja <= run.last; ja += block) {
      const int32_t jb = std::min(run.last, ja + block - 1);
      add({step_kind::run_block, ja, jb, run}, 1);
      add({step_kind::run_rows, ja, jb, run}, pieces(len(run.first) - (jb - run.first)));
    }
    j = run.last + 1;
  }
  if (j <= n) add({step_kind::columns, j, n}, nrhs);
  // multipliers of the block of a run
  std::vector<double> wb(static_cast<size_t>(block) * nrhs);
  const auto wblock = [&](int32_t col, int32_t ja) { return &wb[static_cast<size_t>(col - ja) * nrhs]; };
  std::vector<std::vector<double>> ws(static_cast<size_t>(nt), std::vector<double>(static_cast<size_t>(nrhs)));
  // subtree t by the thread that claims it first
  std::vector<std::atomic<char>> claimed(static_cast<size_t>(st.ntask) + 1), solved(static_cast<size_t>(st.ntask) + 1);
  const auto subtree = [&](int32_t t, double* w) {
    if (claimed[static_cast<size_t>(t)].exchange(1, std::memory_order_acq_rel) != 0) return;
    const int64_t q0 = st.first[static_cast<size_t>(t)], q1 = st.first[static_cast<size_t>(t) + 1];
    const int32_t root = st.cols[static_cast<size_t>(q1 - 1)];
    for (int64_t q = q0; q < q1; ++q) {
      const int32_t jc = st.cols[static_cast<size_t>(q)];
      const int32_t* rows = sub + (f.ixvec2(jc) - 1);
      int64_t in = 0;
      for (const int64_t m = len(jc); in < m && rows[in] <= root;) ++in;
      inner[static_cast<size_t>(jc)] = static_cast<int32_t>(in);
      divide(jc, w);
      update(jc, 0, in, w);
    }
    solved[static_cast<size_t>(t)].store(1, std::memory_order_release);
  };
  // columns a..b for right-hand side k: those near the roots whole, those
  // of the subtrees beyond their subtree; with `wait`, each after its
  // subtree
  const auto columns = [&](int32_t a, int32_t b, int32_t k, double* w, bool wait) {
    int32_t seen = 0;
    for (int32_t jc = a; jc <= b; ++jc) {
      const int32_t t = st.task[static_cast<size_t>(jc)];
      if (wait && t > 0 && t != seen) {
        seen = t;
        subtree(t, w);
        for (int spins = 0; !solved[static_cast<size_t>(t)].load(std::memory_order_acquire);)
          if (++spins > 200) std::this_thread::yield();
      }
      const int64_t q0 = inner[static_cast<size_t>(jc)], q1 = len(jc);
      if (t == 0) {
        divide(jc, w, k, k + 1);
        update(jc, 0, q1, w, k, k + 1);
      } else if (q0 < q1) {
        w[k] = -x[(jc - 1) + k * ld];
        update(jc, q0, q1, w, k, k + 1);
      }
    }
  };
  team_steps(nt, plan.chunks, [&](size_t s, int64_t c) {
    const step& sp = plan.steps[s];
    double* w = ws[static_cast<size_t>(omp_get_thread_num())].data();
    switch (sp.kind) {
      case step_kind::subtrees: {
        // pieces 0..nrhs-1 the columns 1..b that follow the subtrees, when
        // b > 0; then the subtrees, from the last one (its columns first)
        const int64_t follow = sp.b > 0 ? nrhs : 0;
        if (c < follow) columns(sp.a, sp.b, static_cast<int32_t>(c), w, true);
        else subtree(st.ntask - static_cast<int32_t>(c - follow), w);
        break;
      }
      case step_kind::columns:
        columns(sp.a, sp.b, static_cast<int32_t>(c), w, false);  // right-hand side c
        break;
      case step_kind::run_block:
        for (int32_t jc = sp.a; jc <= sp.b; ++jc) {
          double* wj = wblock(jc, sp.a);
          divide(jc, wj);
          update(jc, 0, sp.b - jc, wj);
        }
        break;
      case step_kind::run_rows: {
        // S[i], i from ilo: the rows below the block; S[i] = j0 + 1 + i within the run
        const int32_t j0 = sp.run.first, width = sp.run.last - j0 + 1;
        const int32_t* S = sub + (f.ixvec2(j0) - 1);
        const int64_t ilo = sp.b - j0;
        const int64_t i0 = ilo + c * piece, i1 = std::min(len(j0), i0 + piece);
        const int64_t inside = std::clamp<int64_t>(width - 1, i0, i1);
        for (int32_t jc = sp.a; jc <= sp.b; ++jc) {
          const double* a = xs + (f.ixvec1(jc) - 1) + (i0 - (jc - j0));  // a[i - i0] = L(S[i], jc)
          const double* wj = wblock(jc, sp.a);
          for (int32_t k = 0; k < nrhs; ++k) {
            const double wk = wj[k];
            double* xk = x + k * ld;
            double* xin = xk + (j0 + i0);  // rows j0 + 1 + i, index from 0
            for (int64_t i = i0; i < inside; ++i) xin[i - i0] += a[i - i0] * wk;
            for (int64_t i = inside; i < i1; ++i) xk[S[i] - 1] += a[i - i0] * wk;
          }
        }
        break;
      }
    }
  });
}

void back_columns(const factor_t& f, int32_t nrow, double* x) {
  if (nrow < 1) return;
  const int32_t border = nrow + 1;
  const double* xs = f.xspars.data();
  const int32_t* sub = f.ixsub.data();
  const auto len = [&](int32_t j) { return f.ixvec1(j + 1) - f.ixvec1(j); };
  const int nt = threads_here();
  kept_work<solve_plan_t>::lease plan_lease(kept_solve_plan);
  const solve_plan_t& kept_plan = plan_solve(f, nrow, nt, plan_lease.work());
  const std::vector<column_run>& runs = kept_plan.runs;
  const subtree_tasks_t& st = kept_plan.st;
  // Column j whole: one dot product of its values above the border against
  // x at their rows, read in place when the rows follow each other.
  const auto column = [&](int32_t j, std::vector<double>& v) {
    const int64_t p0 = f.ixvec1(j), p1 = f.ixvec1(j + 1);
    const int32_t* rows = sub + (f.ixvec2(j) - 1);
    const bool bordered = p1 > p0 && rows[p1 - p0 - 1] == border;
    const double b = bordered ? xs[p1 - 2] : 0.0;
    const int m = static_cast<int>(p1 - p0 - (bordered ? 1 : 0)), one = 1;
    double sum = 0.0;
    if (m > 0) {
      const double* y = x + (rows[0] - 1);
      if (rows[m - 1] - rows[0] != m - 1) {
        v.resize(static_cast<size_t>(m));
        for (int k = 0; k < m; ++k) v[static_cast<size_t>(k)] = x[rows[k] - 1];
        y = v.data();
      }
      sum = ddot_(&m, xs + (p0 - 1), &one, y, &one);
    }
    x[j - 1] = (b - sum) / f.dia(j);
  };
  // the columns near the roots from the last, the wide runs by the team in
  // blocks from the last: the sums of the block's columns over the rows
  // below the block in pieces, then the block by one thread
  step_list plan;
  const auto add = [&](step s, int64_t c) { plan.add(s, c); };
  int32_t j = nrow;
  // the rows of a block's columns above the border: S[ilo .. m - 1]
  const auto below = [&](const column_run& run, int32_t jb) {
    const int64_t m0 = len(run.first);
    const bool bordered = sub[f.ixvec2(run.first) - 1 + m0 - 1] == border;
    return std::pair<int64_t, int64_t>{jb - run.first, m0 - (bordered ? 1 : 0)};
  };
  int64_t most = 0;
  for (auto r = runs.rbegin(); r != runs.rend(); ++r) {
    if (j > r->last) add({step_kind::columns, r->last + 1, j}, 1);
    for (int32_t jb = r->last; jb >= r->first; jb -= block) {
      const int32_t ja = std::max(r->first, jb - block + 1);
      const auto [ilo, m] = below(*r, jb);
      most = std::max(most, pieces(m - ilo));
      add({step_kind::run_rows, ja, jb, *r}, pieces(m - ilo));
      add({step_kind::run_block, ja, jb, *r}, 1);
    }
    j = r->first - 1;
  }
  if (j >= 1) add({step_kind::columns, 1, j}, 1);
  add({step_kind::subtrees}, st.ntask);
  // partial sums of the block's columns by piece of rows
  std::vector<double> part(static_cast<size_t>(most) * block);
  std::vector<std::vector<double>> vs(static_cast<size_t>(nt));
  const blas_one_thread one_thread;  // long dot products: their sums in one order
  team_steps(nt, plan.chunks, [&](size_t s, int64_t c) {
    const step& sp = plan.steps[s];
    std::vector<double>& v = vs[static_cast<size_t>(omp_get_thread_num())];
    switch (sp.kind) {
      case step_kind::subtrees: {
        const int64_t q0 = st.first[static_cast<size_t>(c) + 1], q1 = st.first[static_cast<size_t>(c) + 2];
        for (int64_t q = q1 - 1; q >= q0; --q) column(st.cols[static_cast<size_t>(q)], v);
        break;
      }
      case step_kind::columns:
        // those near the roots, none of a subtree
        for (int32_t jc = sp.b; jc >= sp.a; --jc)
          if (st.task[static_cast<size_t>(jc)] == 0) column(jc, v);
        break;
      case step_kind::run_rows: {
        const int32_t j0 = sp.run.first, width = sp.run.last - j0 + 1;
        const int32_t* S = sub + (f.ixvec2(j0) - 1);
        const auto [ilo, m] = below(sp.run, sp.b);
        const int64_t i0 = ilo + c * piece, i1 = std::min(m, i0 + piece);
        const int64_t inside = std::clamp<int64_t>(width - 1, i0, i1);
        const double* xin = x + (j0 + i0);
        for (int32_t jc = sp.a; jc <= sp.b; ++jc) {
          const double* a = xs + (f.ixvec1(jc) - 1) + (i0 - (jc - j0));  // a[i - i0] = L(S[i], jc)
          double t[4] = {0.0, 0.0, 0.0, 0.0};
          int64_t i = i0;
          for (; i + 4 <= inside; i += 4)
            for (int u = 0; u < 4; ++u) t[u] += a[i - i0 + u] * xin[i - i0 + u];
          for (; i < inside; ++i) t[0] += a[i - i0] * xin[i - i0];
          for (; i < i1; ++i) t[(i - inside) % 4] += a[i - i0] * x[S[i] - 1];
          part[static_cast<size_t>(c) * block + static_cast<size_t>(jc - sp.a)] = (t[0] + t[1]) + (t[2] + t[3]);
        }
        break;
      }
      case step_kind::run_block: {
        const int32_t j0 = sp.run.first;
        const auto [ilo, m] = below(sp.run, sp.b);
        const bool bordered = m < len(j0);
        const int64_t np = pieces(m - ilo);
        for (int32_t jc = sp.b; jc >= sp.a; --jc) {
          // rows jc + 1 .. sp.b within the block, then the pieces in order
          const double* a = xs + (f.ixvec1(jc) - 1);
          double sum = 0.0;
          for (int32_t r = jc + 1; r <= sp.b; ++r) sum += a[r - jc - 1] * x[r - 1];
          for (int64_t q = 0; q < np; ++q) sum += part[static_cast<size_t>(q) * block + static_cast<size_t>(jc - sp.a)];
          const double b = bordered ? a[len(jc) - 1] : 0.0;
          x[jc - 1] = (b - sum) / f.dia(jc);
        }
        break;
      }
    }
  });
}

}  // namespace tvn::trisolve_detail
