// The relationship-inverse driver: counts, builds or reuses the inverse of
// every pedigree-based covariance structure, writes its summary lines and
// the inbreeding coefficients.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <new>
#include <span>
#include <vector>

#include "common/filenames.h"
#include "common/geninverse.h"
#include "common/levels.h"
#include "common/linked_list.h"
#include "common/model.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/pedigreelist.h"
#include "common/recfile.h"
#include "common/tvnhead.h"
#include "common/units.h"
#include "common/zrematrx.h"
#include "relinv/ginverse.h"
#include "relinv/relinv.h"
#include "relinv/relinv_internal.h"

namespace tvn {

using relinv::known;

namespace {

constexpr int sumped_unit = 9;

bool pedigree_code(const std::string& c) { return c == "NRM" || c == "SEX" || c == "HIN"; }

std::string code_of(int32_t k) { return rtrim(model.kovrnd(k)); }

void sumped(const std::string& line) {
  if (unit_isopen(sumped_unit)) unit(sumped_unit) << line << '\n';
}

// Closing lines of the summary file (none in an H-inverse run), and its close.
void close_sumped() {
  if (!unit_isopen(sumped_unit)) return;
  if (options.hinvonly) unit_close(sumped_unit);
  else write_tvnbottom(sumped_unit);
}

template <class A>
void alloc_report(A& a, int64_t n, const char* name) {
  try {
    a.clear();
    a.alloc(n);
  } catch (const std::bad_alloc&) {
    const int64_t d[1] = {n};
    tvn_noalloc(1, name, 12, 1, d);
  }
  const int64_t d[1] = {n};
  tvn_noalloc(0, name, 12, 1, d);
}

// The pattern of the elements animal f adds to the inverse of a structure:
// the builders' own generators with unit weights.
void pattern_terms(relinv::Terms& t, std::string_view code, int32_t f, int32_t p) {
  const pedigreelist_t& pl = pedigreelist;
  const int32_t s = pl.jdwec(f, p), d = pl.kdwec(f, p);
  if (options.siremodel) {
    if (!options.siremgd) {
      const bool linked = s >= 0 && d >= 0;
      relinv::sire_terms(t, f, linked ? s : 0, linked ? d : 0, 0, 1.0);
    } else {
      const int32_t g = pl.ldwec.allocated() ? pl.ldwec(f, p) : 0;
      relinv::sire_terms(t, f, known(s), known(d), known(g), 1.0);
    }
  } else if (code == "NRM" || code == "HIN") {
    relinv::henderson_terms(t, f, known(s), known(d), 1.0);
  } else if (code == "SEX") {
    const bool male = pl.jwsex.allocated() && pl.jwsex(f, p) == 1;
    relinv::xlink_terms(t, f, !male, known(s), known(d), 1.0);
  }
}

// The number of distinct elements of the inverse: the pattern of every
// animal's terms put under its rows (in parallel over the animals; the order
// within a row does not matter), then each row sorted and its repeats
// counted. An integer, the same for any thread count.
int64_t distinct_elements(std::string_view code, int32_t nanim, int32_t iped) {
  std::vector<int64_t> start;
  std::vector<int32_t> cols;
  try {
    start.assign(static_cast<size_t>(nanim) + 2, 0);
  } catch (const std::bad_alloc& e) {
    alloc_failure("NRM count", alloc_bytes(e));
  }
  // each animal's terms, handed to f(row, col)
  const auto each_animal = [&](auto&& f) {
#pragma omp parallel
    {
      relinv::Terms t;
#pragma omp for schedule(static, 4096)
      for (int32_t a = 1; a <= nanim; ++a) {
        t.clear();
        pattern_terms(t, code, a, iped);
        t.normalise();
        for (int k = 0; k < t.n; ++k)
          if (t.row[k] >= 1) f(t.row[k], t.col[k]);
      }
    }
  };
  each_animal([&](int32_t r, int32_t) {
#pragma omp atomic
    ++start[static_cast<size_t>(r) + 1];
  });
  for (int32_t r = 1; r <= nanim; ++r) start[static_cast<size_t>(r) + 1] += start[static_cast<size_t>(r)];
  std::vector<int64_t> next(start.begin(), start.end());
  try {
    cols.assign(static_cast<size_t>(start[static_cast<size_t>(nanim) + 1]), 0);
  } catch (const std::bad_alloc& e) {
    alloc_failure("NRM count", alloc_bytes(e));
  }
  each_animal([&](int32_t r, int32_t c) {
    int64_t slot;
#pragma omp atomic capture
    slot = next[static_cast<size_t>(r)]++;
    cols[static_cast<size_t>(slot)] = c;
  });
  int64_t count = 0;
#pragma omp parallel for schedule(static, 4096) reduction(+ : count)
  for (int32_t r = 1; r <= nanim; ++r) {
    const auto b = cols.begin() + start[static_cast<size_t>(r)], e = cols.begin() + start[static_cast<size_t>(r) + 1];
    std::sort(b, e);
    count += std::unique(b, e) - b;
  }
  return count;
}

}  // namespace

bool sexlinked_effect(int32_t k) {
  if (k < 1) return false;
  if (model.kovrnd.allocated() && k <= model.kovrnd.ubound() && code_of(k) == "SEX") return true;
  if (!model.nranno.allocated() || !numbers.nrand.allocated()) return false;
  const auto of_term = [](const Mat<int32_t>& m, int32_t j, int32_t t, int32_t k) {
    return m.allocated() && j <= m.ubound(1) && t <= m.ubound(2) && m(j, t) == k;
  };
  for (int32_t t = 1; t <= numbers.nq && t <= numbers.nrand.ubound(); ++t)
    for (int32_t j = 1; j <= numbers.nrand(t); ++j)
      if ((of_term(model.nranno, j, t, k) || of_term(model.nranno2, j, t, k)) &&
          rtrim(model.covrand(j, t)) == "SEX")
        return true;
  return false;
}

void nnrm_count(std::string_view code, int32_t nanim, int32_t iped, int32_t& capacity) {
  const int64_t cap_limit = std::min<int64_t>(parameters.maxzhz, numbers.ibig);
  const int64_t nnz = distinct_elements(code, nanim, iped);
  // the capacity of the build: 25 elements per animal, grown by 30 % at a
  // time until the elements fit, within the limit of the run
  int64_t cap = std::min<int64_t>(25 * static_cast<int64_t>(nanim), cap_limit);
  while (nnz > cap) {
    const int64_t grown = std::max<int64_t>(cap + 1, std::llround(static_cast<double>(cap) * 1.3));
    if (grown > cap_limit) {
      screen() << ff("Max. no. of elements in NRM exceeded !") << '\n'
               << ff("Reset parameter \"MAXZHZ\" & recompile ") << '\n';
      stoptavrin();
    }
    cap = grown;
  }
  capacity = static_cast<int32_t>(cap);
  nnrminverse.nnrm = static_cast<int32_t>(nnz);
  if (options.details)
    screen() << ff("NRM-Count: ", std::string(code), " nanim, nnz", nanim, nnrminverse.nnrm) << '\n';
}

namespace {

// May an existing file be reused for effect k (by its code)?
bool reuse_allowed(const std::string& code) {
  const bool psf = !options.pseudofix || options.solvitonly;
  if (code == "NRM") {
    if (pedigreelist.dose_ainv || !psf) return false;
    if (options.metafounder) {
      screen() << ff("Fitting meta-founder(s) - forcing re-build of NRM Inverse") << '\n';
      return false;
    }
    return true;
  }
  if (code == "SEX") return !pedigreelist.dosage && psf;
  return psf;
}

void summary_lines(int32_t k, int32_t iped, const std::string& code) {
  using namespace relinv;
  const std::string name = rtrim(model.krandom(k));
  sumped(lab_i("Random effect no.", k, "  \"" + name + "\"  " + code));
  const int32_t n = pedigreelist.nannew(iped);
  const int32_t nlev =
      levels.rn_nlev.allocated() && k <= levels.rn_nlev.ubound() ? levels.rn_nlev(k) : n;
  sumped(lab_i("No. of levels", nlev));
  const double det = geninverse.detginv(k);
  sumped(lab_g(det != 0 ? "Log determinant calculated" : "Log determinant NOT calculated", det));
  sumped(lab_i("No. of elements in NRM inverse", geninverse.nnginv(k)));
  if (geninverse.nrmcore(k)) {
    const double tri = static_cast<double>(n) * (static_cast<double>(n) + 1.0);
    sumped(lab_g("Stored in-core as \"sparse\": denseness",
                 tri > 0 ? 200.0 * geninverse.nnginv(k) / tri : 0.0, "%"));
  }
}

void write_inbreed(int32_t npeds, int32_t nanmax, uint64_t fingerprint);

}  // namespace

void gen_inverses() {
  linked_list.lnktxt = padto("NRMInv", 12);
  if (!unit_isopen(sumped_unit)) unit_open(sumped_unit, filenames.sumpedfile, true);
  const int32_t krand = numbers.krand;
  pedigreelist_t& pl = pedigreelist;
  nnrminverse_t& nr = nnrminverse;
  // what was scattered from the inverses before no longer holds
  ++nr.generation;

  int32_t npeds = 0, nanmax = 0;
  if (pl.iranno.allocated())
    for (int32_t k = 1; k <= std::min<int32_t>(krand, pl.iranno.ubound()); ++k)
      npeds = std::max(npeds, pl.iranno(k));
  for (int32_t p = 1; p <= npeds; ++p) nanmax = std::max(nanmax, pl.nannew(p));
  if (npeds > 9) {
    errl(1, ff("Relationship matrices:", npeds));
    errl(2, ff(" ... no more than 9 can be held (one digit in the file name)"));
    write_errlines(1, 2, true);
  }

  // 2. inbreeding table
  bool table = false;
  if ((options.pedigrees || npeds > 0) && !options.pedpreproc) {
    try {
      nr.inbreed.clear();
      nr.inbreed.alloc(std::max(nanmax, 0), std::max(npeds, 1));
    } catch (const std::bad_alloc&) {
      const int32_t d[2] = {nanmax, std::max(npeds, 1)};
      tvn_noalloc(1, "INBREED", 7, 2, d);
    }
    alloc_report(nr.inbrset, std::max(npeds, 1), "INBRSET");
    table = true;
  }
  // 3. per-effect vectors
  try {
    geninverse.detginv.clear();
    geninverse.detginv.alloc(krand);
    geninverse.nnginv.clear();
    geninverse.nnginv.alloc(krand);
    geninverse.gincore.clear();
    geninverse.gincore.alloc(krand);
    geninverse.nrmcore.clear();
    geninverse.nrmcore.alloc(krand);
    pl.nnmf.clear();
    pl.nnmf.alloc(krand);
  } catch (const std::bad_alloc& e) {
    alloc_failure("alloc giv", alloc_bytes(e));
  }

  // fingerprints, taken before sex-linked effects are relabelled
  std::vector<uint64_t> fp(krand + 1, 0);
  std::vector<std::string> codes(krand + 1);
  for (int32_t k = 1; k <= krand; ++k) {
    const std::string c = codes[k] = code_of(k);
    if (pedigree_code(c)) fp[k] = nrm_fingerprint(k);
  }
  const uint64_t inbr_fp = options.pedigrees ? inbreed_fingerprint() : 0;
  // kept for the readers of "inbreed.bin", which come after the relabelling
  nr.inbrfp = inbr_fp;
  nr.inbrcode.clear();
  nr.inbrcode.alloc(std::max(npeds, 1));
  if (pl.iranno.allocated())
    for (int32_t k = std::min<int32_t>(krand, pl.iranno.ubound()); k >= 1; --k)
      if (pl.iranno(k) >= 1 && pl.iranno(k) <= npeds) nr.inbrcode(pl.iranno(k)) = codes[k];

  // 4. counting pass
  linked_list.lnktxt = padto("NRMInv Count", 12);
  linked_list.lnkint = 1000000;
  zrematrx.ginused = false;
  for (int32_t k = 1; k <= krand; ++k) {
    const std::string c = code_of(k);
    if (c == "GIN") zrematrx.ginused = true;
    if (!pedigree_code(c)) continue;
    const int32_t iped = pl.iranno(k);
    int32_t capacity = 0;
    nnrm_count(c, pl.nannew(iped), iped, capacity);
    geninverse.nnginv(k) = nr.nnrm;
  }

  // 5. in-core copies
  if (options.nrm_incore && (nanmax > 0 || options.hinvonly)) {
    for (int32_t k = 1; k <= krand; ++k) geninverse.nrmcore(k) = true;
    alloc_nrmcore(npeds, nanmax);
  }

  // a damaged "inbreed.bin" is built again before anything depends on it:
  // with the inverses, which compute the coefficients it holds (an inverse
  // taken from its file leaves them to be read from it)
  bool rebuild = false;
  if (table && options.pedigrees) {
    const std::string inbr = rtrim(filenames.inbrdfile);
    std::error_code ec;
    uint64_t stamp = 0;
    std::string why;
    if (std::filesystem::is_regular_file(inbr, ec) && !inbreed_file_whole(inbr, stamp, why)) {
      errl(1, ff("File with inbreeding coefficients \"", inbr, "\" is damaged: it is built again"));
      errl(2, ff("... ", why));
      errl(3, ff("... with the relationship inverses, which are not taken from files of an earlier run"));
      write_errlines(1, 3, false);
      rebuild = true;
    }
  }

  // 6. building pass
  linked_list.lnktxt = padto("NRMInv Build", 12);
  linked_list.lnkint = 1000000;
  std::vector<int32_t> settled_by(npeds + 1, 0);  // effect that set up each matrix in this run
  for (int32_t k = 1; k <= krand; ++k) {
    const std::string c = code_of(k);
    if (!pedigree_code(c)) continue;
    const int32_t iped = pl.iranno(k), n = pl.nannew(iped);
    const int32_t j = settled_by[iped];
    if (j > 0 && fp[j] != fp[k]) {
      // one file per relationship matrix: an effect that would need another
      // inverse of the same matrix takes the one set up for the first effect,
      // which is never overwritten; a sex-linked and an autosomal structure
      // cannot share one
      if ((codes[j] == "SEX") != (c == "SEX")) {
        errl(1, ff("Random effects", j, k, " share relationship matrix", iped));
        errl(2, ff(" ... but one is sex-linked and the other is not: they need different inverses"));
        write_errlines(1, 2, true);
      }
      screen() << ff("NRM inverse for RE", k, " uses relationship matrix", iped,
                     " as set up for RE", j)
               << '\n';
      geninverse.detginv(k) = geninverse.detginv(j);
    } else {
      bool found = false;
      if (!rebuild && reuse_allowed(c) && std::filesystem::exists(nrm_filename(iped))) {
        bool match = false;
        check_nrmhead(match, iped, k);
        if (match) {
          errl(1, ff("NRM inverse found for RE", k, iped));
          write_errlines(1, 1, false);
          if (geninverse.nrmcore(k)) read_nrmcore(k, iped, n);
          found = true;
        }
      }
      if (!found) {
        const bool already = table && nr.inbrset(iped) && j > 0;
        if (options.siremodel) {
          relinv::phantom_groups_of(k, iped, n);  // refused with a sire model
          nrm_invsire(k, 2);
        }
        else nrm_inverse(k, 2);
        if (already) nr.detl = geninverse.detginv(j);  // nothing was built for k
      }
      geninverse.detginv(k) = nr.detl;
    }
    if (settled_by[iped] == 0) settled_by[iped] = k;
    summary_lines(k, iped, c);
    if (c == "SEX") model.kovrnd(k) = "NRM";
  }

  // 7. metafounder lines (a run with metafounders on an "NRM" effect ends
  // here); 8. add-on block of "HIN" effects; 9. general inverses and
  // Gaussian kernels
  metafounder_summary();
  get_h22add();
  gen_ginverses();

  // 10.
  if (options.details) screen() << ff("END gen_inverses") << '\n';
  close_sumped();

  // 11. inbreeding coefficients of all pedigrees, when all were computed here
  if (options.pedigrees) {
    bool all = table;
    for (int32_t p = 1; p <= npeds && all; ++p) all = nr.inbrset(p);
    if (!all) return;
    write_inbreed(npeds, nanmax, inbr_fp);
    // the sex codes stay while a sex-linked effect is fitted: the average
    // information of a reduced-rank fit multiplies by its relationships
    bool sexlinked = false;
    for (int32_t k = 1; k <= numbers.krand && !sexlinked; ++k) sexlinked = sexlinked_effect(k);
    if (pl.sexpredef && !sexlinked) pl.jwsex.clear();
    if (pl.inbrpredef) pl.jwinbr.clear();
  }
}

}  // namespace tvn

namespace tvn {
namespace {

// "inbreed.bin": dimensions and animals per pedigree (and the fingerprint of
// the pedigrees and the source of their coefficients), the pedigree file's
// name, the coefficients, the dimensions and contents of the identities.
void write_inbreed(int32_t npeds, int32_t nanmax, uint64_t fingerprint) {
  const pedigreelist_t& pl = pedigreelist;
  const nnrminverse_t& nr = nnrminverse;
  std::vector<int32_t> nannew;
  for (int32_t p = 1; p <= npeds; ++p) nannew.push_back(pl.nannew(p));
  RecWriter w(filenames.inbrdfile, RecWriter::Mode::whole);
  // the checksum of the later records follows the fingerprint, written in place at the end
  w.put(npeds, nanmax, nannew, static_cast<int64_t>(fingerprint), int64_t{0});
  w.start_digest();
  w.put(Chars{filenames.pedfile, 30});
  w.put(std::span<const double>(nr.inbreed.data(), static_cast<size_t>(nr.inbreed.size())));
  const int32_t d1 = static_cast<int32_t>(pl.idwec.extent(1));
  const int32_t d2 = static_cast<int32_t>(pl.idwec.extent(2));
  w.put(d1, d2);
  w.put(std::span<const int32_t>(pl.idwec.data(), static_cast<size_t>(pl.idwec.size())));
  const uint64_t sum = w.digest();
  w.patch(inbreed_checksum_offset(npeds), &sum, sizeof sum);
  w.close();
}

}  // namespace
}  // namespace tvn
