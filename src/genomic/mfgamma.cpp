// The metafounder Gamma from the genotypes: the driver of the estimate, the
// proportions of the metafounders in every animal, the pedigree without its
// metafounders ("tmpped.dat"), the SNP selection and A22-inverse of that
// pedigree, the report and "MFGammaNew.dat"; then the run ends (estimate
// only) or the H-inverse run goes on with the estimate.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/filenames.h"
#include "common/freeread.h"
#include "common/geninverse.h"
#include "common/hhinverse.h"
#include "common/labels.h"
#include "common/levels.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/metafounds.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "genomic/genomic.h"
#include "pedigree/pedigree.h"
#include "relinv/relinv.h"

namespace tvn {

namespace {

constexpr const char* tmpped_file = "tmpped.dat";
constexpr int tmpped_unit = 1;

// The pedigree file of the run while the estimate reads "tmpped.dat".
PedfileState given_pedfile;
// The identity of every column of hhinverse.qall (the animals of the
// pedigree list with metafounders), and of every genotyped running number
// of the list of "tmpped.dat".
std::unordered_map<int32_t, int64_t> qall_column;
// Indexed by running number, so element 0 stays unused and the size is the number of genotyped
// animals plus one. An empty vector also tells check_gamma_marker_rows that there is nothing to
// compare.
std::vector<int32_t> geno_id;

// Takes the identities from the list of "tmpped.dat", so it must run after renumber_genos and
// before mygamma_setup clears idvec. itvec 2 or 3 marks a genotyped animal, and ieqkk gives its
// running number.
void note_genotyped_ids() {
  const singlestep_t& ss = singlestep;
  geno_id.assign(static_cast<size_t>(ss.nanim22) + 1, 0);
  for (int32_t k = 1; k <= numbers.nanim; ++k)
    if (ss.itvec(k) == 2 || ss.itvec(k) == 3) geno_id[static_cast<size_t>(ss.ieqkk(k))] = pedigreelist.idvec(k);
}

bool same_file(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  if (fs::path(a).filename() == fs::path(b).filename() && fs::path(a).parent_path().empty()) return true;
  std::error_code ec;
  // Catches two different names for one existing file, such as a link, which a comparison of the
  // names would miss.
  if (fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec)) return true;
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

// Frees the list with metafounders before the list of "tmpped.dat" is built. What the estimate
// still needs from it is kept in hhinverse.qall and qall_column.
void release_pedigree_list() {
  pedigreelist_t& pl = pedigreelist;
  pl.idvec.clear();
  pl.jdvec.clear();
  pl.kdvec.clear();
  singlestep.itvec.clear();
  pl.iranno.clear();
}

// Row i of a Gamma of m metafounders in the report: values of columns
// 1..min(m, 10), each in 8 columns with 4 decimals.
std::string gamma_row(int32_t i, int32_t m, const std::vector<double>& g) {
  std::string s = fmt_i(i, 5);
  for (int32_t j = 1; j <= std::min(m, 10); ++j) s += fmt_f(g[static_cast<size_t>((i - 1) + (j - 1) * m)], 8, 4);
  return s;
}

// For several metafounders the file is written from here, and before the copy into g:
// write_mfgamma_new may replace a -9 on the diagonal, and the table has to show the values of the
// file. With one metafounder get_mfgamma1 has already written it.
void report() {
  const pedigreelist_t& pl = pedigreelist;
  hhinverse_t& h = hhinverse;
  const metafounds_t& mf = metafounds;
  const int32_t m = pl.nmfou;
  int l = 1;
  errl(l++, f0("************* Estimating degree(s) of self-relationship for metafounders ************", ""));
  errl(l++, f2("No. of metafounders", m));
  errl(l++, f3("Method to deal with missing genotype info. ", mf.mfou_missinfo));
  if (mf.mfou_missinfo == "CONDENSE") errl(l++, f2("... with genotype information", mf.nmfourd));
  errl(l++, f1("Diagonals of Gamma for \"missing\" MF set to", h.metaest_only ? -9.0 : mf.mfnoest));
  errl(l++, f1("Minimum allele frequency allowed", h.freqmf));
  errl(l++, fformat("(1x,a,t52,'=',2i13)", {"No. of markers used", static_cast<int64_t>(h.mfnn),
                                            static_cast<int64_t>(mems.nsnp)}));
  errl(l++, f1("Threshold to disregard MF with Diag( Q'A22^{-1}Q)", mf.trunc_qa22q));
  errl(l++, f3("Method to estimate \"Gamma\"", h.how_mfgamma));
  if (h.how_mfgamma == "emalg") errl(l++, f2("Max. no. of iterates allowed", mf.mf_itsem));
  if (m == 1) errl(l++, f1("Estimate  ", pl.mf_gamma1));
  if (m > 1) {
    write_mfgamma_new();
    std::vector<double> g(static_cast<size_t>(m) * m), r(g.size());
    for (int32_t j = 1; j <= m; ++j)
      for (int32_t i = 1; i <= m; ++i) g[static_cast<size_t>((i - 1) + (j - 1) * m)] = pl.mfgamma(i, j);
    for (int32_t j = 1; j <= m; ++j)
      for (int32_t i = 1; i <= m; ++i) {
        const double di = pl.mfgamma(i, i), dj = pl.mfgamma(j, j);
        // The second table holds correlations: diagonals 0.6 and 0.8 with 0.3 between them give
        // 0.3 / sqrt(0.48) = 0.433. A diagonal that is not positive, such as the -9 of a dropped
        // metafounder, gives 0 and keeps a negative product out of the root.
        r[static_cast<size_t>((i - 1) + (j - 1) * m)] = di > 0 && dj > 0 ? pl.mfgamma(i, j) / std::sqrt(di * dj) : 0.0;
      }
    for (int32_t i = 1; i <= std::min(m, 10); ++i) errl(l++, gamma_row(i, m, g));
    errl(l++, "");
    for (int32_t i = 1; i <= std::min(m, 10); ++i) errl(l++, gamma_row(i, m, r));
    if (m > 10) errl(l++, ff("Values for n > 10 not shown"));
  }
  errl(l++, "");
  write_errlines(1, l - 1, false);
}

// An estimate the relationship inverse cannot take stops a run that goes on
// with it: a single Gamma outside (0, 2]; several are checked, diagonal and
// factorisation, when the inverse with metafounders takes them.
void check_single_gamma() {
  const double g = pedigreelist.mf_gamma1;
  // Stated as the accepted range, so that a NaN, which fails both comparisons, goes on to the
  // error.
  if (g > 0 && g <= 2) return;
  errl(1, f1("Invalid estimate of Gamma for the metafounder", g));
  errl(2, f3("Method of estimation", dq(rtrim(hhinverse.how_mfgamma))));
  errl(3, ff("... the H-inverse needs a value above 0 and at most 2: run with \"ONLY\" to see the estimate,"));
  errl(4, ff("    or give the value of \"gamma\" in the parameter file"));
  write_errlines(1, 4, true);
}

}  // namespace

// One metafounder gives one value; several give the upper triangle, each row starting at its
// diagonal. The last line holds the SNP count, the SNPs used, the frequency limit and the method.
void write_mfgamma_new() {
  pedigreelist_t& pl = pedigreelist;
  const hhinverse_t& h = hhinverse;
  const int32_t m = pl.nmfou;
  TextOut o("MFGammaNew.dat", OutMode::whole);
  if (m == 1) {
    o << ff(pl.mf_gamma1) << '\n';
  } else {
    for (int32_t i = 1; i <= m; ++i) {
      // Changes the shared matrix as well as the file, so later users of mfgamma see the
      // replacement. The exact comparison works because -9 is assigned by expand_mfgamma and not
      // computed. An estimate-only run keeps the marker.
      if (pl.mfgamma(i, i) == -9 && !h.metaest_only) pl.mfgamma(i, i) = metafounds.mfnoest;
      std::string s;
      for (int32_t j = i, c = 0; j <= m; ++j) {
        s += fmt_f(pl.mfgamma(i, j), 10, 6);
        // Ten values to a line. With 12 metafounders row 1 takes two lines (10 and 2 values); row
        // 3 has exactly 10, and the test on j keeps an empty line from following it.
        if (++c == 10 && j < m) {
          s += '\n';
          c = 0;
        }
      }
      o << s << '\n';
    }
  }
  o << ff(mems.nsnp, h.mfnn, h.freqmf) << " " << h.how_mfgamma << '\n';
  o.close();
}

// Fills qall(i, k), the share of metafounder i in animal k, in one pass down the pedigree. A
// parent's column must be complete before its progeny reads it, and each column then sums to 1.
// Uses the pedigree as given, so it has to run before make_tmpped.
void get_mfqq1() {
  pedigreelist_t& pl = pedigreelist;
  hhinverse_t& h = hhinverse;
  const int32_t m = pl.nmfou;
  screen() << " Working out ancestry proportions for metafounders\n";
  pedigree_list();
  const int32_t na = numbers.nanim;
  alloc_or_stop("qall", [&] {
    h.qall.clear();
    h.qall.alloc(m, na);
  });
  h.qall.fill(0.0);
  qall_column.clear();
  // The metafounders hold the first m places of the list, and each consists wholly of itself.
  for (int32_t i = 1; i <= std::min(m, na); ++i) h.qall(i, i) = 1.0;
  for (int32_t k = 1; k <= na; ++k) qall_column[pl.idvec(k)] = k;
  for (int32_t k = m + 1; k <= na; ++k) {
    const int32_t s = pl.jdvec(k), d = pl.kdvec(k);
    // A parent at or after place k would still have a column of zeros, and the shares of the
    // animal would no longer sum to 1. The test also keeps the subscripts s and d within the list.
    if (s < 1 || d < 1 || s >= k || d >= k) {
      errl(1, ff("Metafounder proportions: animal", pl.idvec(k), " has an unknown parent (sire", s < 1 ? 0 : pl.idvec(s),
                 ", dam", d < 1 ? 0 : pl.idvec(d), ")"));
      errl(2, ff("... with metafounders every unknown parent must be replaced by a metafounder"));
      write_errlines(1, 2, true);
    }
    // Half from each parent: a sire with shares (1, 0) and a dam with (0.5, 0.5) give the progeny
    // (0.75, 0.25).
    for (int32_t i = 1; i <= m; ++i) h.qall(i, k) = 0.5 * (h.qall(i, s) + h.qall(i, d));
  }
  release_pedigree_list();
}

// Besides writing the file it switches the run over: the metafounder option goes off and the
// pedigree file becomes "tmpped.dat", so that the next pedigree_list builds an ordinary pedigree.
// mygamma99 switches both back at its end.
void make_tmpped() {
  pedigreelist_t& pl = pedigreelist;
  const int32_t m = pl.nmfou;
  pl.mf_gamma1 = 0;
  options.metafounder = false;
  const std::string given = rtrim(filenames.pedfile);
  // Must be tested before the output is opened, since the estimate would otherwise write over the
  // pedigree it is reading.
  if (same_file(given, tmpped_file)) {
    errl(1, ff("Pedigree file ", dq(given), " is the temporary pedigree file of the metafounder Gamma estimate"));
    errl(2, ff("... the estimate writes ", dq(tmpped_file), " - give the pedigree file another name"));
    write_errlines(1, 2, true);
  }
  open_pedfile(tmpped_unit);
  filenames.fname = filenames.pedfile;
  TextOut o(tmpped_file, OutMode::whole);
  std::vector<int32_t> mfid;
  std::string line;
  int32_t rec = 0;
  while (next_pedline(tmpped_unit, line)) {
    ++rec;
    FreeReader r(line);
    int32_t v[4] = {0, 0, 0, 0};
    for (int32_t& x : v)
      if (r.next(x) != ReadStatus::ok) {
        errl(1, ff("Pedigree record no.", rec, " of ", dq(given), ": four integers expected"));
        errl(2, ff("... record: ", line));
        write_errlines(1, 2, true);
      }
    // The first m records have to be the metafounders, with both parents zero. Their identities
    // are collected here and the records are left out of the new file.
    if (rec <= m) {
      if (v[1] != 0 || v[2] != 0) {
        errl(1, ff("Pedigree record which should be a metafounder", rec, v[0]));
        errl(2, ff("-> but parents are NOT given as zero", v[1], v[2]));
        errl(3, ff("-> no. of metafounders in *.par & pedigree files must match!"));
        write_errlines(1, 3, true);
      }
      mfid.push_back(v[0]);
      continue;
    }
    for (int c = 1; c <= 2; ++c)
      if (std::find(mfid.begin(), mfid.end(), v[c]) != mfid.end()) v[c] = 0;
    o << ff(v[0], v[1], v[2], v[3]) << '\n';
  }
  close_pedfile(tmpped_unit);
  o.close();
  // The returned state is needed by restore_pedfile at the end of mygamma99.
  given_pedfile = use_own_pedfile(padto(tmpped_file, 30), true);
}

// Leaves three results for the estimators: lvec marking the SNPs to skip, mfnn counting those
// used, and A22-inverse in either a22 or a22inv. Needs the marker matrix and the genotyped running
// numbers to be in place.
void mygamma_setup() {
  hhinverse_t& h = hhinverse;
  const int32_t nsnp = mems.nsnp, ng = singlestep.nanim22;
  if (nsnp < 1) stop_tag("MF no snps");
  alloc_or_stop("lvec", [&] {
    h.lvec.clear();
    h.lvec.alloc(nsnp);
  });
  h.lvec.fill(false);
  h.mfnn = 0;
  for (int32_t t = 1; t <= nsnp; ++t) {
    double s = 0;
    for (int32_t a = 1; a <= ng; ++a) s += mems.xmm2(a, t);
    // Allele frequency as half the mean count: counts 0, 1, 2, 1 of four animals give 4 / 8 = 0.5.
    const double p = s / (2.0 * ng);
    // A frequency equal to a limit is kept. With a limit of 0.05, SNPs at 0.03 and 0.97 are
    // skipped and one at 0.10 is used.
    if (p < h.freqmf || p > 1 - h.freqmf) {
      h.lvec(t) = true;
      if (options.details) screen() << ff("skip", t, p, h.freqmf, 1 - h.freqmf) << '\n';
    } else {
      ++h.mfnn;
    }
  }
  if (h.mfnn < 1) stop_tag("MF no snps");
  // the estimators divide by the number of SNPs less one
  if (h.mfnn == 1 && (h.how_mfgamma == "glsqu" || pedigreelist.nmfou > 1)) {
    errl(1, ff("Metafounder Gamma: only one SNP within the allele frequency limits", h.freqmf, 1 - h.freqmf));
    errl(2, ff("... the estimate is a variance over the SNPs used: at least two are needed"));
    write_errlines(1, 2, true);
  }
  gen_inverses();
  // Runs at most twice. a22_content "A22" is inverted in place and becomes "INV"; "INV" needs
  // nothing more; otherwise the Colleau method computes A22 and returns to the top for the
  // inversion, or the indirect method puts the inverse directly into a22inv.
  for (;;) {
    if (h.a22_content == "A22") {
      int info = 0;
      {
        const blas_one_thread one;  // the library's threads would change the inverse
        dpotrf_("L", &ng, h.a22.data(), &ng, &info, 1);
        if (info != 0) stop_tag("a22 factor");
        dpotri_("L", &ng, h.a22.data(), &ng, &info, 1);
      }
      if (info != 0) stop_tag("a22 invert");
      // The LAPACK calls with "L" leave the inverse in the lower triangle only; the upper one is
      // filled from it.
      mirror_lower(h.a22);
      h.a22_content = "INV";
      break;
    }
    if (h.a22_content == "INV") break;
    if (h.how_a22 == "COLLEAU") {
      calc_a2222(0);
      h.a22_content = "A22";
      continue;
    }
    screen() << " a22in indirect\n";
    aa22inv_indirect();
    mirror_lower(h.a22inv);
    break;
  }
  pedigreelist_t& pl = pedigreelist;
  // These arrays are not needed once the inverse exists. The identities go too, which is why
  // geno_id had to be filled before. itvec is left for get_mfqq2 or get_mfgamma1 to clear.
  pl.iranno.clear();
  geninverse.detginv.clear();
  geninverse.nnginv.clear();
  geninverse.gincore.clear();
  geninverse.nrmcore.clear();
  pl.nnmf.clear();
  pl.idvec.clear();
  pl.idwec.clear();
  pl.jdwec.clear();
  pl.kdwec.clear();
  pl.nannew.clear();
  nnrminverse.inbrset.clear();
  nnrminverse.inbreed.clear();
}

void calc_a2222(int32_t /*unused*/) { calc_a22(0, false); }

// Gathers the proportions of the genotyped animals into mfqq, metafounders in rows and animals in
// columns. The columns follow the running numbers, so they line up with the rows of A22-inverse
// and of the marker matrix.
void get_mfqq2() {
  hhinverse_t& h = hhinverse;
  const int32_t m = pedigreelist.nmfou, ng = singlestep.nanim22;
  alloc_or_stop("alloc qq", [&] {
    h.mfqq.clear();
    h.mfqq.alloc(m, ng);
  });
  h.mfqq.fill(0.0);
  // the columns by animal: the lists with and without metafounders need
  // not keep their animals in the same places
  for (int32_t j = 1; j <= ng; ++j) {
    const int32_t id = geno_id[static_cast<size_t>(j)];
    const auto it = qall_column.find(id);
    if (it == qall_column.end()) {
      errl(1, ff("Metafounder proportions: genotyped animal", id, " not in the pedigree with metafounders"));
      write_errlines(1, 1, true);
    }
    for (int32_t i = 1; i <= m; ++i) h.mfqq(i, j) = h.qall(i, it->second);
  }
  h.qall.clear();
  qall_column.clear();
  singlestep.itvec.clear();
}

// Compares the identities noted during the estimate with the genotyped animals of the list now in
// place. They are cleared by the comparison, so a second call returns at once.
void check_gamma_marker_rows() {
  if (geno_id.empty()) return;
  const singlestep_t& ss = singlestep;
  // Equal counts are required first; otherwise a running number of the new list could lie beyond
  // the end of geno_id.
  bool same = static_cast<int64_t>(geno_id.size()) == static_cast<int64_t>(ss.nanim22) + 1;
  for (int32_t k = 1; same && k <= numbers.nanim; ++k)
    if (ss.itvec(k) == 2 || ss.itvec(k) == 3) same = geno_id[static_cast<size_t>(ss.ieqkk(k))] == pedigreelist.idvec(k);
  geno_id.clear();
  if (same) return;
  errl(1, ff("Metafounder Gamma: the genotyped animals of the pedigree with metafounders are not those"));
  errl(2, ff("... of the pedigree without them, in the same order: the marker rows would not match"));
  write_errlines(1, 2, true);
}

// The order matters: proportions from the full pedigree, then the pedigree without metafounders
// and its genotyped animals, then SNP selection and A22-inverse, then the estimate. Only a run
// that goes on to the H-inverse reaches the lines that bring back the given pedigree.
void mygamma99() {
  pedigreelist_t& pl = pedigreelist;
  hhinverse_t& h = hhinverse;
  singlestep_t& ss = singlestep;
  const int32_t m = pl.nmfou;
  if (options.details) screen() << " start MYGAMMA99\n";
  // With one metafounder every share is 1, so no proportions are worked out.
  if (m > 1) get_mfqq1();
  make_tmpped();
  pedigree_list();
  levels.rn_nlev.fill(numbers.nanim);
  secateurs();
  count_genos();
  if (ss.nanim22 < 1) {
    errl(1, ff("No GENOTYPED animals found - cannot estimate MF \"Gamma\""));
    write_errlines(1, 1, true);
  }
  renumber_genos(0);
  // A marker matrix already in memory is used as it is.
  if (!mems.xmm2.allocated()) get_markmatrix();
  note_genotyped_ids();
  const bool estimate_only = h.metaest_only;  // asked for; the estimate may set it
  mygamma_setup();
  if (m == 1) {
    get_mfgamma1();
  } else {
    get_mfqq2();
    get_mfgamma23();
  }
  h.lvec.clear();
  ss.ieqkk.clear();
  // A22-inverse of the pedigree without metafounders is not that of the run
  // going on: none is handed on
  h.a22.clear();
  h.a22inv.clear();
  h.a22_content = "XXX";
  h.a22inv_set = false;
  report();
  if (h.metaest_only && !estimate_only) {
    // the H-inverse was asked for, and Gamma has no estimate for every
    // metafounder: no H-inverse, and the reason
    errl(1, ff("Metafounders without genotype information (no genotyped descendants): Gamma is estimated"));
    errl(2, ff("... for the others only (\"MFGammaNew.dat\"), and no H-inverse is written"));
    errl(3, ff("... give Gamma in \"", rtrim(filenames.gammafile), "\" (HINV METAFOUNDERS", m,
               "), or leave out the metafounders without genotyped descendants"));
    write_errlines(1, 3, true);
  }
  if (h.metaest_only) tavrindone();
  if (m == 1) check_single_gamma();
  options.metafounder = true;
  // Several metafounders are recorded as their negated number, for example -3 for three; a single
  // one keeps its estimate here, which check_single_gamma has held above 0.
  if (m > 1) pl.mf_gamma1 = -m;
  restore_pedfile(given_pedfile);
}

}  // namespace tvn
