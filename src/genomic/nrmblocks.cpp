// The blocks of the NRM inverse for the genotyped animals: the non-genotyped
// relatives kept in block 1, the counts of the blocks, and A^11, A^12, A^21
// and A^22 in one-based compressed rows, built element by element in the
// row-linked store of relinv and compressed in place.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/fformat.h"
#include "common/geninverse.h"
#include "common/hhinverse.h"
#include "common/labels.h"
#include "common/linked_list.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/named_alloc.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "genomic/genomic.h"
#include "mme/mme.h"
#include "relinv/relinv.h"

namespace tvn {

namespace {

bool geno(int32_t t) { return t == 2 || t == 3; }

// Summary line of two integers ("=" in column 52).
std::string f2_two(std::string_view label, int64_t a, int64_t b) {
  return fformat("(1x,a,t52,'=',(t53,5i13))", {label, a, b});
}

// The classes of an element of the NRM inverse between animals r and c.
enum class block_t { none, a11, a12, a22 };

block_t classify(int32_t r, int32_t c) {
  const singlestep_t& ss = singlestep;
  const int32_t tr = ss.itvec(r), tc = ss.itvec(c);
  if (tr == 1 && tc == 1) return ss.mmty(r) && ss.mmty(c) ? block_t::a11 : block_t::none;
  if (tr == 1 && geno(tc)) return ss.mmty(r) ? block_t::a12 : block_t::none;
  if (tc == 1 && geno(tr)) return ss.mmty(c) ? block_t::a12 : block_t::none;
  return block_t::a22;
}

// The stored triangle of a symmetric block: "LOW" (max, min) or "UPP"
// (min, max) of the running numbers; anything else stores nothing.
bool triangle(std::string_view tri, int32_t a, int32_t b, int32_t& i, int32_t& j) {
  if (tri.substr(0, 3) == "LOW") {
    i = std::max(a, b);
    j = std::min(a, b);
    return true;
  }
  if (tri.substr(0, 3) == "UPP") {
    i = std::min(a, b);
    j = std::max(a, b);
    return true;
  }
  return false;
}

// The elements that place(r, c, i, j) puts at (i, j) into the store st of
// rows rows and capacity cap, compressed; the link array is released.
template <class Place>
void load_block(int32_t ieff, int32_t iped, int32_t nanim, int32_t rows, int64_t cap, const char* name,
                Place&& place, linked_list_t& st) {
  alloc_lnklst(st, rows, cap, true);
  st.lnktxt = padto(name, 12);
  for_nrm_elements(ieff, iped, nanim, [&](int32_t r, int32_t c, double v) {
    int32_t i = 0, j = 0;
    if (place(r, c, i, j)) knkzhz3(i, j, v, st);
  });
  compress_lnklst(st, rows);
  st.inext.clear();
}

// The compressed arrays of store st moved into a block of mems.
void move_block(linked_list_t& st, Vec<int64_t>& first, Vec<int32_t>& col, Vec<double>& val) {
  first = std::move(st.ifirst);
  col = std::move(st.ivcol);
  val = std::move(st.zhz);
  st = linked_list_t{};
}

// A^12 (rows the kept non-genotyped animals) or, transposed, A^21 (rows
// the genotyped animals) of rows rows and capacity cap into the store st.
void load_a12(bool a21, int32_t ieff, int32_t iped, int32_t nanim, int32_t rows, int64_t cap,
              linked_list_t& st) {
  const singlestep_t& ss = singlestep;
  load_block(ieff, iped, nanim, rows, cap, a21 ? "A^21" : "A^12",
             [&](int32_t r, int32_t c, int32_t& i, int32_t& j) {
               if (classify(r, c) != block_t::a12) return false;
               const bool r1 = ss.itvec(r) == 1;
               const int32_t k = ss.keqkk(r1 ? r : c), g = ss.ieqkk(r1 ? c : r);
               i = a21 ? g : k;
               j = a21 ? k : g;
               return true;
             },
             st);
}

// The elements of the NRM inverse by the classes of cls into mems.nnz_a11,
// nnz_a12, nnz_a22 (set to 0 first); their total in nnrminverse.nnrm and
// returned.
int64_t count_blocks(int32_t ieff, int32_t iped, int32_t nanim, block_t (*cls)(int32_t, int32_t)) {
  mems_t& mm = mems;
  mm.nnz_a11 = mm.nnz_a12 = mm.nnz_a22 = 0;
  int64_t total = 0;
  for_nrm_elements(ieff, iped, nanim, [&](int32_t r, int32_t c, double) {
    ++total;
    switch (cls(r, c)) {
      case block_t::a11: ++mm.nnz_a11; break;
      case block_t::a12: ++mm.nnz_a12; break;
      case block_t::a22: ++mm.nnz_a22; break;
      case block_t::none: break;
    }
  });
  nnrminverse.nnrm = static_cast<int32_t>(total);
  return total;
}

// An empty block of rows rows (every row pointer 1).
void empty_block(int32_t rows, Vec<int64_t>& first, Vec<int32_t>& col, Vec<double>& val) {
  alloc_named(first, "KFIRST", static_cast<int64_t>(rows) + 1);
  first.fill(1);
  col.clear();
  val.clear();
}

}  // namespace

void for_nrm_elements(int32_t ieff, int32_t iped, int32_t nanim, element_sink put) {
  const pedigreelist_t& pl = pedigreelist;
  if (!pl.iranno.allocated() || ieff < 1 || ieff > pl.iranno.ubound()) stop_tag("nrm blocks: effect");
  const int32_t m = pl.iranno(ieff);
  if (iped >= 1 && iped != m) stop_tag("nrm blocks: relationship matrix of another effect");
  const int32_t order = pl.nannew.allocated() && m >= 1 && m <= pl.nannew.ubound() ? pl.nannew(m) : -1;
  if (order != nanim || order != numbers.nanim) {
    errl(1, ff("NRM inverse of relationship matrix", m, ": order", order));
    errl(2, ff("... the blocks of the genotyped animals need", numbers.nanim, " animals, rows scanned",
               nanim));
    write_errlines(1, 2, true);
  }
  const bool incore = geninverse.nrmcore.allocated() && geninverse.nrmcore(ieff);
  int64_t k = 0;
  auto checked = [&](int32_t r, int32_t c, double v) {
    ++k;
    if (c < 1 || c > r || r > nanim) {
      const std::string src = incore ? "NRM inverse in core" : nrm_filename(m);
      errl(1, ff("***** ERROR : Reading file \"", src, "\""));
      errl(2, ff("      element", k, ": row", r, " column", c, " - not 1 <= column <= row <=", nanim));
      write_errlines(1, 2, true);
    }
    put(r, c, v);
  };
  nrm44(ieff, analysis_relsources(), checked);
}

void count_related() {
  singlestep_t& ss = singlestep;
  const pedigreelist_t& pl = pedigreelist;
  const int32_t n = numbers.nanim;
  if (pl.jdwec.extent(1) < n || pl.kdwec.extent(1) < n || ss.itvec.size() < n) {
    errl(1, ff("count_related: pedigree or animal types missing for the", n, " animals"));
    write_errlines(1, 1, true);
  }
  alloc_named(ss.mmty, "MMTY", n);
  alloc_named(ss.keqkk, "KEQKK", n);
  ss.mmty.fill(false);
  ss.keqkk.fill(0);
  // ancestors of genotyped animals
  for (int32_t l = n; l >= 1; --l) {
    if (!geno(ss.itvec(l)) && !ss.mmty(l)) continue;
    const int32_t s = pl.jdwec(l, 1), d = pl.kdwec(l, 1);
    if (s > 0) ss.mmty(s) = true;
    if (d > 0) ss.mmty(d) = true;
  }
  // descendants, through non-genotyped animals, of genotyped or marked ones
  for (int32_t m = 1; m <= n; ++m) {
    if (ss.itvec(m) != 1 || ss.mmty(m)) continue;
    const int32_t s = pl.jdwec(m, 1), d = pl.kdwec(m, 1);
    if ((s > 0 && (ss.mmty(s) || geno(ss.itvec(s)))) || (d > 0 && (ss.mmty(d) || geno(ss.itvec(d)))))
      ss.mmty(m) = true;
  }
  int32_t k = 0;
  for (int32_t m = 1; m <= n; ++m)
    if (ss.itvec(m) == 1 && ss.mmty(m)) ss.keqkk(m) = ++k;
  hhinverse.nanim11r = k;
  screen() << f2("No. of non-genotyped relatives of genotypes", k) << '\n'
           << f2("No. of genotyped animals + their relatives ", static_cast<int64_t>(k) + ss.nanim22) << '\n';
}

void count_aainv(int32_t ieff, int32_t iped, int32_t nanim) {
  mems_t& mm = mems;
  const singlestep_t& ss = singlestep;
  mm.nnz_a11 = mm.nnz_a12 = mm.nnz_a22 = 0;
  if (ss.nanim22 < 1) {
    screen() << ff("count_aainv: no genotyped animals") << '\n';
    return;
  }
  // without non-genotyped animals A^22 still has its elements to count
  if (ss.nanim11 < 1) screen() << ff("count_aainv: no un-genotyped animals") << '\n';
  if (ss.mmty.size() < nanim) stop_tag("count_aainv before count_related");
  const int64_t total = count_blocks(ieff, iped, nanim, classify);
  errl(1, f2("Total no. of NNZ in A^{-1} read   ", total));
  errl(2, f2("No. of NNZ in submatrix A^11 - reduced ", mm.nnz_a11));
  errl(3, f2("No. of NNZ in submatrix A^12 - reduced", mm.nnz_a12));
  errl(4, f2("No. of NNZ in submatrix A^22 - triangl", mm.nnz_a22));
  write_errlines(1, 4, false);
}

void get_aa11(int32_t ieff, int32_t iped, int32_t n, std::string_view tri) {
  const singlestep_t& ss = singlestep;
  load_block(ieff, iped, numbers.nanim, n, mems.nnz_a11, "A^11",
             [&](int32_t r, int32_t c, int32_t& i, int32_t& j) {
               return classify(r, c) == block_t::a11 && triangle(tri, ss.keqkk(r), ss.keqkk(c), i, j);
             },
             linked_list);
  mems.nrc11 = linked_list.nrczhz;
  screen() << f2_two("No. of non-zero elements in A^{11}", mems.nrc11, n) << '\n';
}

void get_aa12(int32_t ieff, int32_t iped, int32_t nanim, int32_t nrows) {
  mems_t& mm = mems;
  const singlestep_t& ss = singlestep;
  if (ss.nanim22 < 1) {
    screen() << ff("get_aa12: no genotyped animals") << '\n';
    mm.nrc12 = mm.nrc22 = 0;
    return;
  }
  linked_list_t st;
  load_a12(false, ieff, iped, nanim, nrows, mm.nnz_a12, st);
  mm.nrc12 = st.nrczhz;
  move_block(st, mm.kfirst, mm.kvcol, mm.zhza12);
  screen() << f2_two("No. of elements in A^{12}", mm.nrc12, nrows) << '\n';
}

void get_aa21(int32_t ieff, int32_t iped, int32_t nanim) {
  mems_t& mm = mems;
  const singlestep_t& ss = singlestep;
  if (ss.nanim22 < 1) return;
  if (mm.nrc12 < 1) {
    // no product with A^21 may read a block left from earlier use
    empty_block(ss.nanim22, mm.kfirst2, mm.kvcol2, mm.zhza21);
    mm.nrc12 = 0;
    return;
  }
  if (options.details) screen() << ff("start get_a21", ss.nanim22, mm.nrc12) << '\n';
  linked_list_t st;
  load_a12(true, ieff, iped, nanim, ss.nanim22, mm.nrc12, st);
  mm.nrc12 = st.nrczhz;
  move_block(st, mm.kfirst2, mm.kvcol2, mm.zhza21);
  screen() << f2_two("No. of non-zero elements in A^{21}", mm.nrc12, ss.nanim22) << '\n';
}

void get_aa22(int32_t ieff, int32_t iped, int32_t n, std::string_view tri) {
  mems_t& mm = mems;
  const singlestep_t& ss = singlestep;
  linked_list_t st;
  load_block(ieff, iped, numbers.nanim, n, mm.nnz_a22, "A^22",
             [&](int32_t r, int32_t c, int32_t& i, int32_t& j) {
               return geno(ss.itvec(r)) && geno(ss.itvec(c)) && triangle(tri, ss.ieqkk(r), ss.ieqkk(c), i, j);
             },
             st);
  mm.nrc22 = st.nrczhz;
  move_block(st, mm.kfirst3, mm.kvcol3, mm.zhza22);
  screen() << f2_two("No. of non-zero elements in A^{22}", mm.nrc22, n) << '\n';
}

void knkzhz3(int32_t row, int32_t column, double x, linked_list_t& st) {
  lnkzhz_add(st, row, 1, &column, &x);
}

void lnkzhz3(int32_t row, int32_t column, double x, linked_list_t& st) {
  if (row < 1 || column < 1) return;
  lnkzhz_add(st, row, 1, &column, &x);
}

void a11_upper33(int32_t n) {
  linked_list_t& l = linked_list;
  const int64_t cap = l.zhz.size();
  linked_list_t w;
  alloc_lnklst(w, n, cap, true);
  w.lnktxt = padto("a11upper", 12);
  for (int32_t i = 1; i <= n; ++i) {
    for (int64_t p = l.ifirst(i); p < l.ifirst(i + 1); ++p) lnkzhz3(l.ivcol(p), i, l.zhz(p), w);
    if (i % 100000 == 0) screen() << ff("a11upper", i) << '\n';
  }
  screen() << ff(cap, w.nrczhz) << '\n';
  compress_lnklst(w, n);
  l.ifirst = std::move(w.ifirst);
  l.ivcol = std::move(w.ivcol);
  l.zhz = std::move(w.zhz);
  l.nrczhz = w.nrczhz;
}

// ------------------------------------------------------------ A^11 of all non-genotyped animals

namespace {

// The classes of an element between animals r and c by their types alone:
// a group (type 9) counts with the genotyped animals.
block_t classify_all(int32_t r, int32_t c) {
  const singlestep_t& ss = singlestep;
  const bool r1 = ss.itvec(r) == 1, c1 = ss.itvec(c) == 1;
  if (r1 && c1) return block_t::a11;
  if (r1 || c1) return block_t::a12;
  return block_t::a22;
}

}  // namespace

void count_ainv(int32_t ieff, int32_t iped, int32_t nanim) {
  mems_t& mm = mems;
  const singlestep_t& ss = singlestep;
  mm.nnz_a11 = mm.nnz_a12 = mm.nnz_a22 = 0;
  const int64_t total = count_blocks(ieff, iped, nanim, classify_all);
  if (ss.nanim22 <= 0) {
    mm.nnz_a12 = mm.nnz_a22 = 0;
    screen() << ff("count_ainv: no genotyped animals") << '\n';
    return;
  }
  if (ss.nanim11 <= 0) {
    mm.nnz_a12 = mm.nnz_a11 = 0;
    screen() << ff("count_ainv: no un-genotyped animals") << '\n';
    return;
  }
  errl(1, f2("Total no. of NNZ in A^{-1}", total));
  errl(2, f2("No. of NNZ in submatrix A^11", mm.nnz_a11));
  errl(3, f2("No. of NNZ in submatrix A^12", mm.nnz_a12));
  errl(4, f2("No. of NNZ in submatrix A^22", mm.nnz_a22));
  write_errlines(1, 4, false);
}

void get_a11(int32_t ieff, int32_t iped) {
  const singlestep_t& ss = singlestep;
  const int32_t n = ss.nanim11;
  load_block(ieff, iped, numbers.nanim, n, mems.nnz_a11, "ZHZA11",
             [&](int32_t r, int32_t c, int32_t& i, int32_t& j) {
               return classify_all(r, c) == block_t::a11 && triangle("UPP", ss.ieqkk(r), ss.ieqkk(c), i, j);
             },
             linked_list);
  mems.nrc11 = linked_list.nrczhz;
  screen() << fformat("(1x,a,t52,'=',(t53,5i13))", {"No. of elements in A^{11} =", mems.nrc11, mems.nnz_a11, n})
           << '\n';
}

}  // namespace tvn
