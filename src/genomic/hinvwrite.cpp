// The files of the H-inverse run: H-inverse = A-inverse + [0 0; 0 Delta]
// (with the group rows of phantom parents) in the text, binary or split
// binary form that later runs read as a general inverse, or the add-on
// file of Delta alone; the codes file of its running numbers.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "common/errorlines.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/geneticgroups.h"
#include "common/geninverse.h"
#include "common/hhinverse.h"
#include "common/labels.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/recfile.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "genomic/genomic.h"

namespace tvn {

namespace {

bool geno_type(int32_t t) { return t != 1; }

std::string f1d(std::string_view label, double v) { return fformat("(1x,a,t52,'=',3g20.8)", {label, v}); }

// Whether every written value is multiplied by the metafounder scale factor.
bool meta_scaled() { return hhinverse.scale_agamma && hhinverse.meta_scale != 1.0; }

// The element records of the H-inverse file, binary or text, the smaller
// running number first; the count of elements and its progress lines.
class ElementFile {
 public:
  ElementFile(const std::string& name, bool binary) : bin_(binary) {
    if (bin_) rec_.open(name, RecWriter::Mode::whole);
    else txt_.open(name);
  }
  void header() {
    const hhinverse_t& h = hhinverse;
    const pedigreelist_t& pl = pedigreelist;
    // every file starts with the log determinant of the inverse it holds,
    // as the general-inverse readers take it: -log det H (0: not computed);
    // the 35-byte form carries the Gamma of one metafounder, the 42-byte
    // form lambda and the count; a binary file then the digest of its
    // elements, which its readers check
    const double det = h.deth == 0 ? 0.0 : -h.deth;
    if (pl.nmfou == 1) {
      if (bin_) rec_.put_digested_first(det, Chars{"METAFOU", 7}, int32_t{1}, pl.mf_gamma1, h.meta_scale);
      else txt_ << num(det) << "  METAFOU " << 1 << ' ' << num(pl.mf_gamma1) << ' ' << num(h.meta_scale) << '\n';
    } else {
      if (bin_)
        rec_.put_digested_first(det, Chars{"HLAMBDA", 7}, h.hlambda, Chars{"METAFOU", 7}, pl.nmfou, h.meta_scale);
      else
        txt_ << num(det) << "  HLAMBDA " << num(h.hlambda) << "  METAFOU " << pl.nmfou << ' '
                      << num(h.meta_scale) << '\n';
    }
  }
  void put(int32_t a, int32_t b, double v) {
    if (bin_) {
      if (a > b) std::swap(a, b);
      rec_.put(a, b, v);
    } else {
      if (text_.size() > text_chunk) flush_text();
      char buf[most_bytes];
      text_.append(buf, static_cast<size_t>(append(buf, a, b, v) - buf));
    }
    count += 1;
    // count is a whole number: every 5 millionth element
    if (static_cast<int64_t>(count) % 5000000 == 0) screen() << ff("Hinv - at", count) << '\n';
  }
  // The element at p as put writes it: the record with its two length
  // fields, or the line "%d %d %.17g" (the characters of printf's); the end
  // of its most_bytes at most. Only reads the file's form, so threads may
  // put their elements together side by side.
  static constexpr size_t most_bytes = 64;  // the room element_line may write in
  char* append(char* p, int32_t a, int32_t b, double v) const {
    if (a > b) std::swap(a, b);
    if (bin_) return reinterpret_cast<char*>(RecWriter::frame(reinterpret_cast<std::byte*>(p), a, b, v));
    return element_line(p, a, b, v);
  }
  // n elements put together by append, in their order: as n calls of put.
  void put_bytes(const char* bytes, size_t size, int64_t n) {
    if (bin_) {
      rec_.write_framed(bytes, size, n);
    } else {
      flush_text();
      txt_.write(bytes, static_cast<std::streamsize>(size));
    }
    const auto before = static_cast<int64_t>(count);
    count += static_cast<double>(n);
    for (int64_t k = (before / 5000000 + 1) * 5000000; k <= before + n; k += 5000000)
      screen() << ff("Hinv - at", static_cast<double>(k)) << '\n';
  }
  void close() {
    if (bin_) {
      rec_.close();
    } else {
      flush_text();
      txt_.close();
    }
  }
  double count = 0;

 private:
  // text lines are handed to the file in chunks of about this size
  static constexpr size_t text_chunk = size_t{1} << 20;
  void flush_text() {
    txt_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
    text_.clear();
  }
  static std::string num(double v) {
    char b[40];
    return std::string(b, g17_chars(b, v));
  }
  bool bin_;
  RecWriter rec_;
  TextOut txt_;
  std::string text_;  // lines not yet handed to txt_
};

// The lower triangle of A-inverse (relationship matrix 1) by rows, the
// columns of a row ascending.
struct AinvRows {
  std::vector<int64_t> first;  // row r: [first[r-1], first[r])
  std::vector<int32_t> col;
  std::vector<double> val;
};

AinvRows ainv_rows() {
  const int32_t n = numbers.nanim;
  std::vector<int32_t> r0, c0;
  std::vector<double> v0;
  for_nrm_elements(1, -1, n, [&](int32_t r, int32_t c, double v) {
    r0.push_back(r);
    c0.push_back(c);
    v0.push_back(v);
  });
  AinvRows a;
  a.first.assign(static_cast<size_t>(n) + 1, 0);
  for (const int32_t r : r0) ++a.first[static_cast<size_t>(r)];
  std::partial_sum(a.first.begin(), a.first.end(), a.first.begin());
  std::vector<int64_t> at(a.first.begin(), a.first.end() - 1);
  a.col.resize(r0.size());
  a.val.resize(r0.size());
  for (size_t k = 0; k < r0.size(); ++k) {
    const int64_t p = at[static_cast<size_t>(r0[k] - 1)]++;
    a.col[static_cast<size_t>(p)] = c0[k];
    a.val[static_cast<size_t>(p)] = v0[k];
  }
  std::vector<std::pair<int32_t, double>> w;
  for (int32_t r = 1; r <= n; ++r) {
    const auto b = static_cast<size_t>(a.first[static_cast<size_t>(r - 1)]),
               e = static_cast<size_t>(a.first[static_cast<size_t>(r)]);
    w.clear();
    for (size_t p = b; p < e; ++p) w.emplace_back(a.col[p], a.val[p]);
    std::stable_sort(w.begin(), w.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (size_t p = b; p < e; ++p) {
      a.col[p] = w[p - b].first;
      a.val[p] = w[p - b].second;
    }
  }
  return a;
}

// The extremes of the genomic block, strict comparisons (the first element
// of an extreme value keeps its position).
void extremes_reset() {
  hhinverse_t& h = hhinverse;
  h.dh22min = h.h22min = 1e12;
  h.dh22max = h.h22max = -1e12;
  h.idhmin = h.idhmax = 0;
}

void extremes(int32_t i, int32_t j, double x) {
  hhinverse_t& h = hhinverse;
  if (i == j) {
    if (x < h.dh22min) {
      h.dh22min = x;
      h.idhmin = i;
    }
    if (x > h.dh22max) {
      h.dh22max = x;
      h.idhmax = i;
    }
  } else {
    if (x < h.h22min) {
      h.h22min = x;
      h.ihmin = i;
      h.jhmin = j;
    }
    if (x > h.h22max) {
      h.h22max = x;
      h.ihmax = i;
      h.jhmax = j;
    }
  }
}

// Step 2: the genotyped block of A-inverse added into the genomic block.
void merge_ainv22() {
  hhinverse_t& h = hhinverse;
  const singlestep_t& ss = singlestep;
  const int32_t nc = ss.nanim33;
  const bool dense = h.g22.allocated();
  for_nrm_elements(1, -1, numbers.nanim, [&](int32_t i, int32_t j, double v) {
    if (!geno_type(ss.itvec(i)) || !geno_type(ss.itvec(j))) return;
    const int32_t p = ss.ieqkk(i), q = ss.ieqkk(j);
    if (dense) {
      h.g22(q, p) += v;
      if (p != q) h.g22(p, q) += v;
      return;
    }
    if (p > nc && q > nc) {
      if (p == q) h.g22diag(p) += v;
      else screen() << ff("extra in A^22", i, j, v, ss.itvec(i), ss.itvec(j)) << '\n';
      return;
    }
    // a core animal's row holds its cells with every animal
    const int32_t a = p <= nc ? p : q, b = p <= nc ? q : p;
    h.g22core(a, b) += v;
    if (b <= nc && a != b) h.g22core(b, a) += v;
  });
}

// The rows of A-inverse with the genotyped animals in ascending order and
// their positions in the genomic block.
struct MergedRows {
  AinvRows a;
  std::vector<std::pair<int32_t, int32_t>> gen;
};

MergedRows merged_rows() {
  const singlestep_t& ss = singlestep;
  MergedRows m{ainv_rows(), {}};
  for (int32_t k = 1; k <= ss.nanim22; ++k) m.gen.emplace_back(ss.jeqkk(k), k);
  std::sort(m.gen.begin(), m.gen.end());
  return m;
}

// Merged row r: row r of the lower triangle of the H-inverse, the columns
// ascending; put(c, r, v) for each.
template <class Put>
void merged_row(const MergedRows& m, int32_t r, Put&& put) {
  const hhinverse_t& h = hhinverse;
  const singlestep_t& ss = singlestep;
  const AinvRows& a = m.a;
  const int32_t n = numbers.nanim;
  const auto b = static_cast<size_t>(a.first[static_cast<size_t>(r - 1)]),
             e = static_cast<size_t>(a.first[static_cast<size_t>(r)]);
  if (ss.itvec(r) == 1) {
    for (size_t p = b; p < e; ++p) put(a.col[p], r, a.val[p]);
    return;
  }
  // the columns of type 1 from the row, the genotyped ones from the block,
  // merged in ascending order
  const int32_t pr = ss.ieqkk(r);
  size_t p = b, g = 0;
  for (;;) {
    while (p < e && ss.itvec(a.col[p]) > 1) ++p;
    const int32_t cp = p < e ? a.col[p] : n + 1;
    const int32_t cg = g < m.gen.size() && m.gen[g].first <= r ? m.gen[g].first : n + 1;
    if (cp > n && cg > n) break;
    if (cp < cg) {
      put(cp, r, a.val[p]);
      ++p;
    } else {
      put(cg, r, h.g22(m.gen[g].second, pr));
      ++g;
    }
  }
}

// The merged rows in runs of about per elements at most (a row is never
// split): the first row of each run, n + 1 last; most the elements of the
// longest run at most.
std::vector<int32_t> row_runs(const MergedRows& m, int64_t per, int64_t& most) {
  const singlestep_t& ss = singlestep;
  const int32_t n = numbers.nanim;
  std::vector<int32_t> first{1};
  int64_t in_run = 0, genotyped = 0;
  most = 0;
  size_t g = 0;
  for (int32_t r = 1; r <= n; ++r) {
    while (g < m.gen.size() && m.gen[g].first <= r) ++g, ++genotyped;
    const int64_t row = m.a.first[static_cast<size_t>(r)] - m.a.first[static_cast<size_t>(r - 1)] +
                        (ss.itvec(r) == 1 ? 0 : genotyped);
    if (in_run > 0 && in_run + row > per) {
      first.push_back(r);
      in_run = 0;
    }
    in_run += row;
    most = std::max(most, in_run);
  }
  first.push_back(n + 1);
  return first;
}

// The merged rows written: runs of rows put together side by side by the
// threads, each into a slot of a ring, and handed to the file in their
// order by the first thread (which alone writes, stops and prints, and
// puts runs together while it waits), so that the writing overlaps the
// putting together and the bytes are those of one thread.
void write_merged(ElementFile& out, double f) {
  const MergedRows m = merged_rows();
  const int nt = std::max(omp_get_max_threads(), 1);
  const int64_t total = static_cast<int64_t>(m.a.col.size()) +
                        static_cast<int64_t>(m.gen.size()) * static_cast<int64_t>(m.gen.size() + 1) / 2;
  // runs of up to 64k elements, at least four per thread
  int64_t most = 0;
  const std::vector<int32_t> first = row_runs(m, std::clamp<int64_t>(total / (4 * nt), 256, 65536), most);
  const auto runs = static_cast<int64_t>(first.size()) - 1;
  const double zero = hhinverse.zero_h22;
  // run k into p: the end of its bytes, its count of elements
  const auto put_run = [&](int64_t k, char* p, int64_t& elements) {
    elements = 0;
    for (int32_t r = first[static_cast<size_t>(k)]; r < first[static_cast<size_t>(k + 1)]; ++r)
      merged_row(m, r, [&](int32_t c, int32_t rr, double v) {
        const double x = v * f;
        if (c != rr && std::fabs(x) < zero) return;
        p = out.append(p, c, rr, x);
        ++elements;
      });
    return p;
  };
  const size_t room = static_cast<size_t>(most) * ElementFile::most_bytes;
  if (nt == 1 || runs < 2) {
    std::vector<char> b(room);
    for (int64_t k = 0; k < runs; ++k) {
      int64_t elements = 0;
      const char* e = put_run(k, b.data(), elements);
      out.put_bytes(b.data(), static_cast<size_t>(e - b.data()), elements);
    }
    return;
  }
  // the ring: slot k % nslot takes run k once run k - nslot is written
  struct Slot {
    std::vector<char> bytes;
    size_t size = 0;
    int64_t elements = 0;
    std::atomic<int64_t> ready{-1};  // the run put together in it
    std::atomic<int64_t> free_for;   // the run that may be put in it
    std::exception_ptr failed;
  };
  const int64_t nslot = 2 * static_cast<int64_t>(nt);
  std::vector<Slot> ring(static_cast<size_t>(nslot));
  for (int64_t s = 0; s < nslot; ++s) ring[static_cast<size_t>(s)].free_for.store(s);
  std::atomic<int64_t> next{0};
  std::atomic<bool> stop{false};
  std::exception_ptr failed;
  // run k put together in its slot, which is free
  const auto fill = [&](int64_t k) {
    Slot& s = ring[static_cast<size_t>(k % nslot)];
    try {
      if (s.bytes.size() < room) s.bytes.resize(room);
      s.size = static_cast<size_t>(put_run(k, s.bytes.data(), s.elements) - s.bytes.data());
    } catch (...) {
      s.failed = std::current_exception();
    }
    s.ready.store(k);
    s.ready.notify_all();
  };
#pragma omp parallel num_threads(nt)
  {
    if (omp_get_thread_num() == 0) {
      for (int64_t k = 0; k < runs && !failed; ++k) {
        Slot& s = ring[static_cast<size_t>(k % nslot)];
        for (int64_t w = s.ready.load(); w != k; w = s.ready.load()) {
          // rather than wait, put together the next run not taken whose slot
          // is free (the runs before k are written)
          int64_t j = next.load();
          if (j < runs && j < k + nslot && next.compare_exchange_strong(j, j + 1)) fill(j);
          else s.ready.wait(w);
        }
        try {
          if (s.failed) std::rethrow_exception(s.failed);
          out.put_bytes(s.bytes.data(), s.size, s.elements);
        } catch (...) {
          failed = std::current_exception();
        }
        s.free_for.store(k + nslot);
        s.free_for.notify_all();
      }
      // after a failure the others put together nothing more
      stop.store(true);
      for (Slot& s : ring) {
        s.free_for.store(runs + nslot);
        s.free_for.notify_all();
      }
    } else {
      for (int64_t k = next++; k < runs; k = next++) {
        Slot& s = ring[static_cast<size_t>(k % nslot)];
        for (int64_t w = s.free_for.load(); w < k; w = s.free_for.load()) s.free_for.wait(w);
        if (stop.load()) break;
        fill(k);
      }
    }
  }
  if (failed) std::rethrow_exception(failed);
}

// Step 7: the A-inverse part, plain (elements with a non-genotyped animal)
// or merged with the genomic block row by row.
void write_ainvplus(ElementFile& out, bool merge) {
  const singlestep_t& ss = singlestep;
  if (ss.nanim11 < 1) return;
  const double f = meta_scaled() ? hhinverse.meta_scale : 1.0;
  if (merge) {
    write_merged(out, f);
    return;
  }
  for_nrm_elements(1, -1, numbers.nanim, [&](int32_t r, int32_t c, double v) {
    if (ss.itvec(r) > 1 && ss.itvec(c) > 1) return;
    const double x = v * f;
    if (c != r && std::fabs(x) < hhinverse.zero_h22) return;
    out.put(c, r, x);
  });
}

// Step 9 ("MISZTA3"): the off-diagonal elements of A-inverse between two
// non-core genotyped animals; every such element updates the extremes.
void write_apyextra(ElementFile& out) {
  const singlestep_t& ss = singlestep;
  const double f = meta_scaled() ? hhinverse.meta_scale : 1.0;
  double extras = 0;
  for_nrm_elements(1, -1, numbers.nanim, [&](int32_t r, int32_t c, double v) {
    if (ss.itvec(r) != 2 || ss.itvec(c) != 2) return;
    const int32_t p = ss.ieqkk(r), q = ss.ieqkk(c);
    extremes(p, q, v);
    if (p == q) return;
    const double x = v * f;
    if (std::fabs(x) < hhinverse.zero_h22) return;
    out.put(c, r, x);
    out.count -= 1;  // the extras are counted apart
    extras += 1;
    if (std::fmod(extras, 5e6) == 0) screen() << ff("Hinv - at", extras) << '\n';
  });
  screen() << f1d("H^{-1} : No. of extra non-core elements in A^22", extras) << '\n';
}

// The value x at positions (i, j), j <= i, of the genomic block as element.
void genomic_element(ElementFile& out, int32_t i, int32_t j, double x, double f) {
  extremes(i, j, x);
  if (std::fabs(x) < hhinverse.zero_h22) return;
  const double y = x * f;
  if (i != j && std::fabs(y) < hhinverse.zero_h22) return;
  out.put(singlestep.jeqkk(i), singlestep.jeqkk(j), y);
}

// Step 10, dense block: the lower triangle by rows.
void write_h22toh45(ElementFile& out) {
  const Mat<double>& g = hhinverse.g22;
  const double f = meta_scaled() ? hhinverse.meta_scale : 1.0;
  const int32_t n = singlestep.nanim22;
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j <= i; ++j) genomic_element(out, i, j, g(j, i), f);
}

// Step 10, APY parts: the core block, every cell of a non-core row with the
// core (held in the core rows), the non-core diagonal.
void write_h22apy3(ElementFile& out) {
  const hhinverse_t& h = hhinverse;
  const double f = meta_scaled() ? h.meta_scale : 1.0;
  const int32_t n = singlestep.nanim22, nc = singlestep.nanim33;
  for (int32_t i = 1; i <= n; ++i) {
    for (int32_t j = 1; j <= std::min(i, nc); ++j) genomic_element(out, i, j, h.g22core(j, i), f);
    if (i > nc) genomic_element(out, i, i, h.g22diag(i), f);
  }
}

// Step 10, split form: the rows of H22 in the second file.
void write_h22split(double& count, int& L) {
  hhinverse_t& h = hhinverse;
  const singlestep_t& ss = singlestep;
  geninverse_t& gi = geninverse;
  const int32_t n = ss.nanim22;
  const std::string name = rtrim(filenames.hinvfile2) + "22";
  filenames.fname = name;
  RecWriter w(name, RecWriter::Mode::whole);
  w.put_digested_first(Chars{gi.how_bin4522, 5}, static_cast<bool>(gi.jeq_sequen));
  w.put(n);
  std::vector<int32_t> jeq(static_cast<size_t>(n));
  for (int32_t k = 1; k <= n; ++k) jeq[static_cast<size_t>(k - 1)] = ss.jeqkk(k);
  w.put(jeq);
  const bool upper = gi.how_bin4522.substr(0, 5) == "UPPER", lower = gi.how_bin4522.substr(0, 5) == "LOWER";
  const double f = meta_scaled() ? h.meta_scale : 1.0;
  std::vector<double> row(static_cast<size_t>(n));
  for (int32_t k = 1; k <= n; ++k) {
    // the symmetric row, scaled; the lower triangle keeps it
    for (int32_t j = 1; j <= n; ++j) {
      const double v = (j >= k ? h.g22(j, k) : h.g22(k, j)) * f;
      row[static_cast<size_t>(j - 1)] = v;
    }
    for (int32_t j = k; j <= n; ++j) h.g22(j, k) = row[static_cast<size_t>(j - 1)];
    if (upper) w.write(row.data() + (k - 1), sizeof(double) * static_cast<size_t>(n - k + 1));
    else if (lower) w.write(row.data(), sizeof(double) * static_cast<size_t>(k));
    count += n - k + 1;
    for (int32_t j = k; j <= n; ++j) extremes(k, j, row[static_cast<size_t>(j - 1)]);
    if (k % 5000 == 0) screen() << ff("Hinv46 - at", k, count) << '\n';
  }
  w.close();
  errl(++L, f3("Output file with sparse blocks H^11 & H^12", dq(rtrim(filenames.hinvfile2))));
  errl(++L, f3("Output file with dense block H^22", dq(name)));
}

// Step 11: the rows of the phantom groups.
void write_groups(ElementFile& out) {
  geneticgroups_t& gg = geneticgroups;
  const double f = meta_scaled() ? hhinverse.meta_scale : 1.0;
  const int32_t n = numbers.nanim, ng = gg.nggroups;
  std::vector<int32_t> run(static_cast<size_t>(ng) + 1, 0);
  int32_t next = n;
  for (int32_t g = 1; g <= ng; ++g)
    if (g != gg.kggzer0) run[static_cast<size_t>(g)] = ++next;
  for (int32_t g = 1; g <= ng; ++g) {
    if (g == gg.kggzer0) continue;
    const int32_t rg = run[static_cast<size_t>(g)];
    for (int32_t k = 1; k <= n; ++k) {
      const double v = gg.hq(g, k) * f;
      if (std::fabs(v) >= hhinverse.zero_h22) out.put(k, rg, v);
    }
    std::string l = ff("group", rg);
    for (int32_t hh = 1; hh <= g; ++hh) {
      if (hh == gg.kggzer0) continue;
      const double v = gg.qhhq(hh, g) * f;
      if (hh == g || std::fabs(v) >= hhinverse.zero_h22) out.put(run[static_cast<size_t>(hh)], rg, v);
    }
    for (int32_t hh = 1; hh <= ng; ++hh) l += " " + fmt_g(gg.qhhq(hh, g), 13, 6);
    screen() << l << '\n';
  }
  gg.hq.clear();
  gg.qhhq.clear();
}

}  // namespace

// ------------------------------------------------------------ add-on and codes

namespace {

// The H-inverse file name with the w characters after its first point
// replaced by word (or the point and word appended to a name without one);
// never cut, so that the readers find it by the effect's name.
std::string after_point(const std::string& hinvfile, size_t w, std::string_view word) {
  std::string s = rtrim(hinvfile);
  const size_t p = s.find('.');
  if (p == std::string::npos) return s + "." + std::string(word);
  if (s.size() < p + 1 + w) s.resize(p + 1 + w, ' ');
  s.replace(p + 1, w, word);
  return rtrim(s);
}

}  // namespace

std::string codes_filename(const std::string& hinvfile) { return after_point(hinvfile, 5, "codes"); }

std::string hdiags_filename(const std::string& hinvfile) { return after_point(hinvfile, 6, "hdiags"); }

std::vector<std::string> hinv_result_files() {
  const hhinverse_t& h = hhinverse;
  // the single-matrix runs write files of their own
  if (h.grm_only || h.a22_only || h.agamma_only) return {};
  std::vector<std::string> f;
  if (h.how_houtput.substr(0, 3) == "DEL") {
    f.push_back(rtrim(filenames.hinvfile1));
  } else {
    f.push_back(rtrim(filenames.hinvfile2));
    if (h.how_houtput.substr(0, 4) == "BIN2") f.push_back(rtrim(filenames.hinvfile2) + "22");
  }
  f.push_back(codes_filename(filenames.hinvfile2));
  if (h.need_hdiag) f.push_back(hdiags_filename(filenames.hinvfile2));
  f.push_back(hinvmeta_file);
  f.push_back(rtrim(filenames.sumpedfile));
  return f;
}

void write_hdelta(int& L) {
  const hhinverse_t& h = hhinverse;
  const singlestep_t& ss = singlestep;
  const pedigreelist_t& pl = pedigreelist;
  const std::string name = rtrim(filenames.hinvfile1);
  const int32_t n = ss.nanim22;
  errl(1, ff("Start writing out ", dq(name), n));
  write_errlines(1, 1, false);
  // Delta in full, or in the APY parts: the core block, the core by
  // non-core block and the non-core diagonal, nothing else
  const bool parts = !h.g22.allocated() && h.g22core.allocated() && h.g22diag.allocated();
  if (n > 0 && !h.g22.allocated() && !parts) {
    errl(1, ff("The add-on file ", dq(name), " needs the genomic block in full"));
    write_errlines(1, 1, true);
  }
  const int32_t nc = parts ? ss.nanim33 : n;
  RecWriter w(name, RecWriter::Mode::whole);
  // omega beside the log determinant when A22's inverse is the reader's;
  // then the digest of the coefficients, which the reader checks
  if (a22inv_left_to_reader(h.how_a22, h.apy_form, h.how_houtput)) w.put_digested_first(h.deth, h.homega);
  else w.put_digested_first(h.deth);
  int64_t count = 0;
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t a = pl.idwec(ss.jeqkk(i), 1);
    const auto put = [&](int32_t j, double x) {
      if (std::fabs(x) < h.zero_h22) return;
      const int32_t b = pl.idwec(ss.jeqkk(j), 1);
      w.put(std::min(a, b), std::max(a, b), x);
      ++count;
    };
    if (!parts)
      for (int32_t j = i; j <= n; ++j) put(j, h.g22(j, i));
    else if (i <= nc)
      for (int32_t j = i; j <= n; ++j) put(j, h.g22core(i, j));
    else
      put(i, h.g22diag(i));
    if (count > 0 && count % 2000000 == 0) screen() << ff("h-delta: at", i, count) << '\n';
  }
  w.close();
  errl(2, f3("Output file with H^{-1} ADD-ON ", dq(name)));
  L = 2;
  if (options.metafounder) {
    errl(3, f1(".. this has not been scaled ", h.meta_scale));
    L = 3;
  }
}

void check_codes_layout() {
  const geneticgroups_t& gg = geneticgroups;
  const bool shown = gg.ggphantoms || gg.gengroups;
  const double s = gg.ggscale;
  if (!shown || s > 1 || s == 1 || s == -9) return;
  errl(1, ff("Genetic groups: scale factor for the codes file =", s));
  errl(2, ff("... the codes file shows group proportions for a factor above 1, the proportions for 1,"));
  errl(3, ff("    or the group codes of the parents for 0 (-9): choose one of these"));
  write_errlines(1, 3, true);
}

void write_codes47(int& L) {
  singlestep_t& ss = singlestep;
  const pedigreelist_t& pl = pedigreelist;
  const geneticgroups_t& gg = geneticgroups;
  const int32_t n = numbers.nanim, ng = gg.nggroups;
  check_codes_layout();
  if (mems.ignore_genos && ss.jtvec.allocated())
    for (int32_t k = 1; k <= n && k <= ss.jtvec.size(); ++k) ss.itvec(k) = ss.jtvec(k);
  const std::string name = codes_filename(filenames.hinvfile2);
  filenames.fname = name;
  TextOut w(name);
  std::ostream& o = w;
  const bool effect = gg.gengroups && !gg.ggphantoms;
  const FFormat parents("(i10,i12,i3,4i12)");
  std::string lines;  // the plain lines of ff(k, id, t), handed on in chunks
  for (int32_t k = 1; k <= n; ++k) {
    const int32_t id = pl.idwec(k, 1), t = ss.itvec(k);
    if (!effect) {
      lines += ' ';
      append_i(lines, k, 12);
      append_i(lines, id, 12);
      append_i(lines, t, 12);
      lines += '\n';
      if (lines.size() > (size_t{1} << 20) || k == n) {
        o.write(lines.data(), static_cast<std::streamsize>(lines.size()));
        lines.clear();
      }
    } else if (gg.ggscale > 1) {
      std::string l = ff(k, id, t);
      for (int32_t g = 1; g <= ng; ++g) l += ff_item(static_cast<int32_t>(std::lround(gg.ggscale * gg.gprops_all(g, k))));
      o << l << '\n';
    } else if (gg.ggscale == 1) {
      std::string l = ff(k, id, t);
      for (int32_t g = 1; g <= ng; ++g) l += ff_item(gg.gprops_all(g, k));
      o << l << '\n';
    } else {
      o << parents.line({k, id, t, gg.upgcodes(1, k), gg.upgcodes(2, k), pl.jdwec(k, 1), pl.kdwec(k, 1)}) << '\n';
    }
  }
  if (gg.ggphantoms) {
    int32_t run = n;
    for (int32_t g = 1; g <= ng; ++g) {
      if (g == gg.kggzer0) continue;
      const int32_t id = 999900001 + g - 1;
      ++run;
      if (gg.ggscale == -9) {
        o << parents.line({run, id, 9, 0, 0, 0, 0}) << '\n';
      } else {
        std::string l = ff(run, id, 9);
        for (int32_t h = 1; h <= ng; ++h) l += ff_item(int32_t{0});
        o << l << '\n';
      }
    }
  }
  w.close();
  errl(++L, f3("Output file with codes & running numbers", dq(name)));
}

// ------------------------------------------------------------ the writer

void write_hinv() {
  hhinverse_t& h = hhinverse;
  singlestep_t& ss = singlestep;
  geninverse_t& gi = geninverse;
  const std::string form = h.how_houtput + "     ";
  const std::string c3 = form.substr(0, 3);
  // 1: the dispatch
  for (int k = 1; k <= errorlines_t::nlines; ++k) errorlines.errl(k).clear();
  int L = 1;
  double count = 0;
  extremes_reset();
  check_codes_layout();
  if (h.shortcut_done) {
    write_codes47(L);
    return;
  }
  if (c3 == "DEL") {
    // the add-on file is read beside the whole A-inverse: log det H of that sum
    if (h.need_deth) get_dethinv(false);
    write_hdelta(L);
  } else if (c3 == "GIN" || c3 == "BIN") {
    const bool split = form.substr(0, 4) == "BIN2";
    // 2-4: the merge, the check, the log determinant
    if (ss.nanim22 > 0) merge_ainv22();
    if (h.check_h22 && ss.nanim22 > 0) check_delta22();
    if (h.need_deth) {
      get_dethinv();
      if (options.details) screen() << ff("det H", h.deth) << '\n';
      if (meta_scaled()) {
        const double c = -numbers.nanim * std::log(h.meta_scale);
        screen() << ff("deth", h.deth, h.meta_scale, ss.nanim11, ss.nanim22, numbers.nanim, c, h.deth + c) << '\n';
        h.deth += c;
      }
    }
    // 5: the header
    const std::string name = rtrim(filenames.hinvfile2);
    errl(1, ff("Start writing out ", dq(name)));
    write_errlines(1, 1, false);
    gi.bin45 = c3 == "BIN";
    ElementFile out(name, gi.bin45);
    out.header();
    // 6-7: the A-inverse part
    const bool merge = h.g22.allocated() && !split && ss.nanim11 > 0;
    write_ainvplus(out, merge);
    screen() << f1d("H^{-1} : No. of non-zero elements in A^11, A^21", out.count) << '\n';
    // 9: the extras of "MISZTA3"
    if (h.apy_form == "MISZTA3") write_apyextra(out);
    // 10: the genomic block
    if (split) {
      if (ss.nanim22 > 0 && !h.g22.allocated()) {
        errl(1, ff("The split form needs the genomic block in full"));
        write_errlines(1, 1, true);
      }
      write_h22split(out.count, L);
    } else {
      if (!merge && ss.nanim22 > 0) {
        if (h.g22.allocated()) write_h22toh45(out);
        else write_h22apy3(out);
      }
      errl(++L, f3("Output file with COMPLETE H^{-1}", dq(name)));
    }
    // 11-12: the groups, the close, the codes
    if (geneticgroups.ggphantoms) write_groups(out);
    count = out.count;
    out.close();
    write_codes47(L);
  } else {
    // the options reader refuses every other form
    errl(1, ff("how houtput ", dq(h.how_houtput), ": not a form of the H-inverse file"));
    write_errlines(1, 1, true);
  }
  // 13: the summary
  hinv_summary(L, count);
  ss.jeqkk.clear();
}

}  // namespace tvn
