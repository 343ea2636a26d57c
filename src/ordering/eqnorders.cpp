// The ordering driver: the full-rank numbering of the equations, the choice
// of the fill-reducing method, the reuse of an ordering and a symbolic
// factorisation saved by an earlier run for the same problem, the new
// ordering on the adjacency structure otherwise, the comparison of the two
// by their operation counts and the saving of the better one.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/fformat.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/passtimes.h"
#include "common/linked_list.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/parameters.h"
#include "common/recfile.h"
#include "common/residualvars.h"
#include "common/snp_analyses.h"
#include "common/sparse.h"
#include "common/units.h"
#include "ordering/adjacstore.h"
#include "ordering/ordering.h"
#include "ordering/recprobe.h"
#include "ordering/work.h"

namespace tvn {

using ordering_detail::alloc_named;

namespace {

// Starting value of prevcount: a real count falls below it, so the first ordering made is written.
constexpr double no_count = 999999999999999.0;

std::string f0(const std::string& s) { return fformat("(1x,a)", {s}); }
std::string f1(const std::string& s, double v) { return fformat("(1x,a,t52,'=',(t53,5g13.6))", {s, v}); }
std::string f2(const std::string& s, int64_t v) { return fformat("(1x,a,t52,'=',(t53,5i13))", {s, v}); }
// The counts are capped at 9e17 before the cast because a double beyond the int64 range has no
// defined conversion, and prevcount can be 1e36.
std::string counts_line(double oldc, double newc) {
  return fformat("(1x,a,i15,a,i15)", {"No. of operations : old =", static_cast<int64_t>(std::min(oldc, 9e17)),
                                      "  new =", static_cast<int64_t>(std::min(newc, 9e17))});
}

// The state of one call of the driver.
struct order_state {
  // Best count known so far: that of the orders file or, during the METIS search, of the best
  // trial, whose ordering is then the one in the file. 1e36 marks a file that was refused.
  double prevcount = no_count;
  double newcount = 0.0;
  int64_t nofsub = 0;
  // The method was fixed by the caller's order_type; a saved ordering must then agree in type and
  // METIS options to count as found.
  bool preselected = false;
  bool found = false;
  bool done = false;
  // The search over METIS options is under way, so the outer loop of eqnorders makes another
  // ordering instead of finishing.
  bool retry = false;
  bool reloaded = false;  // a saved ordering was taken back once
  int64_t capacity = 0;
  bool lprint = false;
};

// Gives the equations kept the numbers 1, 2, ... in ascending order and leaves 0 in jeq for those
// out. With neqns = 5 and equation 2 out, jeq is 1, 0, 2, 3, 4 and nsrow is 4. The result depends
// on the nskip in force at the call, which snp_branch uses to number twice.
void full_rank_numbering() {
  auto& o = orders;
  const auto& m = mmequations;
  const int32_t neqns = m.neqns;
  if (!o.jeq.allocated() || o.jeq.size() != std::max(neqns, 0)) alloc_named(o.jeq, neqns, "alloc jeq");
  o.jeq.fill(0);
  std::vector<char> out(static_cast<size_t>(std::max(neqns, 0)) + 1, 0);
  // Marking first and numbering afterwards means that an equation listed twice, or in both lists,
  // is still left out just once; entries outside 1..neqns are ignored.
  for (int32_t i = 1; i <= m.nzero; ++i)
    if (m.ieqzero(i) >= 1 && m.ieqzero(i) <= neqns) out[static_cast<size_t>(m.ieqzero(i))] = 1;
  const auto& s = snp_analyses;
  for (int32_t i = 1; i <= s.nskip; ++i)
    if (s.qtlskip(i) >= 1 && s.qtlskip(i) <= neqns) out[static_cast<size_t>(s.qtlskip(i))] = 1;
  int32_t k = 0;
  for (int32_t i = 1; i <= neqns; ++i)
    if (!out[static_cast<size_t>(i)]) o.jeq(i) = ++k;
  numbers.nsrow = k;
  if (options.verbose) screen() << ff("No. of equations in full rank submatrix =", k) << '\n';
}

// The two flags go both to the fingerprint and to the adjacency calls, so both must come from here
// for a saved ordering to be checked against the structure in use.
void model_flags(bool& true_res, bool& true_ran) {
  const bool rr = residualvars.peq_model || options.randreg || options.carry_tvar;
  if (!options.pxem && !options.principal) {
    true_res = true;
    true_ran = rr;
  } else {
    true_res = rr || options.fa_model;
    true_ran = options.fa_model;
  }
}

// Reads the file that write_order makes, record by record, and checks it against the present
// problem. A refused file gives prevcount = 1e36. A valid one that fails only the preselected type
// or options still sets prevcount, invprm and ivperm, with found false, so that its count can
// compete with the new ordering. invprm is overwritten with -1 in every case: a caller that may
// need the ordering in force must copy it first.
void previous_order(order_state& st, bool& found, bool print, int32_t nrows) {
  found = false;
  auto& o = orders;
  o.invprm.fill(-1);
  // The METIS search (type -3) begins without regard to the file: prevcount stays as it was.
  if (o.order_type < 0) return;
  const std::string& path = filenames.ordersfile;
  if (!std::filesystem::exists(path)) return;
  const auto& m = mmequations;
  auto bad = [&] {
    st.prevcount = 1e36;
    if (print) screen() << f0("Error reading previous ordering") << '\n';
  };
  if (!ordering_detail::records_intact(path)) return bad();
  RecReader r(path);
  if (!r.next() || r.left() != 16) return bad();
  int32_t h[4];
  r.get(h, 4);
  if (h[0] != m.neqns || h[1] != m.neq_fix || h[3] != m.neq_cov) return bad();
  const int32_t krand = numbers.krand;
  // The record holds five numbers and krfit(0..krand), so 6 + krand integers: 32 bytes for krand =
  // 2. Only krfit(0) is compared.
  if (!r.next() || r.left() != static_cast<size_t>(6 + krand) * 4) return bad();
  int32_t g[5];
  r.get(g, 5);
  const int32_t krfit0 = r.get<int32_t>();
  if (g[0] != numbers.nq || g[1] != nrows || g[2] != numbers.nrankx || g[3] != numbers.lim1 || g[4] != krand ||
      krfit0 != model.krfit(0))
    return bad();
  // 20 bytes: nofsub, maxlnz (read and dropped), the count as a double, and the order type.
  if (!r.next() || r.left() != 20) return bad();
  const int32_t nofsub = r.get<int32_t>();
  (void)r.get<int32_t>();
  const double count = r.get<double>();
  const int32_t t = r.get<int32_t>();
  st.prevcount = count;
  bool match = !st.preselected || t == o.order_type;
  Array<int32_t, 1> mopts(8);
  // write_order puts this record only for types 3 and -3; it must be read under the same
  // condition, or the permutations that follow would be taken from the wrong records.
  if (t == 3 || t == -3) {
    if (!r.next() || r.left() != 32) return bad();
    for (int k = 1; k <= 8; ++k) mopts(k) = r.get<int32_t>();
    if (st.preselected) {
      for (int k = 1; k <= 8; ++k) match = match && mopts(k) == o.metis_opts(k);
    }
  }
  std::vector<int32_t> inv(static_cast<size_t>(nrows)), per(static_cast<size_t>(nrows));
  if (!r.next() || r.left() != static_cast<size_t>(nrows) * 4) return bad();
  r.get(inv.data(), inv.size());
  if (!r.next() || r.left() != static_cast<size_t>(nrows) * 4) return bad();
  r.get(per.data(), per.size());
  // the problem it was made for
  uint64_t fp = 0;
  // The length is tested first, so the fingerprint is read only from a record of 8 bytes. A
  // difference is reported by its own message but counts as a refusal too.
  if (!r.next() || r.left() != 8 || (fp = static_cast<uint64_t>(r.get<int64_t>())) != o.fingerprint) {
    st.prevcount = 1e36;
    if (print)
      screen() << f0("Previous equation ordering found, but made for other equations or another pattern - not used")
               << '\n';
    return;
  }
  // a permutation of the rows, the right-hand side last
  std::vector<char> seen(static_cast<size_t>(nrows) + 1, 0);
  // Each value must lie in 1..nrows, occur once, and be undone by per. For inv = 2, 3, 1 the only
  // per accepted is 3, 1, 2.
  for (int32_t i = 0; i < nrows; ++i) {
    const int32_t v = inv[static_cast<size_t>(i)];
    if (v < 1 || v > nrows || seen[static_cast<size_t>(v)] || per[static_cast<size_t>(v - 1)] != i + 1) return bad();
    seen[static_cast<size_t>(v)] = 1;
  }
  // Done only after all the checks, so that a refused file leaves the options alone.
  if (t == 3 || t == -3)
    if (!st.preselected)
      for (int k = 1; k <= 8; ++k) o.metis_opts(k) = mopts(k);
  // Copied before match is looked at: eqnorders takes back a better ordering from here even where
  // its type or options differ.
  for (int32_t i = 1; i <= nrows; ++i) {
    o.invprm(i) = inv[static_cast<size_t>(i - 1)];
    o.ivperm(i) = per[static_cast<size_t>(i - 1)];
  }
  if (match) {
    found = true;
    st.nofsub = nofsub;
    if (print) {
      screen() << f2("Previous equation ordering found : Order type", t) << '\n';
      screen() << f1("Operation count", count) << '\n';
    }
  } else if (print) {
    screen() << f0("Previous equation ordering found, but no match") << '\n';
  }
}

void release_ix() {
  sparse.ixvec1.clear();
  sparse.ixvec2.clear();
  sparse.ixsub.clear();
}

void symbolic(order_state& st) {
  const pass_timer timing(pass_id::symbolic);
  ordering_detail::symbolic_on_store(st.capacity, st.nofsub, st.retry, st.prevcount, st.newcount);
}

void finish() {
  linked_list.ifirst.clear();
  if (options.verbose) screen() << ff("END \"eqnorders\" ") << '\n';
}

// The saved symbolic factorisation, when it belongs to the permutation in force.
void read_saved_structure(int32_t nrows, bool& done) {
  // read_symfac may replace orders.ivperm, so the copy serves both to compare the structure's
  // permutation with the one in force and to restore it when they differ.
  Vec<int32_t> keep = orders.ivperm;
  read_symfac(nrows, options.verbose, done);
  if (done) {
    for (int32_t i = 1; i <= nrows && done; ++i) done = orders.ivperm(i) == keep(i);
    if (!done) screen() << f0("Previous symbolic factorisation is for another ordering - not used") << '\n';
  }
  if (!done) {
    if (options.verbose) screen() << f0("No symbolic factorisation saved for this ordering - made anew") << '\n';
    orders.ivperm = std::move(keep);
    release_ix();
  }
  equation_maps();
}

// The SNP covariable equations ordered last: the ordering of the others,
// then the full system.
void snp_branch(order_state& st, bool true_res, bool true_ran) {
  // Numbers and orders the system without the SNP equations, then appends these and builds the
  // adjacency structure again with all of them. nskip and skip_qtls must change together with each
  // numbering.
  auto& s = snp_analyses;
  const int32_t neqns = mmequations.neqns;
  alloc_named(s.qtlskip, neqns, "alloc qtl");
  s.skip_qtls = true;
  s.nskip = 0;
  for (int32_t q = 1; q <= s.nqtl; ++q)
    for (int32_t t = 1; t <= numbers.nq; ++t) {
      const int32_t k = s.qtleff(t, q);
      if (k < 1) continue;
      // cv_start is the equation before the first of the covariable, hence the increment ahead of
      // the use.
      int32_t e = mudmap.cv_start(k, t);
      for (int32_t c = model.nreg0(k, t); c <= model.nreg(k, t); ++c) {
        ++e;
        s.qtlskip(++s.nskip) = e;
        if (options.details) screen() << ff("QTLSKIP", s.nskip, "eq no", e) << '\n';
      }
    }
  full_rank_numbering();
  const int32_t nr1 = numbers.nsrow;
  adjacency(neqns, st.capacity, true_res, true_ran, false, st.lprint, false);
  if (options.details) screen() << ff("End ADJACENCY", linked_list.nrczhz) << '\n';
  find_order(st.nofsub);
  st.done = false;
  // The count is kept in mskip, since nskip = 0 is what brings the SNP equations back into the
  // numbering.
  s.mskip = s.nskip;
  s.nskip = 0;
  full_rank_numbering();
  const int32_t nr2 = numbers.nsrow, mskip = s.mskip;
  auto& o = orders;
  // Relies on the SNP equations having the numbers 1..mskip in the full numbering. The shift runs
  // downwards so that no entry is overwritten before it is moved. With mskip = 2 and nr1 = 3,
  // invprm 2, 3, 1 becomes 4, 5, 2, 3, 1.
  for (int32_t j = nr1; j >= 1; --j) o.invprm(mskip + j) = o.invprm(j);
  for (int32_t j = 1; j <= mskip; ++j) o.invprm(j) = nr1 + j;
  o.ivperm.fill(0);
  for (int32_t j = 1; j <= nr2; ++j) o.ivperm(o.invprm(j)) = j;
  s.skip_qtls = false;
  s.nskip = 0;
  adjacency(neqns, st.capacity, true_res, true_ran, false, st.lprint, false);
  if (options.details) screen() << ff("End ADJACENCY", linked_list.nrczhz) << '\n';
  s.nsrow1 = nr1;
  s.nsrow2 = nr2;
}

void pause_unless_batch() {
  if (!options.batchrun) programmed_pause();
}

}  // namespace

namespace ordering_detail {

// Systems of fewer equations keep the exact pattern of their order: the
// cost per supernode that amalgamation saves matters only for large ones.
constexpr int32_t relax_rows = 50000;

// For 1000 equations and lim1 = 10 this is 8000 + 55 + 100000 = 108055, unless maxzhz is lower.
// Computed in 64 bits, as the square of lim1 may not fit in 32.
int64_t first_capacity() {
  const int64_t n = std::max<int64_t>(mmequations.neqns, 1);
  const int64_t l1 = numbers.lim1;
  const int64_t want = 8 * n + l1 * (l1 + 1) / 2 + 100000;
  return std::min<int64_t>(want, parameters.maxzhz);
}

void symbolic_on_store(int64_t& capacity, int64_t nofsub, bool retry, double prevcount, double& newcount) {
  auto& sp = sparse;
  const int32_t nsrow = numbers.nsrow;
  // Raised to the size the store has reached, and handed back to the caller, so that later
  // adjacency calls start from it.
  capacity = std::max<int64_t>(capacity, linked_list.ivcol.size());
  // Room for the subscripts: twice the store, kept below ibig, at least the nofsub of the
  // ordering, and at most maxzhz, which is applied last and so prevails.
  int64_t c = 2 * capacity;
  if (c < 1 || c >= numbers.ibig) c = numbers.ibig - 2;
  c = std::max<int64_t>(c, nofsub);
  sp.maxsub = std::min<int64_t>(c, parameters.maxzhz);
  sp.maxlnz = linked_list.ivcol.allocated() ? linked_list.ivcol.size() : 0;
  ordering_detail::alloc_named_touched(sp.ixvec1, int64_t{nsrow} + 1, "alloc ixvec1/2");
  ordering_detail::alloc_named_touched(sp.ixvec2, int64_t{nsrow} + 1, "alloc ixvec1/2");
  alloc_named(sp.ixsub, sp.maxsub, "IXSUB");
  if (options.details) screen() << ff("SMBFCT start", nsrow, sp.maxlnz, sp.maxsub) << '\n';
  int32_t status = 0;
  // large systems: postordered and relaxed (the SNP equations stay last, in
  // their order); small ones keep the exact pattern of their order
  const bool relax = nsrow >= relax_rows;
  // the tree of the postorder lets the team build the columns of its subtrees
  order_tree_t tree;
  // Changes the permutation, so it must come before ssmbfct. The last nomit rows stay out of it
  // and keep their place. Under snipit it is left out, as it could move the SNP equations from the
  // end, and tree is passed on empty.
  if (relax && !options.snipit)
    postorder_etree(nsrow - mmequations.nomit, linked_list.ifirst, linked_list.ivcol, orders.ivperm,
                    orders.invprm, &tree);
  ssmbfct(nsrow, linked_list.ifirst, linked_list.ivcol, orders.ivperm, orders.invprm, sp, status, &tree);
  if (options.details) screen() << ff("SMBFCT end", nsrow, sp.maxlnz, sp.maxsub, status) << '\n';
  // Used up here: another symbolic pass needs adjacency2 to have rebuilt the store.
  linked_list.ivcol.clear();
  // counts of the exact pattern; the storage then takes the relaxed one
  after_symbfact(retry, nsrow, prevcount, newcount, status);
  if (relax) relax_supernodes(sp, nsrow, true);  // ssmbfct left the partition
}

}  // namespace ordering_detail

// Joins the two steps from equation to row: with jeq(4) = 3 and invprm(3) = 1, ieqnew(4) = 1 and
// ieqold(1) = 4. Equations out of the full-rank system keep 0.
void equation_maps() {
  auto& o = orders;
  o.ieqnew.fill(0);
  o.ieqold.fill(0);
  for (int32_t i = 1; i <= mmequations.neqns; ++i) {
    const int32_t j = o.jeq(i);
    if (j <= 0) continue;
    const int32_t r = o.invprm(j);
    o.ieqnew(i) = r;
    o.ieqold(r) = i;
  }
}

// Returns true only if the caller's method stands as given. Type 0 gets a default and -3 the
// starting point of the search; both return false.
bool choose_order_method(int32_t neqns, bool siremodel, int32_t limamd, orders_t& o) {
  if (o.order_type == 0) {
    default_order_method(neqns, siremodel, limamd, o);
    return false;
  }
  if (o.order_type == -3) {
    static const int32_t first[8] = {3, 1, 2, 1, 0, 1, 0, 5};
    for (int k = 1; k <= 8; ++k) o.metis_opts(k) = first[k - 1];
    // met7, met6 and met1 mirror options 8, 7 and 2 and are the counters by which eqnorders steps
    // through the search; they must start equal to them.
    o.met7 = 5;
    o.met6 = 0;
    o.met1 = 1;
    return false;
  }
  return true;
}

// Keeps the file only if the old count is strictly lower. The records must stay in step with
// previous_order, which checks their lengths and order.
void write_order(double oldcount, double newcount, int64_t nofsub) {
  if (oldcount < newcount) {
    screen() << f0("Previous ordering better - orders file not overwritten") << '\n'
             << counts_line(oldcount, newcount) << '\n';
    return;
  }
  const auto& m = mmequations;
  const auto& o = orders;
  // previous_order is first asked for nrank + 1 rows, so nsrow must include the right-hand side by
  // the time this is called.
  const int32_t nrows = numbers.nsrow;
  RecWriter w(filenames.ordersfile);
  w.put(m.neqns, m.neq_fix, m.neq_rnd, m.neq_cov);
  std::vector<int32_t> r2 = {numbers.nq, nrows, numbers.nrankx, numbers.lim1, numbers.krand};
  for (int32_t k = 0; k <= numbers.krand; ++k) r2.push_back(model.krfit(k));
  w.put(r2);
  // Saved as 32 bits, larger values as INT32_MAX; the nofsub read back is then a lower bound.
  const auto clamp32 = [](int64_t v) { return static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX)); };
  w.put(clamp32(nofsub), clamp32(sparse.maxlnz), newcount, o.order_type);
  if (o.order_type == 3 || o.order_type == -3) {
    std::vector<int32_t> mo(8);
    for (int k = 1; k <= 8; ++k) mo[static_cast<size_t>(k - 1)] = o.metis_opts(k);
    w.put(mo);
  }
  w.put(std::span<const int32_t>(o.invprm.data(), static_cast<size_t>(nrows)));
  w.put(std::span<const int32_t>(o.ivperm.data(), static_cast<size_t>(nrows)));
  w.put(static_cast<int64_t>(o.fingerprint));
  w.close();
}

// The outer loop makes or takes back one ordering per pass, the inner one repeats the symbolic
// step when a saved ordering replaces the one just tried. It ends either with a saved symbolic
// factorisation accepted, or with the final one written.
void eqnorders() {
  auto& o = orders;
  auto& m = mmequations;
  order_state st;
  snp_analyses.nskip = 0;
  full_rank_numbering();
  const int32_t nrank = numbers.nsrow, neqns = m.neqns;
  st.capacity = ordering_detail::first_capacity();
  alloc_named(linked_list.ifirst, int64_t{nrank} + 2, "alloc ifirst");
  alloc_named(o.invprm, int64_t{nrank} + 1, "alloc ifirst");
  alloc_named(o.ivperm, int64_t{nrank} + 1, "alloc ifirst");
  alloc_named(o.ieqnew, neqns, "alloc ifirst");
  alloc_named(o.ieqold, neqns, "alloc ifirst");
  st.preselected = choose_order_method(neqns, options.siremodel, parameters.limamd, o);
  bool true_res = true, true_ran = false;
  model_flags(true_res, true_ran);
  // Must be set before previous_order, which compares it with the file's.
  o.fingerprint = problem_fingerprint(true_res, true_ran);

  st.prevcount = no_count;
  st.retry = false;
  st.nofsub = 0;
  previous_order(st, st.found, true, nrank + 1);
  if (options.snipit) {
    // never reused, nor preferred by its count
    st.found = false;
    st.prevcount = no_count;
  }
  m.nomit = 1;
  st.lprint = options.verbose;

  for (;;) {
    // an order: saved, or new on the adjacency structure
    if (st.found) {
      read_saved_structure(nrank + 1, st.done);
    } else if (!options.snipit) {
      snp_analyses.skip_qtls = false;
      adjacency(neqns, st.capacity, true_res, true_ran, false, st.lprint, true);
      if (options.details) screen() << ff("End ADJACENCY", linked_list.nrczhz) << '\n';
      find_order(st.nofsub, !st.preselected);
      st.done = false;
    } else {
      snp_branch(st, true_res, true_ran);
    }
    adjacency2(st.capacity, st.lprint, st.done, true);
    if (st.done) return finish();

    for (;;) {
      symbolic(st);
      // Not during the search (negative type), where a worse trial is simply passed over. Without
      // the test of reloaded, a saved ordering whose recomputed count exceeds the saved one would
      // be taken back again and again.
      if (st.prevcount < st.newcount && o.order_type > 0 && !st.reloaded) {
        screen() << f0("Previous ordering better - using that !") << '\n'
                 << counts_line(st.prevcount, st.newcount) << '\n';
        bool dummy = false;
        const Vec<int32_t> inv0 = o.invprm, per0 = o.ivperm;
        const double count0 = st.prevcount;
        previous_order(st, dummy, false, numbers.nsrow);
        // The count serves as the test that the same ordering was read; dummy is not used, being
        // false also for a mere difference in type or options.
        if (st.prevcount != count0) {
          // the file changed under the run: keep the new ordering
          o.invprm = inv0;
          o.ivperm = per0;
          st.reloaded = true;
          write_order(st.prevcount, st.newcount, st.nofsub);
          st.prevcount = st.newcount;
          break;
        }
        if (st.preselected) {
          screen() << f0("\"Bad\" ordering scheme has been pre-selected !") << '\n'
                   << f0(" Continue ? (using previously best order)") << '\n';
          pause_unless_batch();
        }
        // taken back once: its count on this pattern is final
        st.reloaded = true;
        release_ix();
        // nsrow has come to count the right-hand side; it is taken off again before adjacency2
        // runs anew.
        numbers.nsrow -= 1;
        adjacency2(st.capacity, st.lprint, false, true);
        continue;
      }
      // Strict, so an equal count leaves the file alone. In the search this keeps the best trial
      // on file.
      if (st.newcount < st.prevcount) {
        write_order(st.prevcount, st.newcount, st.nofsub);
        st.prevcount = st.newcount;
      }
      // the search over the options of METIS
      if (o.order_type == -3) {
        auto& mo = o.metis_opts;
        // For each setting of the other options, option 8 runs from 5 to 15, 11 trials. Options 2
        // and 4 go from 1, 1 to 3, 2, and that pair is repeated with option 7 at 200: 4 settings,
        // 44 trials in all.
        o.met7 += 1;
        st.retry = true;
        if (o.met7 < 16) {
          mo(8) = o.met7;
        } else if (o.met1 < 3) {
          mo(4) = 2;
          o.met1 = 3;
          mo(2) = 3;
          o.met7 = 5;
          mo(8) = 5;
        } else if (o.met6 == 0) {
          o.met6 = 200;
          mo(7) = 200;
          o.met1 = 1;
          mo(2) = 1;
          mo(4) = 1;
          o.met7 = 5;
          mo(8) = 5;
        } else {
          st.retry = false;
          // previous_order returns at once for a negative type, so the type must change before the
          // best trial can be read back.
          o.order_type = 3;
          bool dummy = false;
          const Vec<int32_t> inv0 = o.invprm, per0 = o.ivperm;
          previous_order(st, dummy, true, numbers.nsrow);
          // Here dummy does tell whether the file was read: in a search nothing is preselected, so
          // a valid file always matches.
          if (!dummy) {
            // the best of the search cannot be read back: the last one stays
            o.invprm = inv0;
            o.ivperm = per0;
            break;
          }
          release_ix();
          numbers.nsrow -= 1;
          adjacency2(st.capacity, st.lprint, false, true);
          // The structure in memory is that of the last trial; one more symbolic pass makes that
          // of the best, and with type 3 the search is not entered again.
          continue;
        }
      }
      break;
    }
    if (!st.retry) {
      equation_maps();
      const pass_timer timing(pass_id::symbolic);
      // Only the final ordering gets here, so trials of the search write no symbolic
      // factorisation.
      if (!save_symfac(numbers.nsrow)) {
        errl(1, ff("Equation ordering: the symbolic factorisation just written to \"", filenames.symfacfile,
                   "\" cannot be read back"));
        write_errlines(1, 1, true);
      }
      return finish();
    }
    // next trial of the search
    release_ix();
    numbers.nsrow -= 1;
    // Only the first trial prints the adjacency messages.
    st.lprint = false;
  }
}

}  // namespace tvn
