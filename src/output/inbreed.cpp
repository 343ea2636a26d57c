// Inbreeding coefficients for the solution files: those computed with the
// relationship inverses of this run, else the ones saved in "inbreed.bin"
// when that file was written for the same pedigrees, else computed afresh
// from the pedigree in memory (never shown as zeros they are not).
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "common/errorlines.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/recfile.h"
#include "common/units.h"
#include "output/randsoln.h"
#include "relinv/relinv.h"

namespace tvn {

namespace {

std::string dq(std::string_view s) { return "\"" + std::string(s) + "\""; }

int32_t pedigree_count() {
  const auto& ir = pedigreelist.iranno;
  int32_t np = 0;
  if (ir.allocated())
    for (int32_t k = 1; k <= std::min<int32_t>(numbers.krand, ir.ubound()); ++k)
      np = std::max(np, ir(k));
  return np;
}

// Reads the inbreeding file `name` when it fits this run: na animals by np
// pedigrees, and the fingerprint fp of the pedigrees and the source of their
// coefficients. Layout: record 1 the number of pedigrees, the largest number
// of animals, the animals of each pedigree, the fingerprint and the checksum
// of the records after it; record 2 the pedigree file's name (30
// characters); record 3 the coefficients (na x np, animal fastest); records
// after them are not read here. On a fit the coefficients go to values;
// otherwise why receives the message lines. A damaged file (or one without
// its checksum) is never taken: its damage is thrown (RecDamage).
bool read_inbreed_file(const std::string& name, int32_t na, int32_t np, uint64_t fp,
                       std::vector<double>& values, std::vector<std::string>& why) {
  RecReader r(name);
  r.set_tolerant(true);
  if (!r.next()) {
    why = {"Read error for  " + dq(name)};
    return false;
  }
  int32_t fnp = -1, fna = -1;
  bool has_fp = false;
  uint64_t ffp = 0;
  if (r.left() >= 8) {
    fnp = r.get<int32_t>();
    fna = r.get<int32_t>();
    if (fnp >= 0 && r.left() >= 4 * static_cast<size_t>(fnp) + 8) {
      r.skip_bytes(4 * static_cast<size_t>(fnp));  // the run keeps its own counts
      ffp = static_cast<uint64_t>(r.get<int64_t>());
      has_fp = true;
    }
  }
  const bool named = r.next() && r.left() >= 30;
  const std::string pedname = named ? r.get_chars(30) : std::string();
  const bool same_source = has_fp && ffp == fp;

  // another pedigree file: rejected unless its contents are those of this run
  if (named && pedname.substr(0, 3) != "   " && rtrim(pedname) != rtrim(filenames.pedfile) &&
      !same_source) {
    why = {"Mismatch: pedigree file/ inbreed file ?",
           "          pedigree file .par  : " + dq(rtrim(filenames.pedfile)),
           "          ped.file for inbreed: " + dq(rtrim(pedname))};
    return false;
  }
  if (fna != na || fnp != np) {
    why = {"Mismatch: dimension for " + dq("inbreed") + "?",
           "  .       dimension 1: " + ff_item(fna) + ff_item(na),
           "  .       dimension 2: " + ff_item(fnp) + ff_item(np)};
    return false;
  }
  if (!named) {
    why = {"Read error for  " + dq(name)};
    return false;
  }
  if (!has_fp) {
    why = {"Mismatch: " + dq(name) + " carries no fingerprint of its pedigrees"};
    return false;
  }
  if (!same_source) {
    why = {"Mismatch: " + dq(name) + " was written for other pedigrees",
           "          (animals, parents or the source of the coefficients differ)"};
    return false;
  }
  uint64_t stamp = 0;
  std::string damage;
  if (!inbreed_file_whole(name, stamp, damage)) throw RecDamage(damage);
  const size_t count = static_cast<size_t>(na) * static_cast<size_t>(np);
  if (!r.next() || r.left() != count * sizeof(double)) {
    why = {"Read error for  " + dq(name) + " - array INBREED"};
    return false;
  }
  values = r.get_vec<double>(count);
  return true;
}

// Coefficients of pedigree p from the pedigree in memory, as the
// relationship-inverse set-up computes them for its structure, phantom
// genetic groups as unknown parents (the Mendelian-sampling variances of the
// relationship inverses stay as they are).
void inbreed_afresh(int32_t p) {
  nnrminverse_t& nr = nnrminverse;
  const pedigreelist_t& pl = pedigreelist;
  std::string code;
  if (nr.inbrcode.allocated() && p <= nr.inbrcode.ubound()) code = rtrim(nr.inbrcode(p));
  for (int32_t k = 1; code.empty() && k <= numbers.krand; ++k)
    if (pl.iranno(k) == p) code = rtrim(model.kovrnd(k));
  const int32_t n = pl.nannew(p);
  Vec<double> kept = std::move(nr.nrmdiag);
  nr.nrmdiag = Vec<double>();
  alloc_or_stop("all hinbrd", [&] { nr.nrmdiag.alloc(std::max(n, 1)); });
  for (int32_t i = 1; i <= nr.inbreed.ubound(1); ++i) nr.inbreed(i, p) = 0.0;
  bool done = false;
  if (code == "SEX") {
    inbreed_xxlink(p, n);
  } else if (code == "NRM" && pl.inbrpredef && pl.jwinbr.allocated()) {
    for (int32_t i = 1; i <= n; ++i) nr.inbreed(i, p) = pl.jwinbr(i, p);
  } else if (options.metafounder) {
    inbreed_legarra(p, n, done);
  } else {
    // the same coefficients as Tier's and Quaas's algorithms
    inbreeding_as_inverse(p, n, [&] { inbreed_meuwissen(p, n, done); });
  }
  nr.nrmdiag = std::move(kept);
  nr.inbrset(p) = true;
}

}  // namespace

void get_inbreed() {
  nnrminverse_t& nr = nnrminverse;
  const int32_t np = pedigree_count();
  if (np < 1 || options.siremodel) return;
  int32_t nanmax = 0;
  for (int32_t p = 1; p <= np; ++p) nanmax = std::max(nanmax, pedigreelist.nannew(p));
  if (!nr.inbreed.allocated())
    alloc_or_stop("all hinbrd", [&] {
      nr.inbreed.alloc(nanmax, np);
      nr.inbreed.fill(0.0);
    });
  if (!nr.inbrset.allocated() || nr.inbrset.ubound() < np) {
    Vec<logical> was = std::move(nr.inbrset);
    nr.inbrset = Vec<logical>();
    nr.inbrset.alloc(np);
    for (int32_t p = 1; p <= std::min<int32_t>(np, was.allocated() ? was.ubound() : 0); ++p)
      nr.inbrset(p) = was(p);
  }
  auto missing = [&] {
    std::vector<int32_t> m;
    for (int32_t p = 1; p <= np; ++p)
      if (!nr.inbrset(p)) m.push_back(p);
    return m;
  };

  if (missing().empty()) {
    if (options.details) {
      screen() << ff("get inbreed: already there - the first 20 elemnts are:") << '\n';
      std::string l = " ";
      const int64_t k = std::min<int64_t>(20, nr.inbreed.size());
      for (int64_t i = 0; i < k; ++i) l += ff_item(nr.inbreed.data()[i]);
      screen() << l << '\n';
    }
    return;
  }

  const std::string name = rtrim(filenames.inbrdfile);
  std::error_code ec;
  if (!std::filesystem::exists(name, ec)) {
    screen() << " Cannot find file with inbreeding coefficients" << '\n'
             << " ... they are computed afresh from the pedigree" << '\n';
    for (int32_t p : missing()) inbreed_afresh(p);
    return;
  }
  const uint64_t fp = nr.inbrfp != 0 ? nr.inbrfp : inbreed_fingerprint();
  std::vector<double> values;
  std::vector<std::string> why;
  const int32_t na = static_cast<int32_t>(nr.inbreed.extent(1));
  const int32_t nb = static_cast<int32_t>(nr.inbreed.extent(2));
  bool fits = false;
  try {
    fits = read_inbreed_file(name, na, nb, fp, values, why);
  } catch (const RecDamage& d) {
    why = {"File " + dq(name) + " is damaged", "          (" + std::string(d.what()) + ")"};
  }
  if (fits) {
    // pedigrees whose coefficients this run computed keep them
    for (int32_t p : missing()) {
      if (na > 0)
        std::copy_n(values.begin() + static_cast<int64_t>(p - 1) * na, na, &nr.inbreed(1, p));
      nr.inbrset(p) = true;
    }
    return;
  }
  why.push_back(" ... inbreeding coefficients are computed afresh from the pedigree");
  const int last = static_cast<int>(std::min<size_t>(why.size(), errorlines_t::nlines));
  for (int i = 1; i <= last; ++i) errl(i, why[i - 1]);
  write_errlines(1, last, false);
  for (int32_t p : missing()) inbreed_afresh(p);
}

}  // namespace tvn
