// Relationship-inverse sources: every element (level, level, value) of the
// NRM inverse, of a user-supplied general inverse and of the add-on block
// of the genotyped animals, from the copies in memory or from their files,
// handed to the caller's receiver as it is read; the elements of the NRM
// inverse's file also read by the team into memory at once.
#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "common/filenames.h"
#include "common/levels.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/recfile.h"
#include "common/units.h"
#include "mme/mme.h"
#include "relinv/relinv.h"

namespace tvn {

namespace {

// Stops with the file (or the in-core copy) named and one or two lines.
[[noreturn]] void file_error(const std::string& file, const std::string& line2,
                             const std::string& line3 = "") {
  errl(1, ff("***** ERROR : Reading file \"", file, "\""));
  errl(2, line2);
  int n = 2;
  if (!line3.empty()) errl(++n, line3);
  write_errlines(1, n, true);
  throw tavrin_exit{1};  // not reached
}

// An element's levels lie within the nlev levels of random effect k.
void check_levels(int32_t l1, int32_t l2, int32_t k, int32_t nlev, const std::string& file, int64_t rec) {
  if (l1 >= 1 && l1 <= nlev && l2 >= 1 && l2 <= nlev) return;
  file_error(file, ff("      record", rec, ": levels", l1, l2, " outside 1 ..", nlev),
             ff("      random effect", k, " has", nlev, " levels"));
}

int32_t levels_of(int32_t k) {
  const auto& n = levels.rn_nlev;
  return n.allocated() && k >= n.lbound() && k <= n.ubound() ? n(k) : 0;
}

// The element (first, second, value) of the next record of r: false at the
// end of the file; a record too short for it stops the run.
bool next_element(RecReader& r, int32_t& first, int32_t& second, double& v) {
  if (next_element_inline(r, first, second, v)) return true;
  if (!r.next()) return false;
  if (r.left() < 16)
    file_error(r.name(), ff("      record", r.record_number(), " holds", static_cast<int64_t>(r.left()),
                            " bytes - an element takes 16 (level, level, value)"));
  first = r.get<int32_t>();
  second = r.get<int32_t>();
  v = r.get<double>();
  return true;
}

bool tag_is(std::string_view tag, std::string_view name) { return tag.substr(0, 6) == name; }

// Whether animal l is not genotyped.
bool not_genotyped(const singlestep_t& ss, int32_t l) {
  const auto& t = ss.itvec;
  return t.allocated() && l >= t.lbound() && l <= t.ubound() && t(l) == 1;
}

// The running number of animal l among its kind.
int32_t running_number(const singlestep_t& ss, int32_t l) {
  const auto& e = ss.ieqkk;
  return e.allocated() && l >= e.lbound() && l <= e.ubound() ? e(l) : 0;
}

// Elements of one source for the caller named by tag; genotyped_only: in
// the hybrid marker model with the polygenic effect of the genotyped
// animals alone ("a22only"), the source keeps only the pairs of genotyped
// animals.
template <class Source>
void by_tag(Source source, int32_t k, const Mat<logical>& L, const Mat<double>& S, bool f1, bool f2,
            std::string_view tag, bool genotyped_only = false) {
  if (tag_is(tag, "REGMMM")) {
    blockstore_t st = analysis_store(true);
    auto add = [&](int32_t l1, int32_t l2, double v) { add_block(l1, l2, k, v, S, L, false, st); };
    source(k, analysis_relsources(), add);
  } else if (tag_is(tag, "SOLVIT")) {
    // the linked-list store of the iterative solver: f1 the values pass, f2 off-diagonals
    auto add = [&](int32_t l1, int32_t l2, double v) { lladd_block(l1, l2, k, v, S, L, false, f1, f2); };
    source(k, analysis_relsources(), add);
  } else if (tag_is(tag, "S1STEP")) {
    // the single-step store: f1 the values pass
    auto add = [&](int32_t l1, int32_t l2, double v) { s1add_block(l1, l2, k, v, S, L, false, f1); };
    source(k, analysis_relsources(), add);
  } else if (tag_is(tag, "S5STEP")) {
    // the store of the hybrid marker model, the animals by their running
    // numbers among their kind
    const relsources_t src = analysis_relsources();
    const bool pairs = genotyped_only && rtrim(mems.how_poly) == "a22only";
    auto add = [&](int32_t l1, int32_t l2, double v) {
      if (pairs && (not_genotyped(src.ss, l1) || not_genotyped(src.ss, l2))) return;
      s1add_block(running_number(src.ss, l1), running_number(src.ss, l2), k, v, S, L, false, f1);
    };
    source(k, src, add);
  }
}

}  // namespace

relsources_t analysis_relsources() { return {pedigreelist, nnrminverse, geninverse, singlestep}; }

void nrm44(int32_t k, const relsources_t& src, element_sink put) {
  const int32_t m = src.ped.iranno(k), nlev = levels_of(k);
  if (src.gin.nrmcore.allocated() && src.gin.nrmcore(k)) {
    const auto& a = src.nrm;
    const int32_t n = src.ped.nannew(m);
    if (n > nlev)
      file_error("NRM inverse in core", ff("      order", n, " exceeds the levels of the effect"),
                 ff("      random effect", k, " has", nlev, " levels"));
    for (int32_t l1 = 1; l1 <= n; ++l1)
      for (int32_t p = a.cor_ifirst(l1, m); p < a.cor_ifirst(l1 + 1, m); ++p)
        put(l1, a.cor_ivcol(p, m), a.cor_zhz(p, m));
    return;
  }
  RecReader r;
  int32_t iped = m, n = 0;
  double detl = 0;
  open_nrm44(r, k, iped, n, detl, true);
  if (n < 0) file_error(r.name(), ff("      negative element count in the header =", n));
  for (int32_t e = 1; e <= n; ++e) {
    int32_t l2 = 0, l1 = 0;
    double v = 0;
    if (!next_element(r, l2, l1, v))
      file_error(r.name(), ff("      the file ends after", e - 1, " elements; its header gives", n));
    check_levels(l1, l2, k, nlev, r.name(), r.record_number());
    put(l1, l2, v);
  }
  if (!r.eof()) file_error(r.name(), ff("      the file holds more elements than the", n, " its header gives"));
  r.close();
}

namespace {

// The n elements of the records from offset at of file name, each of 16
// bytes (first level, second level, value) framed by its lengths, into e by
// the team: false when a record is framed otherwise, a level lies outside
// 1 .. nlev or the file cannot be read.
bool read_elements(const std::string& name, uint64_t at, int64_t n, int32_t nlev, level_element* e) {
  constexpr size_t rec = 24, per = size_t{1} << 15;
  const int fd = ::open(name.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const int nt = omp_in_parallel() ? 1 : static_cast<int>(std::clamp<int64_t>(n / 4096, 1, omp_get_max_threads()));
  std::atomic<bool> bad{false};
#pragma omp parallel num_threads(nt)
  {
    const int t = omp_get_thread_num();
    std::vector<std::byte> buf;
    try {
      buf.resize(per * rec);
    } catch (...) {
      bad = true;
    }
    for (int64_t j0 = n * t / nt, j1 = n * (t + 1) / nt; j0 < j1 && !bad; j0 += static_cast<int64_t>(per)) {
      const size_t m = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(per), j1 - j0));
      const auto from = static_cast<int64_t>(at + rec * static_cast<uint64_t>(j0));
      if (!read_fd_at(fd, from, m * rec, buf.data())) {
        bad = true;
        break;
      }
      for (size_t i = 0; i < m; ++i) {
        const std::byte* b = buf.data() + rec * i;
        int32_t h, f, g, tl;
        double v;
        std::memcpy(&h, b, 4);
        std::memcpy(&f, b + 4, 4);
        std::memcpy(&g, b + 8, 4);
        std::memcpy(&v, b + 12, 8);
        std::memcpy(&tl, b + 20, 4);
        if (h != 16 || tl != 16 || f < 1 || f > nlev || g < 1 || g > nlev) {
          bad = true;
          break;
        }
        e[j0 + static_cast<int64_t>(i)] = {g, f, v};
      }
    }
  }
  ::close(fd);
  return !bad;
}

}  // namespace

level_elements nrm44_elements(int32_t k, const relsources_t& src) {
  level_elements out;
  if (!(src.gin.nrmcore.allocated() && src.gin.nrmcore(k))) {
    RecReader r;
    int32_t iped = src.ped.iranno(k), n = 0;
    double detl = 0;
    open_nrm44(r, k, iped, n, detl, true);
    const uint64_t at = r.position(), size = r.file_size();
    const std::string name = r.name();
    r.close();
    if (n > 0 && size == at + 24 * static_cast<uint64_t>(n)) {
      alloc_or_stop("alloc plan", [&] { out.read_.reset(new level_element[static_cast<size_t>(n)]); });
      if (read_elements(name, at, n, levels_of(k), out.read_.get())) {
        out.nread_ = n;
        return out;
      }
      out.read_.reset();
    }
  }
  alloc_or_stop("alloc plan", [&] {
    nrm44(k, src, [&](int32_t l1, int32_t l2, double v) { out.listed_.push_back({l1, l2, v}); });
  });
  return out;
}

void gin45(int32_t k, const relsources_t& src, element_sink put) { gin45(k, src, put, nullptr); }

void gin45(int32_t k, const relsources_t& src, element_sink put, const dense_block_sink* block) {
  const geninverse_t& g = src.gin;
  const int32_t nlev = levels_of(k);
  if (g.gincore.allocated() && g.gincore(k)) {
    if (g.ginno_den.allocated() && g.ginno_den(k) > 0) {
      const int32_t c = g.ginno_den(k);
      int64_t at = 1;
      for (int32_t i = 1; i <= nlev; ++i)
        for (int32_t j = i; j <= nlev; ++j, ++at) {
          const double v = g.ggincore(at, c);
          if (v != 0.0) put(j, i, v);
        }
    } else if (g.ginno_spa.allocated() && g.ginno_spa(k) > 0) {
      const int32_t s = g.ginno_spa(k);
      for (int32_t i = 1; i <= nlev; ++i)
        for (int32_t p = g.cor_jfirst(i, s); p < g.cor_jfirst(i + 1, s); ++p) {
          const double v = g.cor_gzhz(p, s);
          if (v != 0.0) put(i, g.cor_jvcol(p, s), v);
        }
    } else if (k == g.grm_effect) {
      // the dense G-inverse of a fully genotyped population, not held in
      // core by the iterative solvers: its rows straight from the file
      RecReader r;
      full_grm_rows(r, nlev, [&](int32_t i, const double* v, size_t m) {
        for (size_t j = 0; j < m; ++j)
          if (v[j] != 0.0) put(i + static_cast<int32_t>(j), i, v[j]);
      });
    }
    return;
  }
  GinFiles f;
  double detl = 0;
  open_gin45(f, k, detl, "READ ");
  const std::string file = f.u45.name;
  int32_t first = 0, second = 0;
  double v = 0;
  while (gin45_next(f, first, second, v)) {
    check_levels(second, first, k, nlev, file, gin45_count(f));
    if (v != 0.0) put(second, first, v);
  }
  int64_t count = gin45_count(f);
  close_gin45(f);
  // the open_gin45 of this call set up the dense block and its levels
  geninverse_t& gg = geninverse;
  if (gg.bin4522) {
    const int32_t nb = gg.nanim222;
    const bool upper = gg.how_bin4522 == "UPPER", lower = gg.how_bin4522 == "LOWER";
    std::vector<double> row;
    alloc_or_stop("alloc tvec2", [&] { row.resize(std::max(nb, 1)); });
    for (int32_t i = 1; i <= nb && (upper || lower); ++i) {
      const int32_t j0 = upper ? i : 1, j1 = upper ? nb : i;
      gin46_row(f, row, j1 - j0 + 1);
      for (int32_t j = j0; j <= j1; ++j) {
        const double x = row[static_cast<size_t>(j - j0)];
        ++count;
        const int32_t a = gg.jeq22(i), b = gg.jeq22(j);
        check_levels(a, b, k, nlev, filenames.fname22, i);
        if (x != 0.0 && !block) put(std::max(a, b), std::min(a, b), x);
      }
    }
    if (block) {
      std::vector<int32_t> lev(static_cast<size_t>(std::max(nb, 0)));
      for (int32_t i = 1; i <= nb; ++i) lev[static_cast<size_t>(i - 1)] = gg.jeq22(i);
      (*block)(lev);
    }
    gg.jeq22.clear();
    close_gin46(f);
  }
  if (g.nnginv.allocated() && k <= g.nnginv.ubound() && g.nnginv(k) > 0 && count != g.nnginv(k))
    file_error(file, ff("      the general inverse holds", count, " elements"),
               ff("      when it was checked it held", g.nnginv(k)));
}

void hinv47(int32_t k, const relsources_t& src, element_sink put) {
  const singlestep_t& ss = src.ss;
  const int32_t nlev = levels_of(k);
  if (ss.h22_incore) {
    const int32_t n = ss.nanim22;
    if (n < 1) return;
    // the animal at each position of the block, phantom groups included
    std::vector<int32_t> at(static_cast<size_t>(n) + 1, 0);
    for (int64_t a = 1; ss.ieqkk.allocated() && a <= ss.ieqkk.ubound(); ++a) {
      const int32_t p = ss.ieqkk(a);
      if (p >= 1 && p <= n) at[static_cast<size_t>(p)] = static_cast<int32_t>(a);
    }
    for (int32_t p = 1; p <= n && ss.jeqkk.allocated(); ++p)
      if (ss.jeqkk(p) > 0) at[static_cast<size_t>(p)] = ss.jeqkk(p);
    for (int32_t g = 1; g <= n; ++g)
      for (int32_t h = 1; h <= g; ++h) {
        const double v = ss.h22add(g, h);
        if (v == 0.0) continue;
        const int32_t a = at[static_cast<size_t>(g)], b = at[static_cast<size_t>(h)];
        check_levels(a, b, k, nlev, "add-on block in core", g);
        put(a, b, v);
      }
    return;
  }
  RecReader r(rtrim(filenames.h22addfile));
  int32_t l2 = 0, l1 = 0;
  double v = 0;
  while (next_element(r, l2, l1, v)) {
    check_levels(l1, l2, k, nlev, r.name(), r.record_number());
    put(l1, l2, v);
  }
  r.close();
}

void nrm44(int32_t k, const Mat<logical>& L, const Mat<double>& S, bool f1, bool f2, std::string_view tag) {
  by_tag([](int32_t e, const relsources_t& s, element_sink p) { nrm44(e, s, p); }, k, L, S, f1, f2, tag);
}
void gin45(int32_t k, const Mat<logical>& L, const Mat<double>& S, bool f1, bool f2, std::string_view tag) {
  by_tag([](int32_t e, const relsources_t& s, element_sink p) { gin45(e, s, p); }, k, L, S, f1, f2, tag, true);
}
void hinv47(int32_t k, const Mat<logical>& L, const Mat<double>& S, bool f1, bool f2, std::string_view tag) {
  by_tag([](int32_t e, const relsources_t& s, element_sink p) { hinv47(e, s, p); }, k, L, S, f1, f2, tag, true);
}

}  // namespace tvn
