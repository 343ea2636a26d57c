// Checks of a general inverse: every element, the order, repeats of an
// element, the summary with its warnings, and the file that serves it.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "common/filenames.h"
#include "common/geninverse.h"
#include "common/hhinverse.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/recfile.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "relinv/ginverse.h"
#include "relinv/ginverse_internal.h"

namespace tvn {

namespace gin {

// Both callers pass the column before the row. A filled `other` means the clash lies between the
// file and its dense block, so one more line is printed and the closing line moves from 3 to 4.
// The throw at the end means control cannot return to the caller.
void repeated_element(const std::string& file, int32_t col, int32_t row, const std::string& other) {
  errl(1, ff("Generalized Inverse: element given more than once - column, row =", col, row));
  errl(2, ff("    file ", dq(file)));
  if (!other.empty()) errl(3, ff("    and its dense block ", dq(other)));
  errl(other.empty() ? 3 : 4, ff("*** Each element of the lower triangle may be given once only"));
  write_errlines(1, other.empty() ? 3 : 4, true);
  throw tavrin_exit{1};
}

// Sorts the keys in place, chunk by chunk in parallel, then merges the chunks through a heap until
// two successive keys agree. With chunk 2, the keys 7, 3, 5, 3 become (3, 7) and (3, 5); the merge
// yields 3 and 3 again, and returns 3. The result is the smallest repeated key, whatever the
// thread count.
std::optional<uint64_t> first_repeat(std::vector<uint64_t>& keys, size_t chunk) {
  const size_t n = keys.size();
  chunk = std::max<size_t>(chunk, 1);
  // Rounded up, so 5 keys in chunks of 2 make 3 chunks, the last one short; no keys make no chunks
  // and hence no repeat.
  const size_t nc = (n + chunk - 1) / chunk;
#pragma omp parallel for schedule(dynamic, 1)
  for (size_t c = 0; c < nc; ++c)
    std::sort(keys.begin() + static_cast<std::ptrdiff_t>(c * chunk),
              keys.begin() + static_cast<std::ptrdiff_t>(std::min(n, (c + 1) * chunk)));
  using head = std::pair<uint64_t, size_t>;  // a chunk's next key, the chunk
  // std::greater puts the smallest key on top. A chunk has at most one entry here at a time, so
  // the heap stays as small as the number of chunks.
  std::priority_queue<head, std::vector<head>, std::greater<head>> q;
  std::vector<size_t> at(nc);
  for (size_t c = 0; c < nc; ++c) {
    at[c] = c * chunk;
    q.push({keys[at[c]], c});
  }
  // Needed beside prev because 0 is a possible key and must not match the starting value.
  bool any = false;
  uint64_t prev = 0;
  while (!q.empty()) {
    const auto [k, c] = q.top();
    q.pop();
    if (any && k == prev) return k;
    any = true;
    prev = k;
    if (++at[c] < std::min(n, (c + 1) * chunk)) q.push({keys[at[c]], c});
  }
  return std::nullopt;
}

}  // namespace gin

namespace {

using namespace gin;

// Working values of one check.
struct Check {
  // A reference to the caller's open files, so a Check must not outlive them.
  GinFiles& f;
  int32_t ieff = 0;
  int32_t nmax = 0;
  // 64-bit, because the total is compared with numbers.ibig before it is narrowed for
  // geninverse.nnginv.
  int64_t nrec = 0, ndiag = 0, nzero = 0, nsmall = 0;
  std::string file{};  // the general-inverse file (summary)
  // Differs from `file` while the dense block is read, so that messages of rowcol name the file at
  // fault.
  std::string cur{};  // the file whose elements are being read (messages)
  // order of the elements met so far: rows ascending, columns ascending
  // within a row; when broken the file is read again to look for repeats
  bool in_order = true;
  // Zero lies below every valid position, so the first element cannot break the order.
  int32_t prow = 0, pcol = 0;
  std::vector<bool> diagonal{};  // the levels whose diagonal element was met
};

bool exists(const std::string& f) { return std::filesystem::exists(f); }

// Checks one element and adds it to the counts, for the file and the dense block alike. `first` is
// the column and `second` the row, and the lower triangle requires column <= row.
void rowcol(Check& c, int32_t first, int32_t second, double value) {
  if (first > second) {
    errl(1, ff("Column no. > row no.", first, second));
    errl(2, ff("*** Gen. inverse should be given as lower ", "triangle ROW-wise !"));
    errl(3, ff("    file ", dq(c.cur)));
    write_errlines(1, 3, true);
  }
  if (second < 1) {
    errl(1, ff("Generalized Inverse: Invalid row no.", second));
    errl(2, ff("    file ", dq(c.cur)));
    write_errlines(1, 2, true);
  }
  if (first < 1) {
    errl(1, ff("Generalized Inverse: Invalid column no.", first));
    errl(2, ff("    file ", dq(c.cur)));
    write_errlines(1, 2, true);
  }
  // Must come before the sign test: a NaN compares false with 0 and would pass there.
  if (!std::isfinite(value)) {
    errl(1, ff("Generalized Inverse: element is not a finite number", first, second));
    errl(2, ff("    file ", dq(c.cur)));
    write_errlines(1, 2, true);
  }
  // Kernels are exempt from this test; with options.daredevil the message is only a warning and
  // the element is still counted.
  if (!geninverse.ggkernel && first == second && value <= 0) {
    errl(1, ff(effect_name(c.ieff), " GIN - Non-positive diagonal element?", second, value));
    write_errlines(1, 1, !options.daredevil);
  }
  ++c.nrec;
  if (value == 0) ++c.nzero;
  else if (std::fabs(value) < 1e-12) ++c.nsmall;
  if (first == second) {
    ++c.ndiag;
    // The order of the matrix is not known until all is read, so the flags grow as needed: level 5
    // asks for 6 flags, index 0 staying unused.
    if (c.diagonal.size() <= static_cast<size_t>(first)) c.diagonal.resize(static_cast<size_t>(first) + 1, false);
    c.diagonal[static_cast<size_t>(first)] = true;
  }
  c.nmax = std::max({c.nmax, first, second});
  if (options.verbose && c.nrec % geninverse.nginprn == 0)
    screen() << ff("Check ", dq(c.cur)) << fmt_i(c.nrec, 12) << '\n';
}

// Second pass over a file whose elements are not in row order: sorts the
// positions and stops at the first repeat.
void find_repeats(Check& c) {
  std::vector<uint64_t> keys;
  try {
    // beyond geninverse.repchk_max elements the check is left to the in-core
    // loading, which finds repeats without extra storage
    if (c.nrec > geninverse.repchk_max) throw std::bad_alloc();
    // nrec also counts the dense block read before, so this is room enough for the elements of the
    // file alone, and the loop below need not reallocate outside the try.
    keys.reserve(static_cast<size_t>(c.nrec));
  } catch (const std::bad_alloc&) {
    // Reached both when memory runs out and when the limit above throws the same exception; the
    // check then goes on without a search for repeats.
    errl(1, ff("Warning: elements of ", dq(c.file), " are not in row order and"));
    errl(2, ff(" ... too many to check them for repeats here: elements given twice are summed"));
    errl(3, ff(" ... unless the matrix is held in core"));
    write_errlines(1, 3, false);
    return;
  }
  double detl = 0;
  open_gin45(c.f, c.ieff, detl, "READ ");
  int32_t i, j;
  double v;
  // The row goes into the upper 32 bits and the column into the lower, so column 2 of row 3 gives
  // 3 * 2^32 + 2 and two keys agree only for the same position. The cast to uint32_t keeps a
  // negative index from spilling into the other half.
  while (gin45_next(c.f, i, j, v))
    keys.push_back((static_cast<uint64_t>(static_cast<uint32_t>(j)) << 32) |
                   static_cast<uint32_t>(i));
  close_gin45(c.f);
  // chunks of at least 2^20 keys, at most 64 of them
  if (const std::optional<uint64_t> d = first_repeat(keys, std::max<size_t>(size_t{1} << 20, (keys.size() + 63) / 64)))
    repeated_element(c.file, static_cast<int32_t>(*d & 0xffffffffu), static_cast<int32_t>(*d >> 32));
}

// Reads the file once, then the dense block if there is one, passing the elements through rowcol;
// a file out of order is then read a second time for repeats. The final count goes to
// geninverse.nnginv.
void elements(Check& c) {
  geninverse_t& g = geninverse;
  // levels of the dense block: distinct, and no element of the file among them
  std::vector<char> inblock;
  const bool block = g.bin4522;
  const std::string bfile = filenames.fname22;
  if (block) {
    // A sorted copy, since jeq22 itself must keep its order: it maps the block's rows to levels
    // further down.
    std::vector<int32_t> lv(g.jeq22.begin(), g.jeq22.end());
    std::sort(lv.begin(), lv.end());
    for (size_t k = 0; k < lv.size(); ++k) {
      if (lv[k] < 1) {
        errl(1, ff("Generalized Inverse: Invalid row no.", lv[k]));
        errl(2, ff("    in the level numbers of ", dq(bfile)));
        write_errlines(1, 2, true);
      }
      if (k > 0 && lv[k] == lv[k - 1]) {
        errl(1, ff("Level number given twice in the dense block =", lv[k]));
        errl(2, ff("    file ", dq(bfile)));
        write_errlines(1, 2, true);
      }
    }
    // One flag per level up to the largest: levels 4, 7 and 9 give 10 flags.
    inblock.assign(lv.empty() ? 1 : static_cast<size_t>(lv.back()) + 1, 0);
    for (int32_t l : lv) inblock[l] = 1;
  }
  // The file may hold levels beyond the largest of the block, hence the test against the size.
  auto in_block = [&](int32_t l) {
    return l >= 0 && static_cast<size_t>(l) < inblock.size() && inblock[l];
  };

  int32_t first, second;
  double value;
  while (gin45_next(c.f, first, second, value)) {
    rowcol(c, first, second, value);
    // Positions must rise strictly, so an element equal to the one before also counts as out of
    // order. A file that passes therefore cannot hold a repeat and needs no second pass.
    if (second < c.prow || (second == c.prow && first <= c.pcol)) c.in_order = false;
    c.prow = second;
    c.pcol = first;
    // Only an element with both levels in the block clashes with it; one that links a block level
    // to an outside level is allowed.
    if (block && in_block(first) && in_block(second))
      repeated_element(c.file, first, second, bfile);
  }
  close_gin45(c.f);

  if (block) {
    const int32_t n = g.nanim222;
    const std::string how = g.how_bin4522;
    std::vector<double> row;
    c.cur = bfile;
    if (how == "UPPER" || how == "LOWER") {
      try {
        row.resize(std::max(n, 1));
      } catch (const std::bad_alloc& e) {
        alloc_failure("alloc tvec2", alloc_bytes(e));
      }
      // An UPPER row p holds columns p to n, so with n = 3 row 2 has 2 elements and starts with
      // its diagonal; a LOWER row p holds columns 1 to p. Either way the lower position is passed
      // as the column, so the levels in jeq22 must ascend or rowcol reports column > row.
      for (int32_t p = 1; p <= n; ++p) {
        if (how == "UPPER") {
          gin46_row(c.f, row, n - p + 1);
          for (int32_t q = p; q <= n; ++q) rowcol(c, g.jeq22(p), g.jeq22(q), row[q - p]);
        } else {
          gin46_row(c.f, row, p);
          for (int32_t q = 1; q <= p; ++q) rowcol(c, g.jeq22(q), g.jeq22(p), row[q - 1]);
        }
      }
    }
    g.jeq22.clear();
    close_gin46(c.f);
  }
  if (!c.in_order) {
    find_repeats(c);
    // Releases these once more, because find_repeats has opened the file anew.
    g.jeq22.clear();
    close_gin46(c.f);
  }
  const int32_t k = c.ieff;
  // A kernel file may leave out its diagonal, which is then counted here: 3 levels with 3
  // off-diagonal elements count as 6.
  if (g.ggkernel && g.gkernel(k) && c.ndiag == 0) c.nrec += c.nmax;
  // Tested before the cast below, which would otherwise cut off a larger count.
  if (c.nrec > numbers.ibig) {
    errl(1, ff("General inverse ", dq(c.file), ": too many elements =", c.nrec));
    write_errlines(1, 1, true);
  }
  g.nnginv(k) = static_cast<int32_t>(c.nrec);
}

// Reports on the counts gathered by elements, which must have run first, and returns the denseness
// in percent.
double summary(Check& c) {
  const int32_t k = c.ieff;
  const geninverse_t& g = geninverse;
  std::ostream& o = screen();
  o << f3("File", dq(c.file)) << '\n';
  o << f2("No. of records", c.nrec) << '\n';
  // Also guards the divisions by nrec and nmax below.
  if (c.nrec == 0 || c.nmax == 0) {
    errl(1, ff("General inverse file ", dq(c.file), " holds no elements"));
    write_errlines(1, 1, true);
  }
  const double nm = c.nmax;
  // Elements found as a share of the n(n+1)/2 of a full lower triangle: 5 elements at order 4 give
  // 1000 / 20 = 50 %.
  const double dense = 200.0 * static_cast<double>(c.nrec) / (nm * (nm + 1.0));
  o << f1a("Denseness of matrix", dense, "%") << '\n';
  if (dense > 80) geninverse.is_dense = true;
  if (c.nmax >= 126 && dense > 75 && !options.dense_mme && !g.gincore(k)) {
    errl(1, ff("Warning: GIN matrix >75% full - sparse mode "));
    errl(2, ff(" may take a long time to set up the MME"));
    errl(3, ff(" use \"--dense\" instead or store in core ?"));
    write_errlines(1, 3, false);
    programmed_pause();
  }
  o << f2("No. of diagonal elements found", c.ndiag) << '\n';
  o << f2("No. of zero elements found    ", c.nzero) << '\n';
  if (100.0 * static_cast<double>(c.nzero) / static_cast<double>(c.nrec) > 25) {
    errl(1, ff("Warning: Proportion of zero elements exceeds 25% "));
    errl(2, ff("TAVRIN will *not* disregard these automatically "));
    errl(3, ff("Delete zero elements for efficient computation?"));
    write_errlines(1, 3, false);
    programmed_pause();
  }
  o << f2c("No. of elements close to zero", c.nsmall,
           100.0 * static_cast<double>(c.nsmall) / static_cast<double>(c.nrec), "%")
    << '\n';
  // detginv holds the header's value with its sign turned, so turning it again shows the value as
  // given.
  o << f1("Log determinant given", -g.detginv(k)) << '\n';
  // an inverse has a positive diagonal element for every level: one that
  // is missing is a zero one, and stops as a zero one given does
  if (!(g.ggkernel && g.gkernel(k))) {
    int32_t missing = 0, first = 0;
    // Runs downwards so that `first` ends at the lowest missing level: with order 5 and diagonals
    // for 1, 3 and 4, missing is 2 and first is 2. The flags may be shorter than nmax when the
    // last levels have no diagonal, hence the size test.
    for (int32_t l = c.nmax; l >= 1; --l)
      if (static_cast<size_t>(l) >= c.diagonal.size() || !c.diagonal[static_cast<size_t>(l)]) {
        ++missing;
        first = l;
      }
    if (missing > 0) {
      errl(1, ff(effect_name(k), " GIN - no diagonal element for level", first, " in file ", dq(c.file)));
      errl(2, ff("... No. of diagonal elements & no. of levels differ", static_cast<int32_t>(c.ndiag), c.nmax));
      errl(3, ff("... levels without a diagonal element =", missing, "; an inverse needs a positive one for each"));
      write_errlines(1, 3, !options.daredevil);
      programmed_pause();
    }
  }
  return dense;
}

// Whether "FullGRMInv.BIN" may serve effect k: no other file of the effect
// newer than it, and the animals by row, where the file carries their
// fingerprint, those of the effect's codes file; otherwise false with the
// reason.
bool full_grm_current(int32_t k, std::string& why) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto made = fs::last_write_time(full_grm, ec);
  if (ec) {
    why = "its time of writing cannot be read";
    return false;
  }
  // Names that are empty or not on disk are skipped, and an equal time still counts as current.
  for (const std::string& other : {gin_name(k, ".gin"), gin_name(k, ".BIN"), rtrim(filenames.hinvfile1)}) {
    if (other.empty() || !exists(other)) continue;
    const auto t = fs::last_write_time(other, ec);
    if (!ec && t > made) {
      why = "it is older than " + dq(other) + " of this effect";
      return false;
    }
  }
  uint64_t stamp = 0;
  try {
    RecReader r(full_grm);
    r.set_tolerant(true);
    if (r.next()) r.take_digest_trailer();
    // 28 bytes are a double, a 32-bit integer, a double and the 64-bit fingerprint; the three
    // reads that follow only step over the first 20.
    if (r.record_number() != 1 || r.left() < 28) return true;  // written without the fingerprint
    r.get<double>();
    r.get<int32_t>();
    r.get<double>();
    stamp = static_cast<uint64_t>(r.get<int64_t>());
  } catch (const RecDamage&) {
    return true;  // the reading proper reports the damage
  }
  const std::string codes = effect_name(k) + ".codes";
  require_regular_input(codes, "Codes file");
  std::ifstream in(codes);
  if (!in) {
    why = "the codes file " + dq(codes) + " of the animals it was built for is missing";
    return false;
  }
  std::vector<int32_t> ids;
  // The second number of a line is the animal, kept in line order; lines without two integers are
  // skipped.
  for (std::string line; std::getline(in, line);) {
    int64_t run = 0, id = 0;
    if (std::sscanf(line.c_str(), "%ld %ld", &run, &id) == 2) ids.push_back(static_cast<int32_t>(id));
  }
  if (codes_fingerprint(ids.data(), static_cast<int64_t>(ids.size())) != stamp) {
    why = "it was built for other animals than those of " + dq(codes);
    return false;
  }
  return true;
}

// Which file serves effect k, and its report when several could.
std::string choose_file(int32_t k, bool grm) {
  // The order of the candidates is their priority, the first one being used. With options.s2step
  // the ".gin" file is not considered and hinvfile1 comes last, after ".BIN".
  std::vector<std::string> cand;
  if (grm) cand.push_back(full_grm);
  if (!options.s2step && exists(gin_name(k, ".gin"))) cand.push_back(gin_name(k, ".gin"));
  if (exists(gin_name(k, ".BIN"))) cand.push_back(gin_name(k, ".BIN"));
  if (options.s2step && exists(rtrim(filenames.hinvfile1)))
    cand.push_back(rtrim(filenames.hinvfile1));
  if (cand.size() >= 2) {
    int l = 1;
    errl(l++, ff("General inverse for random effect", k, "  ", dq(effect_name(k))));
    errl(l++, ff("    file used    : ", dq(cand[0])));
    for (size_t i = 1; i < cand.size(); ++i) errl(l++, ff("    file ignored : ", dq(cand[i])));
    write_errlines(1, l - 1, false);
  }
  return cand.empty() ? std::string() : cand[0];
}

}  // namespace

// Takes one of two routes: for "FullGRMInv.BIN" only record 1 is read and the counts follow from
// the order, otherwise every element is read and checked. Both set detginv and nnginv of the
// effect and hand back the order and denseness.
void check_ginverse(GinFiles& f, int32_t ieff, int32_t& nmax, double& dense) {
  geninverse_t& g = geninverse;
  Check c{f};
  c.ieff = ieff;
  g.is_dense = false;
  if (!g.gkernel.allocated()) {
    g.gkernel.alloc(numbers.krand);
    g.gkband.alloc(numbers.krand);
  }

  // "FullGRMInv.BIN" serves one general inverse: the genomic effect when it
  // is named, else the first "GIN" effect checked
  const bool grm_here = exists(full_grm);
  bool grm = false;
  if (grm_here) {
    require_regular_input(full_grm, "General inverse file");
    const std::string gname = rtrim(singlestep.rr_genomic);
    const bool named = gname != "X" && !gname.empty();
    // Once an effect has taken the file, grm_effect keeps it for that effect: if 2 and 5 are
    // checked in turn with no effect named, 2 takes it and 5 does not.
    grm = g.grm_effect == ieff || (g.grm_effect == 0 && (!named || gname == effect_name(ieff)));
    std::string why;
    if (grm && !full_grm_current(ieff, why)) {
      // a file derived from others serves only the inputs it was built from
      grm = false;
      errl(1, ff("\"", full_grm, "\" not used for random effect", ieff, "  ", dq(effect_name(ieff))));
      errl(2, ff(" ... ", why));
      errl(3, ff(" ... run \"--hinv\" again to build it afresh, or remove it"));
      write_errlines(1, 3, false);
    }
  }
  c.file = choose_file(ieff, grm);

  if (grm) {
    // Set only after the file was found current, so an effect refused above leaves it free for a
    // later one.
    g.grm_effect = ieff;
    RecReader& r = f.grm145;
    if (r.is_open()) r.close();
    r.open(full_grm);
    const bool head = r.next();
    if (head) r.take_digest_trailer();
    // 20 bytes are the log determinant, the order and epsilon (8 + 4 + 8).
    if (!head || r.left() < 20) {
      errl(1, ff("***** ERROR : Reading file ", dq(full_grm)));
      errl(2, ff("      record 1 (log determinant, order, epsilon) is missing or too short"));
      write_errlines(1, 2, true);
    }
    g.detginv(ieff) = r.get<double>();  // log determinant of G + epsilon I itself
    c.nmax = r.get<int32_t>();
    hhinverse.hepsil = r.get<double>();
    if (!std::isfinite(g.detginv(ieff)) || !std::isfinite(hhinverse.hepsil)) {
      errl(1, ff("***** ERROR : Reading file ", dq(full_grm)));
      errl(2, ff("      record 1: the log determinant ", real_text(g.detginv(ieff)), " or epsilon ",
                 real_text(hhinverse.hepsil), " is not a finite number"));
      write_errlines(1, 2, true);
    }
    if (c.nmax < 1) {
      errl(1, ff("***** ERROR : Reading file ", dq(full_grm)));
      errl(2, ff("      Invalid order of the matrix =", c.nmax));
      write_errlines(1, 2, true);
    }
    g.is_dense = true;
    dense = 100;
    // Size of the half-stored triangle, 10 for order 4; the cast comes first so that the product
    // is formed in 64 bits.
    const int64_t nn = static_cast<int64_t>(c.nmax) * (c.nmax + 1) / 2;
    if (nn > numbers.ibig) {
      i4limit(c.nmax, nn);
      errl(1, ff("cannot half-store dense GIN matrix ", dq(full_grm)));
      write_errlines(1, 1, true);
    }
    g.nnginv(ieff) = static_cast<int32_t>(nn);
    g.gincore(ieff) = true;
  } else {
    if (grm_here && g.grm_effect != 0 && c.file.empty()) {
      errl(1, ff("\"", full_grm, "\" serves the general inverse of ", dq(effect_name(g.grm_effect)),
                 " only"));
      errl(2, ff(" ... no file of its own found for random effect", ieff, "  ",
                 dq(effect_name(ieff))));
      write_errlines(1, 2, true);
    }
    if (options.details) screen() << ff("use open_gin45 in nrm") << '\n';
    double detl = 0;
    open_gin45(f, ieff, detl, "READ ");
    // The name of the file actually opened replaces the one from choose_file.
    c.file = c.cur = filenames.fname;
    g.detginv(ieff) = -detl;  // the header holds the log determinant of the inverse
    // Must precede summary, which leaves out its sparse-mode warning for a matrix held in core.
    if (g.ggkernel && g.gkernel(ieff)) {
      g.is_dense = true;
      g.gincore(ieff) = true;
    }
    if (options.details)
      screen() << ff("det gin^{-1}", ieff, detl, " incore", static_cast<bool>(g.gincore(ieff)))
               << '\n';
    elements(c);
    dense = summary(c);
  }
  nmax = c.nmax;
  gin_levels(ieff, nmax);
}

}  // namespace tvn
