// The single-step run: the mixed model equations at the starting covariance
// matrices with the genotyped animals permuted into one dense block, the
// explicit genetic groups into a dense block of their own and everything
// else in the row store px_lnklst; solved by SSOR PCG, then the solution
// and residual files.
#include <algorithm>
#include <cmath>
#include <string>

#include "common/blasthreads.h"
#include "common/deflated.h"
#include "common/fformat.h"
#include "common/geneticgroups.h"
#include "common/levels.h"
#include "common/linked_list.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/singlestep.h"
#include "common/solutions.h"
#include "common/solveits.h"
#include "common/times.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "covariance/covariance.h"
#include "genomic/genomic.h"
#include "mme/mme.h"
#include "output/output.h"
#include "recode/recode.h"
#include "relinv/relinv.h"
#include "s1step/s1step.h"
#include "solvers/solvers.h"

namespace tvn {

namespace {

// First three characters of the covariance option of random effect k, such as GIN, NRM or IDE. An
// option shorter than three characters after trimming comes back whole, since the length is capped
// at c.size().
std::string code3(int32_t k) {
  const std::string c = rtrim(model.kovrnd(k));
  return c.substr(0, std::min<size_t>(3, c.size()));
}

// True when the groups are an effect with equations of their own, which then get the dense block
// kghg1..kghg2. Groups fitted through phantoms are excluded here and share the genotyped block
// instead.
bool explicit_groups() { return geneticgroups.gengroups && !geneticgroups.ggphantoms; }

// The three overloads line up their equals signs at column 52. The type of the value picks the
// format, so counts have to be passed as int64_t to print as integers.
std::string labelled(std::string_view label, int64_t v) {
  return fformat("(1x,a,t52,'=',(t53,5i13))", {label, v});
}
std::string labelled(std::string_view label, double v, double w) {
  return fformat("(1x,a,t52,'=',3g13.6)", {label, v, w});
}
std::string labelled(std::string_view label, double v) { return fformat("(1x,a,t52,'=',3g13.6)", {label, v}); }
std::string quoted(std::string_view label, std::string_view v) {
  return fformat("(1x,a,t52,'= ',5a)", {label, "\"" + std::string(v) + "\""});
}

// Elapsed seconds from an earlier clock_count() value. Both operands are converted before
// dividing, so fractions of a second survive.
double seconds_since(int64_t count) {
  return static_cast<double>(clock_count() - count) / static_cast<double>(times.rate);
}

}  // namespace

// ------------------------------------------------------------ set-up

s1_permutation_t s1_permutation(const Vec<int32_t>& itvec, int32_t na, int32_t q, bool principal, bool phantoms,
                                bool core_first) {
  // newpos is indexed by the old equation, q * (a - 1) + (k - 1) from zero, and holds the new
  // position counted from 1 within the effect. The dense animals fill positions 1..m*q and the
  // others follow in their old order. sub is indexed by the new position less 1.
  s1_permutation_t p;
  // Levels beyond the end of itvec count as type 1 and so stay sparse.
  const auto type = [&](int32_t a) { return a <= itvec.ubound() ? itvec(a) : 1; };
  // Type 9 is accepted only with phantoms. Without them it is neither dense nor type 1, so the
  // count below stops with "wrong itvec".
  const auto dense = [&](int32_t t) { return t == 2 || t == 3 || (t == 9 && phantoms); };
  int32_t nc = 0;
  for (int32_t a = 1; a <= na; ++a) {
    const int32_t t = type(a);
    if (dense(t)) ++p.nanim22;
    else if (t != 1) stop_tag("wrong itvec");
    nc += t == 3;
  }
  // With no fitted coefficients just the animal count is returned; newpos and sub stay empty.
  if (q < 1) return p;
  const int32_t m = p.nanim22;
  p.newpos.assign(static_cast<size_t>(na) * q, 0);
  p.sub.assign(static_cast<size_t>(m) * q, 1);
  // g is the place of a dense animal in its block and h the running number of a sparse one. With
  // core_first the type 3 animals are numbered from 1 by gc and the other dense ones from nc + 1
  // by gn, so the core rows lead the block and can be held alone.
  int32_t g = 0, h = 0, gc = 0, gn = core_first ? nc : 0;
  for (int32_t a = 1; a <= na; ++a) {
    const bool d = dense(type(a));
    if (d) g = !core_first ? g + 1 : type(a) == 3 ? ++gc : ++gn;
    else ++h;
    for (int32_t k = 1; k <= q; ++k) {
      int32_t e = 0;
      // Sparse animals keep their q equations together behind the dense part. With m = 2 and q = 2
      // the first sparse animal gets 5 and 6.
      if (!d) e = m * q + q * (h - 1) + k;
      else if (principal) e = g + m * (k - 1);
      else e = q * (g - 1) + k;
      p.newpos[static_cast<size_t>(q) * (a - 1) + (k - 1)] = e;
      if (d) p.sub[static_cast<size_t>(e - 1)] = principal ? k : 1;
    }
  }
  return p;
}

// Finds the random effect that carries the genotyped animals and stores it in krndgin; a value of
// 1 or more already there is kept. A single GIN effect is preferred, and a single NRM effect is
// the fallback.
void get_krndgin() {
  auto& ss = singlestep;
  if (ss.krndgin >= 1) return;
  // With s5step a positive krndmark counts as an effect already found, so a GIN effect in the
  // model is then reported as a second one. A krndmark of 0 skips the NRM search as well, because
  // that needs c below 0.
  int32_t c = options.s5step ? ss.krndmark : -1;
  for (int32_t i = 1; i <= numbers.krand; ++i) {
    if (code3(i) != "GIN") continue;
    if (c > 0) {
      errl(1, ff("More than one \"GIN\" effect found in model"));
      errl(2, ff(" not implemented for S1STEP"));
      write_errlines(1, 2, true);
    }
    c = i;
  }
  if (c < 0)
    for (int32_t i = 1; i <= numbers.krand; ++i) {
      if (code3(i) != "NRM") continue;
      if (c > 0) {
        errl(1, ff("More than one \"NRM\" effect found in model"));
        errl(2, ff(" don't know which is \"animal\" "));
        errl(3, ff("--> not implemented for s1step "));
        write_errlines(1, 3, true);
      }
      c = i;
    }
  ss.krndgin = c;
  if (c < 0) {
    errl(1, ff("Could not determine \"animal\" effect automatically"));
    errl(2, ff("... supply information in *.par file"));
    write_errlines(1, 2, true);
  }
}

// Settles the animal effect and the level counts. It has to precede equation_nos() in
// s1step_prepare(), as it may still change rn_nlev for the animal and polygenic effects.
void s1step_setup1() {
  mems.blas3 = true;
  mems.z13secnd = true;
  const auto& gg = geneticgroups;
  if (gg.gengroups && gg.ggphantoms) {
    errl(1, ff("Fitting \"implicit\" genetic groups ", true));
    errl(2, gg.gkrand < 0 ? ff("Corresponding \"animal\" effect not specified")
                          : ff("Corresponding \"animal\" effect is \"" + rtrim(model.krandom(gg.gkrand)) + "\""));
    errl(3, gg.krndggrp < 0
                ? ff("Group effect effect is treated as fixed effect", gg.krndggrp)
                : ff("Group effect is \"" + rtrim(model.krandom(gg.krndggrp)) + "\" - treated as random"));
    write_errlines(1, 3, false);
  } else if (gg.gengroups && gg.krndggrp >= 1 && code3(gg.krndggrp) != "IDE") {
    errl(1, ff("\"Explicit\" genetic group effect *not* IDE?"));
    errl(2, ff("Covariance option given is \"" + code3(gg.krndggrp) + "\"!"));
    write_errlines(1, 2, true);
  }
  get_krndgin();
  auto& ss = singlestep;
  if (ss.krndgin > 0) {
    count_genos();
    // A positive animal count replaces the level count of the animal effect; with zero the
    // existing count stands.
    if (numbers.nanim > 0) levels.rn_nlev(ss.krndgin) = numbers.nanim;
  }
  if (ss.krndpoly < 1) {
    mems.nanpoly = 0;
  } else if (rtrim(mems.how_poly) == "a22only") {
    // With "a22only" the polygenic effect covers just the genotyped animals, so its level count
    // shrinks to match. In the other case below the level count is left alone.
    mems.nanpoly = ss.nanim22;
    levels.rn_nlev(ss.krndpoly) = ss.nanim22;
  } else {
    mems.nanpoly = ss.nanim11 + ss.nanim22;
  }
  if (options.details) screen() << ff("nanpoly", mems.nanpoly, ss.krndpoly) << '\n';
}

// Returned by reference, so a caller can change the threshold for the whole process. The default
// of 2^26 elements equals one square block of order 8192; as parts_rows() wants more than the
// limit, order 8193 is the first to qualify with a single sub-block.
int64_t& s1_parts_limit() {
  static int64_t limit = int64_t{1} << 26;
  return limit;
}

namespace {

// The held rows of each genotyped sub-block: its core rows in APY parts,
// else all of them.
int64_t held_rows() {
  // kkeqnrows is 0 when the block is held whole, and then the held rows equal the order of the
  // sub-block.
  const auto& ss = singlestep;
  return ss.kkeqnrows > 0 ? ss.kkeqnrows : ss.kkeqnsub;
}

// The genotyped block in APY parts: for the SSOR solver, when the animals
// typed 3 (the APY core) are some of the genotyped ones, no phantom group
// shares the block, the block whole would exceed s1_parts_limit() elements
// and the inverse relationship matrix of the effect, scanned once, holds so
// few pairs of two non-core genotyped animals that their sparse rows and the
// core rows take at most a quarter of the block whole. Gives the held rows
// of each sub-block (0: the block whole).
int32_t parts_rows(int32_t k, int32_t q, int32_t na) {
  const auto& ss = singlestep;
  // how_precond is compared with its trailing blank, so the string must be stored padded in just
  // this way.
  if (!options.s1step || ss.how_precond != "imprssor " || geneticgroups.ggphantoms || q < 1 || code3(k) != "GIN") return 0;
  const int64_t top = std::min<int64_t>(na, ss.itvec.ubound());  // the levels with a type
  const auto type = [&](int32_t a) { return a >= 1 && a <= top ? ss.itvec(a) : 1; };
  int64_t nc = 0, ng = 0;
  for (int32_t a = 1; a <= na; ++a) {
    nc += type(a) == 3;
    ng += type(a) == 2 || type(a) == 3;
  }
  // sub is the order of one sub-block and nsub their number: q blocks of order ng with principal,
  // else a single one of order ng * q.
  const int64_t sub = options.principal ? ng : ng * q, nsub = options.principal ? q : 1;
  // These cheap tests come before the scan of the inverse. Without a core there are no rows to
  // hold, and when all genotyped animals are core there is nothing to leave out.
  if (nc < 1 || nc >= ng || sub * sub * nsub <= s1_parts_limit()) return 0;
  int64_t pairs = 0;
  // Counts off-diagonal pairs with both animals of type 2, the ones that would move to the sparse
  // rows. Pairs involving a core animal are covered by the held core rows.
  gin45(k, analysis_relsources(), [&](int32_t l1, int32_t l2, double) { pairs += l1 != l2 && type(l1) == 2 && type(l2) == 2; });
  const int64_t rows = options.principal ? nc : nc * q;
  // With principal an animal pair links equations of the same coefficient alone, giving q pairs;
  // otherwise all q * q combinations occur.
  const int64_t per_pair = options.principal ? q : q * q;  // equation pairs of an animal pair
  // A dense element is charged 8 bytes and a sparse one 16. For q = 1, ng = 10000 and nc = 1000
  // the whole block takes 800 million bytes, so the limit is 200 million; the core rows use 80
  // million, which leaves room for 7.5 million pairs.
  const double parts = 8.0 * static_cast<double>(rows * sub * nsub) + 16.0 * static_cast<double>(pairs * per_pair);
  const double whole = 8.0 * static_cast<double>(sub) * static_cast<double>(sub * nsub);
  screen() << ff("S1STEP: pairs of non-core genotyped animals in the inverse =", pairs) << '\n';
  return parts <= whole / 4 ? static_cast<int32_t>(rows) : 0;
}

}  // namespace

// Fixes the layout of the dense blocks and the new equation order. It needs krndgin and the final
// level counts, and the passes rely on the kk and kghg fields set here.
void s1step_setup2() {
  if (options.details) screen() << ff("Start S1STEP_SETUP2") << '\n';
  setup_solvit("S1STEP");
  auto& ss = singlestep;
  auto& gg = geneticgroups;
  const int32_t k = ss.krndgin;
  const int32_t q = model.krfit(k);
  const int32_t na = levels.rn_nlev(k);
  // Must be known before the permutation, because holding the block in parts requires the core
  // animals to come first.
  ss.kkeqnrows = parts_rows(k, q, na);
  const s1_permutation_t p = s1_permutation(ss.itvec, na, q, options.principal, gg.ggphantoms, ss.kkeqnrows > 0);
  ss.nanim22 = p.nanim22;
  // kkstart is the equation just before the effect, so the dense equations are kkstart + 1 to
  // kkend.
  ss.kkstart = mudmap.rn_start(k);
  ss.kkeqns = p.nanim22 * std::max(q, 0);
  ss.kkend = ss.kkstart + ss.kkeqns;
  ss.ndensub = options.principal ? std::max(q, 1) : 1;
  ss.kkeqnsub = options.principal ? p.nanim22 : ss.kkeqns;
  // The upper bound is kept at kkstart + 1 or more, so one element exists even when there are no
  // dense equations.
  alloc_or_stop("all ieqnew", [&] { ss.ieqsub.alloc_b(Bounds{ss.kkstart + 1, std::max(ss.kkend, ss.kkstart + 1)}); });
  ss.ieqsub.fill(1);
  for (int32_t e = 1; e <= ss.kkeqns; ++e) ss.ieqsub(ss.kkstart + e) = p.sub[static_cast<size_t>(e - 1)];
  // Equations are permuted within the range of the effect. With kkstart = 100, a first newpos of 5
  // sends equation 101 to 105.
  for (size_t i = 0; i < p.newpos.size(); ++i)
    orders.ieqnew(ss.kkstart + static_cast<int32_t>(i) + 1) = ss.kkstart + p.newpos[i];
  if (explicit_groups() && gg.krndggrp >= 1) {
    gg.kghg1 = mudmap.rn_start(gg.krndggrp) + 1;
    gg.kghg2 = mudmap.rn_start(gg.krndggrp) + levels.rn_nlev(gg.krndggrp) * model.krfit(gg.krndggrp);
  } else {
    // An empty range: kghg2 - kghg1 + 1 gives 0, so the allocation, the counting loops and the
    // block list all pass over the groups.
    gg.kghg1 = 0;
    gg.kghg2 = -1;
  }
}

// ------------------------------------------------------------ the passes

void s1step_1stpass(int32_t& nequ) {
  // the capacity starts from "MaxNonZeros" or the estimate and the row
  // lists grow as the structure fills them: no fixed first slot is needed
  if (px_lnklst.ij8zer != 0) {
    screen() << ff("\"S1STEP\": option \"OFFSE\" not needed (64-bit element positions): ignored") << '\n';
    px_lnklst.ij8zer = 0;
  }
  // the coefficients of the dense blocks never take list elements
  const auto& ss = singlestep;
  const int64_t sub = ss.kkeqnsub, kg = std::max(geneticgroups.kghg2 - geneticgroups.kghg1 + 1, 0);
  const int64_t held = held_rows();
  // Number of coefficients that belong to the dense blocks: the triangle of the held rows plus the
  // rectangle to their right. With held = 2 and sub = 5 that is 3 + 6 = 9; held whole it is the
  // full triangle of 15.
  lnk_structure(build_s1mme, ss.ndensub * (held * (held + 1) / 2 + held * (sub - held)) + kg * (kg + 1) / 2);
  nequ = mmequations.neqns;
  errl(1, ff("S1STEP: build MME - 1st pass complete "));
  errl(2, labelled("Total no. of equations in MME                   ", int64_t{nequ}));
  errl(3, labelled("No. of non-zero off-diagonal elements (triangle)", px_lnklst.nrczhz));
  write_errlines(1, 3, false);
}

void s1step_2ndpass(int32_t) {
  lnk_compact();
  screen() << ff("S1STEP: sort linked list - 2nd pass complete ") << '\n';
}

// Describes the current matrix to the solvers. The blocks are pointers into zhzddd and ghg, not
// copies, so the list must be built after those arrays are allocated and not be used once they are
// reallocated or freed.
s1_store_t s1_run_store() {
  s1_store_t S{px_lnklst, {}};
  auto& ss = singlestep;
  auto& gg = geneticgroups;
  std::vector<s1_dense_t> b;
  if (ss.kkeqns > 0)
    for (int32_t N = 1; N <= ss.ndensub; ++N)
      b.push_back({ss.kkstart + (N - 1) * ss.kkeqnsub, ss.kkeqnsub, &ss.zhzddd(1, 1, N), nullptr, nullptr, ss.kkeqnrows});
  if (gg.kghg2 >= gg.kghg1 && gg.ghg.allocated()) b.push_back({gg.kghg1 - 1, gg.kghg2 - gg.kghg1 + 1, gg.ghg.data()});
  // The group effect may stand before or after the animal effect in the equations, so the blocks
  // are sorted to make block numbers rise with equation numbers.
  std::sort(b.begin(), b.end(), [](const s1_dense_t& x, const s1_dense_t& y) { return x.first < y.first; });
  S.blocks = std::move(b);
  return S;
}

namespace {

// A zeroed-out equation e of a dense block: its row and column there.
void zero_dense(int32_t e, const s1_store_t& S, const std::vector<int32_t>& o) {
  // o gives the index in S.blocks of the block that owns an equation; a negative value means the
  // equation is not in a dense block.
  const int32_t b = o[static_cast<size_t>(e)];
  if (b < 0) return;
  const s1_dense_t& B = S.blocks[static_cast<size_t>(b)];
  const int32_t l = e - B.first - 1;
  // Just the upper triangle is addressed, so row and column l are reached as (min, max), and
  // elements below the held rows are skipped because they have no storage. With l = 3, order 5 and
  // held = 2, only (0,3) and (1,3) are cleared.
  for (int32_t j = 0; j < B.order; ++j)
    if (std::min(l, j) < B.held()) B.at(std::min(l, j), std::max(l, j)) = 0.0;
}

}  // namespace

// Fills in the coefficients. The dense arrays are allocated and cleared before lnk_values() builds
// the values, and the zeroed-out equations are wiped from the blocks afterwards, so that the
// counts and the solver see the final matrix.
void s1step_3rdpass(int32_t nequ) {
  auto& ss = singlestep;
  auto& gg = geneticgroups;
  const int64_t sub = ss.kkeqnsub, held = held_rows();
  if (ss.kkeqns > 0) {
    alloc_reported("ZHZDDD", held * sub, ss.ndensub, [&] { ss.zhzddd.alloc(held, sub, ss.ndensub); });
    ss.zhzddd.fill(0.0);
    if (options.verbose) screen() << " ZHZDDD successfully allocated" << fmt_f(static_cast<double>(held * sub * ss.ndensub), 20, 0) << '\n';
  }
  const int32_t kg = gg.kghg2 - gg.kghg1 + 1;
  if (kg > 0) {
    alloc_reported("GHG", kg, kg, [&] { gg.ghg.alloc_b(Bounds{gg.kghg1, gg.kghg2}, Bounds{gg.kghg1, gg.kghg2}); });
    gg.ghg.fill(0.0);
    if (options.verbose) screen() << ff("GHG successfully allocated", kg, kg) << '\n';
  }
  lnk_values(build_s1mme);
  {
    const s1_store_t S = s1_run_store();
    const std::vector<int32_t> o = s1_owners(nequ, S);
    const Vec<logical>& zeroed = zeroed_equations();
    for (int32_t e = 1; e <= nequ; ++e)
      if (zeroed(e)) zero_dense(e, S, o);
  }
  const px_lnklst_t& A = px_lnklst;

  int64_t z = 0, nd = 0, ng = 0, dz = 0;
  // jfirst(nequ + 1) is one past the last element, so this runs over the entire row store.
  for (int64_t p = A.jfirst(1); p < A.jfirst(nequ + 1); ++p) z += A.zhz(p) == 0.0;
  // Counts within the upper triangle and the held rows, the same elements that are stored and
  // used.
  for (int32_t N = 1; N <= ss.ndensub && ss.kkeqns > 0; ++N)
    for (int64_t j = 1; j <= sub; ++j)
      for (int64_t i = 1; i <= std::min(j, held); ++i) nd += ss.zhzddd(i, j, N) != 0.0;
  // With no explicit groups the bounds are 0 and -1, so ghg is not touched.
  for (int32_t j = gg.kghg1; j <= gg.kghg2; ++j)
    for (int32_t i = gg.kghg1; i <= j; ++i) ng += gg.ghg(i, j) != 0.0;
  for (int32_t i = 1; i <= nequ; ++i) dz += A.zdia(i) != 0.0;
  int k = 1;
  errl(k++, ff("S1STEP: build MME - 3rd pass complete "));
  errl(k++, labelled("No. of zero elements in ZHZ", z));
  errl(k++, labelled("No. of \"genotyped\" animals", int64_t{ss.nanim22}));
  if (ss.nanim22 > 0) {
    // The factor 200 turns the count into a percentage of the triangle, sub * (sub + 1) / 2 per
    // sub-block. With one sub-block of order 4, 5 non-zeros out of 10 give 50. For a block in
    // parts the full triangle remains the base.
    const double pd = 200.0 * static_cast<double>(nd) / (static_cast<double>(ss.ndensub) * sub * (sub + 1));
    errl(k++, labelled("No. of \"dense\" equations - genotyped animals", int64_t{ss.kkeqns}));
    errl(k++, labelled("... divided into how many sub-blocks ", int64_t{ss.ndensub}));
    if (held < sub) errl(k++, labelled("... held in APY parts: rows of core equations", held));
    errl(k++, labelled("... non-zero elements (triangle)", static_cast<double>(nd), pd));
  }
  if (kg > 0) {
    const double pg = 200.0 * static_cast<double>(ng) / (static_cast<double>(kg) * (kg + 1));
    errl(k++, labelled("No. of \"dense\" equations - genetic groups", int64_t{kg}));
    errl(k++, labelled("... non-zero elements (triangle)", static_cast<double>(ng), pg));
  }
  errl(k, labelled("Total no. of non-zero coefficients LHS (inc.diag)", static_cast<double>(A.nrczhz + nd + ng + dz)));
  write_errlines(1, k, false);
}

// ------------------------------------------------------------ PCG and its summary

int pcg_end_lines(int k, std::string_view tag, double cpu, double wall) {
  // Values are rounded to the nearest whole unit: 100 seconds also shows as 2 minutes. The
  // function fills lines from k on and returns the next free one, which lets s1pcg_summary()
  // continue the same message.
  const auto whole = [](double v) { return static_cast<int64_t>(std::lround(v)); };
  const std::string lead = std::string(tag) + "end PCG iterations at - cpu   ";
  errl(k++, fformat("(a,i12,a,i12,2a)", {lead, whole(cpu), " system", whole(wall)}));
  errl(k++, fformat("(a,i12,a,i12,2a)", {std::string(38, ' '), whole(cpu / 60), " system", whole(wall / 60), " min"}));
  if (cpu > 3600) {
    errl(k++, fformat("(a,i12,a,i12,2a)", {std::string(38, ' '), whole(cpu / 3600), " system", whole(wall / 3600), " hr"}));
    errl(k++, fformat("(a,f12.2,a,f12.2,a)", {std::string(38, ' '), cpu / 3600, " system", wall / 3600, " hr"}));
  }
  return k;
}

// Mode "pre" prints the solver settings and "aft" the results; another mode prints nothing. n, t0
// and wall0 matter just for "aft".
void s1pcg_summary(std::string_view mode, int32_t n, int64_t t0, int64_t wall0) {
  const auto& s = solveits;
  const auto& ss = singlestep;
  if (mode == "pre") {
    screen() << quoted("Pre-conditioning scheme selected", ss.how_precond) << '\n'
             << quoted("Dense Cholesky factorisation option", ss.how_factor) << '\n'
             << quoted("Dense LHS multiplication option", ss.how_mult) << '\n'
             << quoted("Sparse LHS multiplication option", ss.how_mult3) << '\n'
             << labelled("Maximum no. of iterates", int64_t{s.maxiter}) << '\n'
             << labelled("Interval (iterates) to reset residuals", int64_t{s.pcg_reset}) << '\n'
             << labelled("Convergence criterion: SS deviations", s.d_conver) << '\n'
             << labelled("Convergence criterion: SS dev.s/SS sol.s", s.c_conver) << '\n';
    return;
  }
  if (mode != "aft") return;
  const double wall = seconds_since(static_cast<int64_t>(times.tt0[2]));
  tvntimes(3, 0, 1, "x");
  errl(1, pcg_line(s.iter, s, wall));
  write_errlines(1, 1, false);
  screen() << labelled("Final SS(solutions)", s.solsq) << '\n'
           << labelled("Final SS(deviations)", s.devsq) << '\n'
           << labelled("Final SS(dev)/SS(sol)", s.solsq > 0 ? s.devsq / s.solsq : 0.0) << '\n';
  const double cpu = cpu_seconds();
  // Counted from the start of the iterations if the solver recorded one, otherwise from t0, and
  // rounded to whole seconds.
  const double secs_iter = std::round(seconds_since(s1pcg_times().iter_start > 0 ? s1pcg_times().iter_start : t0));
  int k = pcg_end_lines(1, " S1STEP: ", cpu, wall);
  const double since = seconds_since(wall0);
  errl(k++, fformat("(1x,a,t52,'=',3g13.6)", {"wtime", wall, wall / 60, wall / 3600}));
  errl(k++, labelled("since precond", since, since / 60));
  errl(k++, fformat("(1x,a,t52,'=',i13,10a)", {"        no. of iterates carried out   ", int64_t{s.iter}, " ", ss.how_precond}));
  if (!s.converged)
    errl(k++, ff("\"S1STEP\": NOT converged after", s.maxiter, " iterates; last convergence criterion", s.conver));
  errl(k++, labelled("No. of OMP threads used", int64_t{ss.nthread}));
  const s1pcg_times_t& tf = s1pcg_times();
  errl(k++, labelled("Time for setting up preconditioner", tf.secs_precond, tf.secs_precond / 60));
  const auto& df = deflated;
  if (df.deflate) {
    errl(k++, labelled("Time for setting up deflation arrays", tf.secs_defl, tf.secs_defl / 60));
    const auto flag = [](std::string_view l, bool b, int32_t c) { return std::string(l) + (b ? "T" : "F") + ff(c); };
    errl(k++, flag("Deflation of PCG (T/F, Chunk size)         = ", df.deflate, df.nchunk));
    errl(k++, flag("Deflation of PCG-GG (T/F, Chunk size)      = ", df.deflate_gg, df.nchunk_gg));
    errl(k++, flag("Deflation of PCG-EBV (T/F, Chunk size)     = ", df.deflate_nrm, df.nchunk_nrm));
    errl(k++, flag("Deflation of PCG-GENO (T/F, Chunk size)    = ", df.deflate_gen, df.nchunk_gen));
    // The product is formed in double because n times the subdomains can exceed 32 bits. For a
    // million equations and 100 subdomains it is 1e8 elements, shown as 0.75 GB at 8 bytes each.
    const double cs = static_cast<double>(n) * df.nsubdom;
    errl(k++, labelled("... No. of deflation subdomains", int64_t{df.nsubdom}));
    errl(k++, fformat("(1x,a,t52,'=',g13.6,f8.2,a)", {"... size of matrix CS                      = ", cs,
                                                      cs * 8 / 1073741824.0, " GB"}));
  }
  if (options.comment) errl(k++, model.commentline);
  // k points at the next free line here, hence k - 1.
  write_errlines(1, k - 1, false);
  if (!df.deflate) return;
  // one line appended to each record of deflated runs (checked writes)
  const double g = static_cast<double>(n) * df.nsubdom / 134217728.0;
  // g is the size of CS in GB once more: 134217728 is 2^30 / 8, the number of doubles in one GB.
  append_text_file("DEFL.dat", fformat("(i5,4i6,3f10.1,f8.2,1x,a)",
                                       {int64_t{df.nchunk_gg}, int64_t{df.nchunk_nrm}, int64_t{df.nchunk_gen},
                                        int64_t{df.nsubdom}, int64_t{s.iter}, wall, secs_iter, tf.secs_defl, g,
                                        ss.how_precond}) + "\n");
  // A table row in TeX form, with & between the columns and a double backslash at the end. The
  // preconditioner follows a percent sign, so TeX treats it as a comment.
  append_text_file("DEFL.tex", fformat("(i5,2('&',i6),3('&',f10.1),'&',f8.2,a,a,a)",
                                       {int64_t{df.nchunk_gg}, int64_t{df.nsubdom}, int64_t{s.iter}, wall, secs_iter,
                                        tf.secs_defl, g, "\\\\", " %", ss.how_precond}) + "\n");
}

// Solves the equations and writes the results. It expects the three passes to have run, since
// s1_run_store() picks up the arrays they filled.
void s1step_pcg(int32_t nequ) {
  const int32_t n = nequ;
  s1pcg_summary("pre", n);
  auto& s = solveits;
  // The solutions have an element 0 in front of equations 1..n, unlike diainv. Both allocations
  // keep at least one equation when n is 0.
  alloc_reported("SOLNS", n, 0, [&] { solutions.solns.alloc_b(Bounds{0, std::max(n, 1)}); });
  alloc_reported("DIAINV", n, 0, [&] { s.diainv.alloc(std::max(n, 1)); });
  solutions.solns.fill(0.0);
  s1_store_t S = s1_run_store();
  {
    std::vector<double> d(static_cast<size_t>(n));
    // Collects the diagonals from the sparse store and the dense blocks into one array, so they
    // can be checked together before any iteration. The array is released at the end of this
    // scope.
    s1_diagonal(n, S, d.data());
    check_diagonals(n, d.data(), zeroed_equations(), "S1STEP");
  }
  // Clears the times of an earlier solve; s1pcg_summary() tests iter_start > 0 to see whether this
  // one set it.
  s1pcg_times() = {};
  s.npd_note = apy_a22_solver_note();
  const int64_t wall0 = clock_count();
  tvntimes(3, 0, 0, "");
  const int64_t t0 = clock_count();
  if (singlestep.how_precond == "imprssor ") s1pcg_ssor(n, S, s, solutions.solns);
  else {
    s1pcg_blox(n, S, s, solutions.solns);
    // the output writers need only the solutions: the sparse coefficients go
    px_lnklst.zdia.clear();
    px_lnklst.zrhs.clear();
    px_lnklst.zhz.clear();
  }
  s1pcg_summary("aft", n, t0, wall0);
  // A run that did not converge is reported with the maximum number of iterates. The criterion
  // applies to a sum of squares, hence the square root.
  report_solution("S1STEP PCG " + rtrim(singlestep.how_precond), s, s.converged ? s.iter : s.maxiter,
                  std::sqrt(s.d_conver));
  alloc_or_stop("all solsave", [&] { solutions.solsave = solutions.solns; });
  // No standard errors come from an iterative solution, so the flag is cleared before the writers
  // are called.
  solutions.solserrors = false;
  write_fixsolns();
  write_randsolns();
  write_residuals(true);
}

// Everything before the equations are built. The order matters: s1step_setup1() settles the
// effects and level counts, equation_nos() follows, and s1step_setup2() comes last because it uses
// the equation starts and the genotype types.
void s1step_prepare() {
  if (options.dat_incore || options.nrm_incore || options.gin_incore) {
    errl(1, ff("\"S1STEP\": in-core storage options not available"));
    write_errlines(1, 1, true);
  }
  options.solvitonly = true;
  s1step_setup1();
  equation_nos();
  renumber_genos(0);
  data_recode();
  write_modelsum();
  covs2parvec(true);
  s1step_setup2();
}

// The first pass finds the structure and sets nequ, the second compacts the row lists, the third
// computes the values and the last step solves. Each stage works on what the previous one left in
// the shared modules, so none can be moved or left out.
void single_step() {
  s1step_prepare();
  int32_t nequ = 0;
  s1step_1stpass(nequ);
  s1step_2ndpass(nequ);
  s1step_3rdpass(nequ);
  s1step_pcg(nequ);
  tavrindone();
}

}  // namespace tvn
