// The sampling run: refusals, the set sampled, the best point, the inverse
// AI matrices, the samples and their moments; the summary ends the run.
#include "runmodes/sampleai.h"

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "common/eigen.h"
#include "common/estimates.h"
#include "common/filepart.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/randoms.h"
#include "common/residualvars.h"
#include "common/ssimulation.h"
#include "common/units.h"
#include "covariance/param.h"
#include "runmodes/runmodes.h"

namespace tvn {

namespace sample_aimatrix_detail {

namespace {

[[noreturn]] void refuse(const std::string& line1, const std::string& line2 = "") {
  errl(1, ff(line1));
  if (!line2.empty()) errl(2, ff(line2));
  write_errlines(1, line2.empty() ? 1 : 2, true);
  throw tavrin_exit{1};  // not reached
}

// Covariance components of matrix k: its packed elements, for the residual
// of a random-regression analysis those of every step.
int32_t components_of(int32_t k) {
  const int32_t q = model.kkfit(k);
  return q * (q + 1) / 2 * (k == 0 && options.randreg ? std::max(1, model.rr_resteps) : 1);
}

// The diagonal of the half-stored matrix a (order n), 1 for an element that
// is not positive: the scales that take a to a unit diagonal.
std::vector<double> unit_diagonal_scales(const std::vector<double>& a, int32_t n) {
  std::vector<double> d(static_cast<size_t>(n), 1.0);
  for (int32_t i = 1; i <= n; ++i) {
    const double x = a[static_cast<size_t>(ihmii(i, n) - 1)];
    if (x > 0 && std::isfinite(x)) d[static_cast<size_t>(i - 1)] = x;
  }
  return d;
}

// The eigenvalues (ev, n) and vectors (vv, n x n) of a scaled by d to a unit
// diagonal, free of the units of its elements; the count below eigzer.
int32_t unit_diagonal_eigen(const std::vector<double>& a, const std::vector<double>& d, int32_t n, double* ev,
                            double* vv) {
  std::vector<double> b = a;
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j)
      b[static_cast<size_t>(ihmssf(i, j, n) - 1)] /=
          std::sqrt(d[static_cast<size_t>(i - 1)] * d[static_cast<size_t>(j - 1)]);
  double es = 0;
  int32_t ineg = 0;
  eigem(b.data(), ev, numbers.zero, numbers.eigzer, es, n, vv, n, ineg);
  return ineg;
}

std::string component_name(int32_t k, int32_t i, int32_t j, int32_t step) {
  if (k == 0 && options.randreg) return pname("COVS", 'Z', i, j, step);
  return pname("COVS", letters.aa[static_cast<size_t>(k)], i, j);
}

}  // namespace

void SampleRun::draw_samples() {
  numbers.eigzer = 1e-6;
  ssimulation.seeds_set = false;
  refuse_models();
  choose_set();
  read_best();
  invert_aicovs();
  if (options.samplechols) decompose_pars();
  else decompose_covs();
  sample();
  moments();
}

void SampleRun::refuse_models() {
  if (model.anal_type > 2 && !options.daredevil) refuse("--sample not implemented for random regression analyses");
  for (int32_t k = 0; k <= numbers.krand; ++k)
    if (model.diagonal(k)) refuse("--sample not implemented for diagonal matrices");
  // its components are the pairs of traits with repeated records, which
  // only a pass over the data counts
  if (residualvars.peq_model)
    refuse("--sample not implemented for a random effect fitted within the residual (\"PEQ\")");
  // refused before any file is written: the covariance scale samples one matrix
  if (!options.samplechols && !options.singlemat)
    refuse("--sample on the COVARIANCE scale: all matrices not implemented",
           "... name the one matrix to be sampled on the SAMPLEAI line of the parameter file");
}

void SampleRun::choose_set() {
  auto& e = estimates;
  const int32_t kr = numbers.krand;
  set_nparms();
  covs2parvec_detail::alloc_1stime();
  alloc_or_stop("all covvv", [&] {
    e.para_form.alloc_b(Bounds{0, kr});
    e.para_form.fill("Original");
  });
  if (options.singlemat) {
    const std::string want = rtrim(ssimulation.rr_aimat);
    for (int32_t k = 0; k <= kr && ksingle < 0; ++k)
      if (rtrim(model.krandom(k)) == want) ksingle = k;
    if (ksingle < 0)
      refuse("Sampling for single matrix chosen: \"" + want + "\"", "Name not found amongst random effects!");
    mxord = model.kkfit(ksingle);
    krank = model.krfit(ksingle);
    npars = krank * (2 * mxord - krank + 1) / 2;
    ncomps = mxord * (mxord + 1) / 2;
    ipos = ncomp0 = 0;
    for (int32_t k = 0; k < ksingle; ++k) {
      ipos += e.nnparm(k);
      ncomp0 += components_of(k);
    }
    sampfile = "CovSamples_" + file_part(model.krandom(ksingle), FilePartRule::portable) + ".dat";
  } else {
    ksingle = -1;
    mxord = 0;
    for (int32_t k = 0; k <= kr; ++k) mxord = std::max(mxord, model.kkfit(k));
    krank = mxord;
    npars = e.nparm;
    ncomps = e.nsigs;
    ipos = ncomp0 = 0;
    sampfile = "CovSamples_ALL.dat";
  }
}

void SampleRun::read_best() {
  const int32_t kr = numbers.krand;
  double xlike = -1e36;
  estimates.xbest = -1e36;
  readbestpoint(11, &estimates.covvec(1), xlike, true);
  if (estimates.xbest <= -1e35) refuse(" ... --sample needs \"BestPoint\" from previous run");
  // no data are read: the floors and limits of the parameters are relative
  // to the phenotypic variances of the best point
  scales_from_matrices();
  estimates.mestep = 1;
  alloc_eig(mxord);
  alloc_or_stop("alloc eig1", [&] { eig1.alloc_b(Bounds{1, mxord}, Bounds{0, kr}); });
  alloc_or_stop("jjrand", [&] { ntrunc.alloc_b(Bounds{0, kr}); });
  eig1.fill(0.0);
  ntrunc.fill(0);
  std::vector<double> v(static_cast<size_t>(mxord) * mxord);
  for (int32_t k = ksingle < 0 ? (options.randreg ? 1 : 0) : ksingle; k <= (ksingle < 0 ? kr : ksingle); ++k) {
    const int32_t q = model.kkfit(k);
    double es = 0;
    int32_t ineg = 0;
    eigem(&model.cov(1, k), &eig1(1, k), numbers.zero, numbers.eigzer, es, q, v.data(), q, ineg);
  }
}

void SampleRun::invert_aicovs() {
  auto& e = estimates;
  const int32_t n = e.nsigs;
  read_aicovs(aicovs);
  if (!options.principal) {
    double logdet = 0;
    int32_t rank = 0;
    // the tolerance applies to the matrix scaled to a unit diagonal, free of
    // the units of the components
    const std::vector<double> diag = unit_diagonal_scales(aicovs, n);
    scaled_djvxhf(aicovs.data(), logdet, numbers.eigzer, rank, n, diag.data());
    if (options.verbose) screen() << ff("inverted aicovs", n, rank, logdet) << '\n';
    if (rank < n) {
      errl(1, ff("Average inform. matrix COVARIANCES not of full rank!"));
      errl(2, ff("Log determinant            =", logdet));
      errl(3, ff("Rank                       =", rank, n));
      write_errlines(1, 3, false);
    }
  }
  alloc_or_stop("alloc zbar", [&] {
    zbar.alloc(ncomps);
    vsamp.alloc(ncomps, ncomps);
    zcov.alloc(static_cast<int64_t>(ncomps) * (ncomps + 1) / 2);
    covlim.alloc(ncomps);
    e.covnames.alloc(ncomps);
  });
  for (int32_t i = 1; i <= ncomps; ++i) {
    for (int32_t j = i; j <= ncomps; ++j)
      vsamp(i, j) = vsamp(j, i) = aicovs[static_cast<size_t>(ihmssf(ncomp0 + i, ncomp0 + j, n) - 1)];
    covlim(i) = e.covvec(ncomp0 + i) + 8 * std::sqrt(vsamp(i, i));
  }
  // component names, matrix by matrix and within each by rows
  int32_t c = 0;
  const int32_t k0 = ksingle < 0 ? 0 : ksingle, k1 = ksingle < 0 ? numbers.krand : ksingle;
  for (int32_t k = k0; k <= k1; ++k) {
    const int32_t q = model.kkfit(k);
    const int32_t steps = k == 0 && options.randreg && ksingle < 0 ? std::max(1, model.rr_resteps) : 1;
    for (int32_t t = 1; t <= steps; ++t)
      for (int32_t i = 1; i <= q; ++i)
        for (int32_t j = i; j <= q && c < ncomps; ++j) e.covnames(++c) = component_name(k, i, j, t);
  }
}

void SampleRun::decompose_pars() {
  auto& e = estimates;
  const int32_t n = e.nparm, kr = numbers.krand;
  read_aipars(aipars);
  // every matrix must be made back from its parameters: the forms the
  // estimation runs record ("QEigVecs" and "SDCorrel" are none of them, and
  // no conversion of theirs is defined)
  bool canon = false;
  for (int32_t k = 0; k <= kr; ++k) {
    const std::string form = rtrim(e.para_form(k));
    if (form == "CanonDec") {
      canon = true;
      continue;
    }
    if (form != "Original" && form != "Variance" && form != "Cholesky")
      refuse("--sample: parameterisation \"" + form + "\" of matrix " + rtrim(model.krandom(k)) +
                 " in \"AvInfoParms\": not a form this program estimates",
             "... draws are turned into covariance matrices for \"Original\", \"Variance\", \"Cholesky\" and \"CanonDec\"");
  }
  if (canon) {
    // the canonical pair: the random effect with the residual, sampled together
    bool ok = kr == 1 && !options.randreg && !options.singlemat;
    for (int32_t k = 0; k <= kr && ok; ++k)
      ok = rtrim(e.para_form(k)) == "CanonDec" && model.kkfit(k) == numbers.mfit && model.krfit(k) == numbers.mfit;
    if (!ok)
      refuse("--sample: parameterisation \"CanonDec\" only for one random effect and the residual",
             "... both of full rank and sampled together");
  }
  alloc_or_stop("all covv2", [&] {
    evals.alloc(n);
    evinv.alloc(n);
    evecs.alloc(n, n);
  });
  double es = 0;
  int32_t ineg = 0;
  // the eigenvalues of the matrix as it stands, for the summary
  eigem(aipars.data(), evals.data(), numbers.zero, numbers.eigzer, es, n, evecs.data(), n, ineg);
  eigmax = evals(1);
  eigmin = evals(n);
  // its inverse from the eigenvalues of the matrix scaled to a unit
  // diagonal: which of them count as zero does not depend on the units of
  // the parameters
  const std::vector<double> diag = unit_diagonal_scales(aipars, n);
  std::vector<double> ev(static_cast<size_t>(n));
  ineg = unit_diagonal_eigen(aipars, diag, n, ev.data(), evecs.data());
  if (ineg > 0) {
    errl(1, ff("Average inform. matrix PARAMETERS not of full rank!"));
    errl(2, ff("Smallest eigenvalue, scaled to a unit diagonal =", ev[static_cast<size_t>(n - 1)]));
    errl(3, ff("Rank                       =", n - ineg, n));
    write_errlines(1, 3, false);
  }
  nnonzero = 0;
  for (int32_t i = 1; i <= n; ++i) {
    const double x = ev[static_cast<size_t>(i - 1)];
    evinv(i) = x > 10 * numbers.eigzer ? 1 / x : 0.0;
    if (x >= numbers.eigzer) ++nnonzero;
  }
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j) {
      double s = 0;
      for (int32_t k = 1; k <= n; ++k) s += evecs(i, k) * evecs(j, k) * evinv(k);
      aipars[static_cast<size_t>(ihmssf(i, j, n) - 1)] =
          s / std::sqrt(diag[static_cast<size_t>(i - 1)] * diag[static_cast<size_t>(j - 1)]);
    }
}

void SampleRun::decompose_covs() {
  const int32_t n = ncomps;
  alloc_eig(n);
  alloc_or_stop("alloc zbar", [&] {
    evals.alloc(n);
    evinv.alloc(n);
    evecs.alloc(n, n);
    eiginv.alloc(n);
  });
  aihalf.assign(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j) aihalf[static_cast<size_t>(ihmssf(i, j, n) - 1)] = vsamp(i, j);
  double es = 0;
  int32_t ineg = 0;
  eigem(aihalf.data(), evals.data(), numbers.zero, numbers.eigzer, es, n, evecs.data(), n, ineg);
  for (int32_t i = 1; i <= n; ++i) eiginv(i) = evals(i);
  // its rank from the matrix scaled to a unit diagonal, free of the units of
  // the components
  std::vector<double> ev(static_cast<size_t>(n)), vv(static_cast<size_t>(n) * n);
  ineg = unit_diagonal_eigen(aihalf, unit_diagonal_scales(aihalf, n), n, ev.data(), vv.data());
  if (ineg > 0) {
    errl(1, ff("Average inform. matrix COVARIANCES not of full rank!"));
    errl(2, ff("Smallest eigenvalue, scaled to a unit diagonal =", ev[static_cast<size_t>(n - 1)]));
    errl(3, ff("Rank                       =", n - ineg, n));
    write_errlines(1, 3, false);
  }
  eigmax = evals(1);
  eigmin = evals(n);
  nnonzero = 0;
  for (int32_t i = 1; i <= n; ++i) {
    evinv(i) = evals(i) > numbers.eigzer ? 1 / evals(i) : 0.0;
    if (ev[static_cast<size_t>(i - 1)] >= numbers.eigzer) ++nnonzero;
    diamin = std::min(diamin, vsamp(i, i));
    diamax = std::max(diamax, vsamp(i, i));
  }
}

void SampleRun::sample() {
  // the samples file is put in place whole: appended samples follow a copy
  // of the earlier ones
  samples.open(sampfile, OutMode::whole);
  if (ssimulation.appendd) {
    std::ifstream old(sampfile, std::ios::binary);
    // an empty file inserts nothing, which would fail the stream
    if (old && old.peek() != std::ifstream::traits_type::eof()) samples << old.rdbuf();
  }
  setup_randnos();
  alloc_eig(numbers.mfit);
  if (options.samplechols) sample_chols();
  else sample_covs();
  samples.close();
}

void SampleRun::moments() {
  const double n = ssimulation.nrepsim;
  auto finish = [&](Vec<double>& sum, Vec<double>& cross, int32_t m) {
    for (int32_t i = 1; i <= m; ++i)
      for (int32_t j = i; j <= m; ++j) {
        double& c = cross(ihmssf(i, j, m));
        c = (c - sum(i) * sum(j) / n) / (n - 1);
      }
    for (int32_t i = 1; i <= m; ++i) sum(i) /= n;
  };
  finish(zbar, zcov, ncomps);
  if (options.samplechols) finish(psums, psumsq, npars);
}

void SampleRun::write_record(const double* v, int32_t n) {
  recline.assign(1, ' ');
  for (int32_t i = 0; i < n; ++i) recline += ff_item(v[i]);
  recline += '\n';
  samples << recline;
}

}  // namespace sample_aimatrix_detail

void sample_aimatrix() {
  sample_aimatrix_detail::SampleRun run;
  run.draw_samples();
  run.summary();
}

}  // namespace tvn
