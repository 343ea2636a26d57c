// The SNP-by-SNP analysis ("--snap"): the base equations (the model
// without the SNP covariables) are built and factorised once at the
// starting covariances; every SNP of the count file is then fitted in turn
// as the fixed SNP covariables, from its rows of the equations, the factor
// extended by them and the small system left after the base equations are
// absorbed: S = C22 - L21 L21', estimates S^-1 (r2 - L21 t1), sampling
// covariances S^-1.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/blasthreads.h"
#include "common/datafile.h"
#include "common/densemme.h"
#include "common/eigen.h"
#include "common/estimates.h"
#include "common/extlibs.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/geneticgroups.h"
#include "common/labels.h"
#include "common/likelihoods.h"
#include "common/means.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/named_alloc.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/snp_analyses.h"
#include "common/sparse.h"
#include "common/units.h"
#include "covariance/covinv.h"
#include "likelihood/likelihood.h"
#include "mme/mme.h"
#include "snp/counts.h"
#include "snp/snp.h"
#include "snp/snprows.h"
#include "snp/snpstat.h"

namespace tvn {

namespace {

void stop_line(const std::string& text) {
  errl(1, ff(text));
  write_errlines(1, 1, true);
}

// The models the analysis takes, and the data lines against the records.
void model_checks(snp_analyses_t& s) {
  const auto& gg = geneticgroups;
  if (gg.gengroups) {
    if (gg.ggphantoms) {
      errl(1, ff("\"IMplicit\" genetic groups not yet implemented"));
      write_errlines(1, 1, false);
    } else if (options.verbose) {
      errl(1, ff("NEW: Updated to allow for explicit genetic groups"));
      write_errlines(1, 1, false);
    }
  } else if (options.principal || options.randreg) {
    stop_line("No PC or random regression models implemented for --snappy");
  } else if (options.clones) {
    for (int32_t t = 1; t <= numbers.nq; ++t)
      if (!model.subject_set(t)) stop_line("\"Clones\" with --snappy needs SUBJ specifier in model");
  }
  int64_t mrec = 0;
  for (int32_t t = 1; t <= numbers.nq; ++t) mrec += means.nrec(t);
  s.mrec = static_cast<int32_t>(std::min<int64_t>(mrec, INT32_MAX));
  if (!options.dat_incore && mrec != datafile.ndatrec)
    stop_line("Sum of no.s of records /= no. of lines in data file");
}

void covariance_inverses() {
  bool invalid = false;
  rinverse(estimates.parvec.data(), estimates.nparm, 0, invalid);
  int32_t k = 0;
  if (!invalid) g_inverse(estimates.parvec.data(), estimates.nparm, 0, k, invalid);
  if (invalid) stop_line("invalid var");
}

// The base equations built and factorised once, in sparse storage: only
// L11, the leading nsrow1 rows and columns of the factor, is used later.
void sparse_base() {
  const int32_t n = numbers.nsrow;
  auto& sp = sparse;
  for (;;) {
    bool redo = false, invalid = false;
    build_mmm(redo, invalid);
    if (redo) stop_line("snap: redo");
    if (invalid) stop_line("invalid var");
    if (options.fudge_diags)
      for (int32_t i = 1; i <= n; ++i) sp.dia(i) += numbers.fudge_factor;
    if (use_supernodes(sp)) {
      if (jvgsfct_right_nodes(n, sp) == 0) return;
      // the matrix is destroyed: build it again and factorise it by columns
      sp.nodes_failed = true;
      continue;
    }
    // a failure of LAPACK in the dense trailing block comes back as the
    // failing pivot too
    int32_t iflag = 0;
    ggsfct(sp.mmdense, n, sp, iflag, numbers.zero, options.verbose);
    if (iflag == 0) return;
    if (!options.mmmposdef) {
      errl(1, ff("Factorisation of MMM returned invalid flag"));
      write_errlines(1, 1, false);
      stop_line("snp: factor");
    }
    errl(1, ff("***** ERROR in sparse matrix factorisation "));
    errl(2, ff("      mixed model matrix is not positive definite!!!"));
    if (likelihoods.firstlogl) write_warnfix(iflag);
    write_errlines(1, 2, true);
  }
}

// In dense storage the leading nsrow1 x nsrow1 block alone is factorised.
void dense_base(int32_t n1) {
  auto& dm = densemme;
  bool invalid = false;
  build_dense(invalid);
  if (invalid) stop_line("invalid var");
  if (dm.how_factor != "dpotrf") stop_line("snapdense");
  if (options.fudge_diags)
    for (int32_t i = 1; i <= numbers.nsrow; ++i) dm.zhzfull(i, i) += numbers.fudge_factor;
  const int info = front::dense_cholesky(n1, dm.zhzfull.data(), dm.zhzfull.extent(1));
  if (info != 0) lapack_rank(info, 6, "FACTOR", 6, "DPOTRF", false);
}

// "Solution" at column 5, then "S.Error", "Ratio", "p-value", "-log10(p)"
// and "Name" where their fields end or begin.
std::string solutions_header() {
  std::string h;
  const auto at = [&](size_t col, const char* w) {
    h.resize(std::max(h.size(), col - 1), ' ');
    h += w;
  };
  at(5, "Solution");
  at(22, "S.Error");
  at(40, "Ratio");
  at(56, "p-value");
  at(68, "-log10(p)");
  at(82, "Name");
  return h;
}

std::string g16(double v) { return fmt_g(v, 16, 6); }

// The analysis of one SNP equation.
struct one_equation {
  TextOut& out;
  int32_t nonpositive = 0;

  void snp(const snp_analyses_t& s, const allelcounts_t& c, const std::vector<double>& t1) {
    const int32_t n1 = s.nsrow1, g = s.nsrow2;
    const double* l = &s.xdense(1, g);
    const double c22 = s.xdense(g, g);
    double ll = 0.0, tl = 0.0;
    for (int32_t i = 0; i < n1; ++i) {
      ll += l[i] * l[i];
      tl += t1[static_cast<size_t>(i)] * l[i];
    }
    const double S = c22 - ll, r2 = sparse.xrhs(g);
    const std::string tail = "   " + rtrim(c.name) + "  " + c.flag;
    // a Schur complement at rounding level of its diagonal (or below)
    // leaves no information on the SNP
    if (!(S > 1e-10 * c22)) {
      ++nonpositive;
      errl(1, ff("L22 less than \"zero\"", S, 1e-10 * c22, r2));
      errl(2, ff("Estimate(s) & s.e. set to 0.d0 for ", rtrim(c.name)));
      write_errlines(1, 2, false);
      out << g16(0.0) << g16(0.0) << g16(0.0) << fmt_f(0.0, 14, 6) << fmt_f(0.0, 14, 6) << tail << '\n';
      return;
    }
    const double v = 1.0 / S, b = (r2 - tl) * v;
    const snp_test_t st = snp_test(b, v);
    if (options.verbose)
      screen() << " u =" << fmt_g(b, 13, 5) << " se =" << fmt_g(st.se, 13, 5) << "  t =" << fmt_g(st.ratio, 13, 5)
               << "  " << rtrim(c.name) << "  " << c.flag << '\n';
    out << g16(b) << g16(st.se) << g16(st.ratio) << fmt_f(st.p, 14, 6) << fmt_f(st.mlog10p, 14, 6) << tail << '\n';
  }
};

// The analysis of several SNP equations: S, its inverse and the estimates.
struct several_equations {
  TextOut& out;
  TextOut* covs;  // SNPCovariances.dat, or none
  const snp_layout_t& lay;
  int32_t ns;
  std::vector<double> smat, half, b, se, tv, rhs;
  int32_t nonpositive = 0;

  several_equations(TextOut& o, TextOut* c, const snp_layout_t& l, int32_t n) : out(o), covs(c), lay(l), ns(n) {
    alloc_or_stop("alloc xwww", [&] {
      smat.assign(static_cast<size_t>(ns) * ns, 0.0);
      half.assign(static_cast<size_t>(ns) * (ns + 1) / 2, 0.0);
      b.assign(static_cast<size_t>(ns), 0.0);
      se = tv = rhs = b;
    });
    if (ns > 65535) {
      errl(1, ff("Routine \"HALF2FULL\": dimension too large for integer*4 adressing"));
      errl(2, ff("    n = ", ns, " limit is", 65535));
      write_errlines(1, 2, true);
    }
  }

  double& S(int32_t i, int32_t j) { return smat[static_cast<size_t>(i - 1) + static_cast<size_t>(j - 1) * ns]; }

  void snp(snp_analyses_t& s, const allelcounts_t& c, const std::vector<double>& t1) {
    const int32_t n1 = s.nsrow1, g0 = s.nsrow1;
    const int n = n1, one = 1;
    for (int32_t i = 1; i <= ns; ++i) {
      const double* ci = &s.xdense(1, g0 + i);
      for (int32_t j = 1; j <= i; ++j) {
        const double v = s.xdense(g0 + i, g0 + j) - ddot_(&n, ci, &one, &s.xdense(1, g0 + j), &one);
        s.xdense(g0 + i, g0 + j) = s.xdense(g0 + j, g0 + i) = v;
        S(i, j) = S(j, i) = v;
      }
      rhs[static_cast<size_t>(i - 1)] = sparse.xrhs(g0 + i) - ddot_(&n, t1.data(), &one, ci, &one);
    }
    size_t k = 0;
    for (int32_t i = 1; i <= ns; ++i)
      for (int32_t j = i; j <= ns; ++j) half[k++] = S(i, j);
    double logdet = 0.0;
    int32_t rank = 0;
    djvxhf(half.data(), logdet, numbers.zero, rank, ns, false);
    if (rank < ns) {
      errl(1, ff("\"VIRERI\": Coeffcient matrix not of full rank for ", rtrim(c.name)));
      write_errlines(options.verbose ? 1 : -1, 1, false);
    }
    k = 0;
    for (int32_t i = 1; i <= ns; ++i)
      for (int32_t j = i; j <= ns; ++j) S(i, j) = S(j, i) = half[k++];
    bool any_nonpositive = false;
    for (int32_t i = 1; i <= ns; ++i) {
      double x = 0.0;
      for (int32_t j = 1; j <= ns; ++j) x += S(i, j) * rhs[static_cast<size_t>(j - 1)];
      const snp_test_t st = snp_test(x, S(i, i));
      any_nonpositive = any_nonpositive || !st.valid;
      b[static_cast<size_t>(i - 1)] = x;
      se[static_cast<size_t>(i - 1)] = st.se;
      tv[static_cast<size_t>(i - 1)] = st.ratio;
    }
    nonpositive += any_nonpositive;
    const std::string name = rtrim(c.name);
    const auto line = [&](size_t from, size_t to, const std::string& label) {
      std::string l;
      for (const std::vector<double>* v : {&b, &se, &tv})
        for (size_t i = from; i < to; ++i) l += g16((*v)[i]);
      l += "   " + label + "  " + c.flag;
      out << l << '\n';
      if (options.verbose) screen() << l << '\n';
    };
    if (s.nqtl == 1) {
      line(0, static_cast<size_t>(ns), name);
    } else {
      // one line per SNP covariable with the values of its equations
      for (int32_t q = 1; q <= s.nqtl; ++q) {
        size_t from = lay.eqs.size(), to = 0;
        for (size_t e = 0; e < lay.eqs.size(); ++e)
          if (lay.eqs[e].q == q) {
            from = std::min(from, e);
            to = e + 1;
          }
        if (to > from) line(from, to, name + "-" + std::to_string(q));
      }
    }
    if (covs) {
      std::string l;
      for (int32_t i = 1; i <= ns; ++i)
        for (int32_t j = i; j <= ns; ++j) l += g16(S(i, j));
      // the suffix: the SNP's running number with one SNP covariable, the
      // number of the last covariable line with several
      l += "   " + name + "-" + std::to_string(s.nqtl > 1 ? s.nqtl : s.mqtl);
      *covs << l << '\n';
    }
  }
};

}  // namespace

void snp_vireri() {
  auto& s = snp_analyses;
  model_checks(s);
  check_snpcounts(s);
  covariance_inverses();
  const snp_layout_t lay = snp_layout(s);
  const int32_t n1 = s.nsrow1, ns = s.nsrow2 - s.nsrow1;

  // the base factor and t1 = L11^-1 r1, once
  std::vector<double> t1;
  alloc_or_stop("T1VEC", [&] { t1.assign(static_cast<size_t>(std::max(n1, 1)), 0.0); });
  l11_t l11;
  l11.n = n1;
  if (options.dense_mme) {
    dense_base(n1);
    l11.dense = densemme.zhzfull.data();
    l11.ld = densemme.zhzfull.extent(1);
  } else {
    sparse_base();
    l11.f = &sparse;
  }
  for (int32_t i = 1; i <= n1; ++i) t1[static_cast<size_t>(i - 1)] = sparse.xrhs(i);
  forward_l11(l11, t1.data(), true, numbers.zero);

  alloc_reported("XDENSE", {s.nsrow2, ns}, [&] {
    s.xdense.clear();
    s.xdense.alloc_b(Bounds{1, s.nsrow2}, Bounds{n1 + 1, s.nsrow2});
  });
  alloc_qhq(numbers.maxnrgg);
  // the part of the SNP rows that the counts do not change, once, in a
  // quarter of the memory available at most
  snp_kernel_t kern;
  const int64_t avail = available_memory();
  snp_kernel(kern, s, lay, sparse, randomvars, residualvars, ddvecs, avail > 0 ? avail / 4 : int64_t{1} << 31);
  if (options.verbose)
    screen() << (kern.held ? ff("SNP rows from the terms of the subjects:", static_cast<int64_t>(kern.terms.size()))
                           : ff("SNP rows from a pass over the data for each SNP"))
             << '\n';
  screen() << ff("Starting loop over SNPs ...") << '\n';
  s.mqtl = 0;
  allelcounts_t counts;
  setup_allelcounts(counts, s, numbers.nsubject);
  // the first SNP before the result files are begun: a file without one
  // stops the run and writes none
  int32_t nread = 0;
  get_allelcounts(counts, s, s.nqtl, nread);
  if (nread == 0) {
    errl(1, ff("SNP-by-SNP analysis: the count file ", dq(s.freqfile), " holds no SNP"));
    errl(2, ff("... each SNP takes a line of counts, one for each of the", numbers.nsubject,
               " subjects of the data, in data order"));
    write_errlines(1, 2, true);
  }

  // both result files start afresh with the run and are written SNP by
  // SNP: a stop keeps the results of the SNPs before it
  TextOut out(rtrim(filenames.qtlsolnfile), OutMode::in_place);
  TextOut covfile;
  const bool with_covs = s.snapcovs && ns > 1;
  if (with_covs) covfile.open(rtrim(filenames.qtlcovsfile), OutMode::in_place);
  if (ns == 1 && options.rnsol_head) out << solutions_header() << '\n';
  one_equation one{out};
  several_equations several(out, with_covs ? &covfile : nullptr, lay, std::max(ns, 2));
  // the dot products over the base equations in one thread: the same
  // results for any thread count
  const blas_one_thread one_thread;
  for (; nread > 0; get_allelcounts(counts, s, s.nqtl, nread)) {
    ++s.mqtl;
    build_mmm_part(s, lay, kern, sparse, randomvars, residualvars, ddvecs);
    complete_cholfact(s, l11);
    if (ns == 1) one.snp(s, counts, t1);
    else several.snp(s, counts, t1);
    if (s.mqtl % 1000 == 0) screen() << ff(ns == 1 ? "at marker" : "at analysis", s.mqtl) << '\n';
  }
  out.close();
  if (with_covs) covfile.close();

  int l = 0;
  errl(++l, "");
  errl(++l, ff("\"Vireri\":", s.mqtl, "cases for ", s.nqtl, " SNPs"));
  errl(++l, ff("Output file for estimates: ", dq(rtrim(filenames.qtlsolnfile))));
  if (with_covs) errl(++l, ff("Output file for covariances: ", dq(rtrim(filenames.qtlcovsfile))));
  if (const int32_t bad = one.nonpositive + several.nonpositive; bad > 0)
    errl(++l, ff("SNPs with a sampling variance not above zero:", bad,
                 " (S.Error, ratio and p-value written as 0)"));
  write_errlines(1, l, false);
  tavrindone();
}

}  // namespace tvn
