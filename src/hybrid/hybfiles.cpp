// The imputation of the hybrid marker model in a run: the two products read
// from the files of an earlier run on the same data, or computed by the
// method chosen and written. Each file starts with a header naming what it
// was made from (N1, N2, m and digests of the marker matrix and of the NRM
// inverse with the animal types): a file of another run is recomputed.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include "common/filenames.h"
#include "common/linked_list.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/my_pardiso.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/recfile.h"
#include "common/singlestep.h"
#include "common/solveits.h"
#include "common/times.h"
#include "common/units.h"
#include "genomic/genomic.h"
#include "hybrid/hybrid.h"
#include "hybrid/impute.h"
#include "s1step/s1step.h"
#include "solvers/solvers.h"

namespace tvn {

namespace {

// The first item of the header: the layout of these files.
constexpr int64_t impute_magic = 0x31504d494e5654LL;  // "TVNIMP1"

double since_start() {
  return static_cast<double>(clock_count() - static_cast<int64_t>(times.tt0[2])) / static_cast<double>(times.rate);
}

void time_lines(const std::string& what) {
  tvntimes(3, 0, 1, "");
  errl(1, ff(what, " sys-time", since_start()));
  errl(2, ff("wtime", times.wtim, times.wtim / 60, times.wtim / 3600));
  write_errlines(1, 2, false);
}

bool exists(const std::string& name) {
  std::error_code ec;
  // With the error code argument a path that cannot be examined counts as absent instead of
  // throwing.
  return std::filesystem::exists(name, ec);
}

bool want_xmm33() { return singlestep.krndpoly >= 1 && rtrim(mems.how_poly) == "a22only"; }

int32_t iped_of(int32_t ieff) { return pedigreelist.iranno(ieff); }

void alloc_square(Mat<double>& x, int32_t n, const char* name) {
  alloc_reported(name, n, n, [&] {
    // The old matrix is released first, so that two matrices of this size are not held at once.
    x.clear();
    x.alloc(n, n);
  });
}

}  // namespace

// Called once before the files are read and again when they are written. The marker matrix and the
// NRM values must therefore be in the same state at both moments, or a file would never match the
// run that made it.
impute_header_t impute_header_of_run(int32_t ieff) {
  const singlestep_t& ss = singlestep;
  impute_header_t h;
  h.n1 = ss.nanim11;
  h.n2 = ss.nanim22;
  h.m = mems.nsnp;
  Digest64 dm;
  if (mems.xmm2.size() > 0) dm.add(mems.xmm2.data(), static_cast<size_t>(mems.xmm2.size()) * sizeof(double));
  h.m2_digest = dm.value();
  Digest64 da;
  for_nrm_elements(ieff, iped_of(ieff), numbers.nanim, [&](int32_t r, int32_t c, double v) {
    da.add(&r, sizeof r);
    da.add(&c, sizeof c);
    da.add(&v, sizeof v);
  });
  // The animal types are part of the digest because the same pedigree splits into other blocks
  // when other animals are genotyped.
  if (ss.itvec.size() > 0) da.add(ss.itvec.data(), static_cast<size_t>(ss.itvec.size()) * sizeof(int32_t));
  h.nrm_digest = da.value();
  return h;
}

void write_impute_file(const std::string& name, const impute_header_t& h, const Mat<double>& x, int32_t n) {
  RecWriter w(name, RecWriter::Mode::whole);
  w.put(impute_magic, h.n1, h.n2, h.m, static_cast<int64_t>(h.m2_digest), static_cast<int64_t>(h.nrm_digest));
  for (int32_t j = 1; j <= n; ++j) {
    // a matrix smaller than the order stops the write, which leaves no file
    if (n > x.ubound(1) || j > x.ubound(2)) {
      errl(1, ff("error writing \"", name, "\": no column", j, " of order", n, " in the matrix"));
      write_errlines(1, 1, true);
    }
    // Column j is stored from its diagonal down, n - j + 1 values: for n = 3 the records after the
    // header hold 3, 2 and 1.
    w.put(std::span<const double>(&x(j, j), static_cast<size_t>(n - j + 1)));
  }
  w.close();
}

// Returns false for a missing file or a header that does not match, which leads to recomputation.
// Once the header has matched, a short, wrong-sized or surplus record stops the run instead. Only
// the lower triangle of x is filled.
bool read_impute_file(const std::string& name, const impute_header_t& h, Mat<double>& x, int32_t n) {
  if (!exists(name)) return false;
  RecReader r(name);
  // The header is 36 bytes: an 8-byte integer, three of 4 bytes and two of 8. The size is tested
  // before the first item is taken, since taking it shortens what is left.
  if (!r.next() || r.left() != 8 + 3 * 4 + 2 * 8 || r.get<int64_t>() != impute_magic) return false;
  impute_header_t f;
  f.n1 = r.get<int32_t>();
  f.n2 = r.get<int32_t>();
  f.m = r.get<int32_t>();
  f.m2_digest = static_cast<uint64_t>(r.get<int64_t>());
  f.nrm_digest = static_cast<uint64_t>(r.get<int64_t>());
  if (!(f == h)) return false;
  for (int32_t j = 1; j <= n; ++j) {
    if (!r.next() || r.left() != static_cast<size_t>(n - j + 1) * 8) {
      errl(1, ff("error reading \"", name, "\" at record", j + 1, " (column", j, ")"));
      write_errlines(1, 1, true);
    }
    r.get(&x(j, j), static_cast<size_t>(n - j + 1));
  }
  if (!r.eof()) {
    errl(1, ff("error reading \"", name, "\": records beyond column", n));
    write_errlines(1, 1, true);
  }
  return true;
}

impute_blocks_t impute_blocks_of_run(bool with_a11) {
  const mems_t& mm = mems;
  const int32_t n1 = singlestep.nanim11, n2 = singlestep.nanim22;
  impute_blocks_t B;
  B.n1 = n1;
  B.n2 = n2;
  B.m = mm.nsnp;
  // This is a bare pointer into mems.xmm2, so the marker matrix must not be reallocated or
  // released while the blocks are in use.
  B.m2 = mm.xmm2.data();
  B.a12 = csr_of(n1, n2, mm.kfirst, mm.kvcol, mm.zhza12);
  B.a21 = csr_of(n2, n1, mm.kfirst2, mm.kvcol2, mm.zhza21);
  // The values of A11 are attached only on request; the "choles" method works from the factor
  // instead and leaves them out.
  if (with_a11) B.a11 = csr_of(n1, n1, linked_list.ifirst, linked_list.ivcol, linked_list.zhz);
  return B;
}

namespace {

void run_method(std::string_view method, const impute_blocks_t& B, const a11_factor_t* fac, impute_stats_t& st) {
  // A null pointer in place of xmm33 tells the method that the second product is not wanted.
  impute_products(method, B, fac, solveits.c_conver, solveits.d_conver, mems.xmm4,
                  want_xmm33() ? &mems.xmm33 : nullptr, st);
}

}  // namespace

void impute_chol2(impute_stats_t& st) { run_method("choles", impute_blocks_of_run(false), &hybrid_a11_factor(), st); }

void impute_pcg_diag(impute_stats_t& st) { run_method("imppcg", impute_blocks_of_run(true), nullptr, st); }

void impute_pcg_ssor_priv(impute_stats_t& st) { run_method("imppcs", impute_blocks_of_run(true), nullptr, st); }

void chol_a11_pardiso(int32_t krand, int32_t irano, impute_stats_t& st) {
  cholset_a11_pardiso(krand, irano, singlestep.nanim11, false);
  impute_blocks_t B = impute_blocks_of_run(true);
  // The number of right-hand sides per block is read after cholset_a11_pardiso has run.
  B.block = my_pardiso.par_nrhs;
  time_lines("Begin pardiso");
  run_method("pardis", B, nullptr, st);
  const double g = 1024.0 * 1024.0;
  // Memory is shown in KiB and GiB: 2147483648 bytes appear as 2097152 and 2.
  screen() << ff("par_err", 0) << '\n'
           << ff(" RAM", st.peak_bytes / 1024, st.inuse_bytes / 1024, st.peak_bytes / g / 1024, st.inuse_bytes / g / 1024)
           << '\n';
  time_lines("end pardiso");
  // Switches off Pardiso's own printed statistics for later calls.
  my_pardiso.msglvl = 0;
}

// Computes the products by the chosen method and writes them, always from zeroed matrices,
// whatever an earlier read attempt left in them.
void impute_m11() {
  singlestep_t& ss = singlestep;
  mems_t& mm = mems;
  const int32_t n1 = ss.nanim11, n2 = ss.nanim22, m = mm.nsnp;
  if (n1 < 1 || n2 < 1) return;
  screen() << ff("begin impute_m11", options.hdf5, rtrim(filenames.imputefile)) << '\n';
  const std::string method = rtrim(mm.how_impute);
  // Tested before anything is split or allocated. The chain of methods further down relies on it,
  // as its last branch takes any remaining name for "imppcs".
  if (method != "choles" && method != "pardis" && method != "imppcg" && method != "imppcs") {
    errl(1, ff("invalid impute \"", method, "\""));
    write_errlines(1, 1, true);
  }
  const int32_t ieff = ss.krndgin, iped = iped_of(ieff);
  if (method == "choles") mm.mam11_done = false;
  split_nrm(ieff, iped, false);
  alloc_square(mm.xmm4, m, "XMM4");
  mm.xmm4.fill(0.0);
  const bool w33 = want_xmm33();
  if (w33) {
    alloc_square(mm.xmm33, n2, "XMM33");
    mm.xmm33.fill(0.0);
  }
  impute_stats_t st;
  if (method == "choles") impute_chol2(st);
  else if (method == "pardis") chol_a11_pardiso(ieff, iped, st);
  else if (method == "imppcg") impute_pcg_diag(st);
  else impute_pcg_ssor_priv(st);
  // The factor is dropped as soon as the products exist, which frees its memory before the files
  // are written.
  hybrid_a11_factor() = a11_factor_t{};
  // Columns that did not converge give a warning with the worst residual, and the run continues
  // with the products as they are.
  if (st.nonconverged > 0) {
    errl(1, ff("Warning: imputation \"", method, "\" - column solves not converged in 1000 iterations:",
               st.nonconverged, " of", st.solves));
    errl(2, ff("... largest relative residual |b - A11 x|/|b| =", st.worst));
    write_errlines(1, 2, false);
  }
  // The diagonal is checked ahead of the writing, so that a stop there leaves no new file behind.
  check_xmm4_diagonal(mm.xmm4, m, "imputing");
  const impute_header_t h = impute_header_of_run(ieff);
  errorlines.errmsg = "Begin: write " + rtrim(filenames.imputefile);
  timing(options.details);
  write_impute_file(rtrim(filenames.imputefile), h, mm.xmm4, m);
  if (w33) write_impute_file(rtrim(filenames.a22impfile), h, mm.xmm33, n2);
  errorlines.errmsg = "End: write " + rtrim(filenames.imputefile);
  timing(options.details);
}

void s5step_markers_tx() {
  singlestep_t& ss = singlestep;
  mems_t& mm = mems;
  const int32_t n1 = ss.nanim11, n2 = ss.nanim22, m = mm.nsnp;
  screen() << ff("s5step_markers", n2, n1) << '\n';
  // Without ungenotyped animals there is nothing to impute, and the function returns before the
  // NRM is split.
  if (n1 < 1) {
    errl(1, ff("Imputation: No. of ungenotyped animals = ", n1));
    write_errlines(1, 1, false);
    return;
  }
  mm.nrc11 = mm.nrc22 = mm.nrc12 = 0;
  const int32_t ieff = ss.krndgin, iped = iped_of(ieff);
  // Without genotyped animals there are no products to make, but the split of the NRM is still
  // carried out.
  if (n2 < 1) {
    split_nrm(ieff, iped, true);
    return;
  }
  const double t0 = since_start();
  mm.xx0 = t0;
  tvntimes(3, 0, 1, "");
  const double w0 = times.wtim;
  errl(1, ff("Begin imputation", " sys-time", t0));
  errl(2, ff("wtime", times.wtim, times.wtim / 60, times.wtim / 3600));
  errl(3, ff("Method for imputation =", rtrim(mm.how_impute)));
  write_errlines(1, 3, false);
  const std::string f4 = rtrim(filenames.imputefile), f33 = rtrim(filenames.a22impfile);
  filenames.h5file = f4;
  const bool w33 = want_xmm33();
  // One existing file is enough to count as present. This protects either of them from being
  // overwritten in an impute-only run, while reading still needs both when xmm33 is wanted.
  const bool present = exists(f4) || (w33 && exists(f33));
  if (present && options.imputeonly) {
    errl(1, ff("impute only specified but \"", exists(f4) ? f4 : f33, "\" already exists"));
    errl(2, ff(" ... will not overwrite: delete or rename"));
    write_errlines(1, 2, true);
  }
  if (present) {
    // The digests run over the whole marker matrix and all NRM elements, so they are computed here
    // only if there is a file to compare with.
    const impute_header_t h = impute_header_of_run(ieff);
    alloc_square(mm.xmm4, m, "XMM4");
    if (w33) alloc_square(mm.xmm33, n2, "XMM33");
    errorlines.errmsg = "Begin: read M1 A11 M1";
    timing(options.details);
    // The second file is opened only if the first one fits. If either does not, control falls
    // through to impute_m11, which allocates and clears both matrices again.
    const bool ok = read_impute_file(f4, h, mm.xmm4, m) && (!w33 || read_impute_file(f33, h, mm.xmm33, n2));
    if (ok) {
      check_xmm4_diagonal(mm.xmm4, m, "reading");
      errorlines.errmsg = "End: read M1 A11 M1";
      timing(options.details);
      errl(1, ff("M1A11M1 sucessfully read from \"", f4, "\""));
      if (w33) errl(2, ff("A21 A11 A12 sucessfully read from \"", f33, "\""));
      write_errlines(1, w33 ? 2 : 1, false);
      split_nrm(ieff, iped, true);
      return;
    }
    errl(1, ff("Imputation files \"", f4, "\"", w33 ? " / \"" + f33 + "\"" : std::string(),
               " not made from this run's genotypes, pedigree and markers (or incomplete): recomputed"));
    write_errlines(1, 1, false);
  }
  const bool choles = rtrim(mm.how_impute) == "choles";
  impute_m11();
  const double t = since_start();
  tvntimes(3, 0, 1, "");
  // Elapsed wall time since w0, taken before the files were looked at, so a failed attempt to read
  // them is included.
  const double d = times.wtim - w0;
  errl(1, ff("End imputation", " sys-time", t, t - mm.xx0, (t - mm.xx0) / 60));
  errl(2, ff("wtime ", times.wtim, times.wtim / 60, times.wtim / 3600));
  errl(3, ff("impute", d, d / 60, d / 3600, options.imputeonly, present));
  write_errlines(1, 3, false);
  mm.xx0 = t;
  mm.t_s5[0] = d;
  // A^11 again as values for the equations (the factor of "choles" is gone)
  mm.mam11_done = true;
  // With "separ" the split is repeated after every method; otherwise only "choles" needs it, since
  // the other methods worked from the A11 values themselves. The flag has to be set before either
  // call.
  if (rtrim(mm.how_mmea11) == "separ") split_nrm(ieff, iped, true);
  else if (choles) split_nrm(ieff, iped, false);
}

}  // namespace tvn
