// The blocks of the NRM inverse of the hybrid marker model by animal type:
// A^12 and A^21 between the non-genotyped and the genotyped animals, A^11
// among the non-genotyped ones (its values, or its Cholesky factor for the
// "choles" imputation) and, for a polygenic effect of the genotyped
// animals alone, A22^-1 from "A22Inv.dat".
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/fformat.h"
#include "common/linked_list.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "genomic/genomic.h"
#include "ordering/ordering.h"
#include "relinv/relinv.h"
#include "hybrid/hybrid.h"
#include "hybrid/impute.h"
#include "s1step/s1step.h"
#include "solvers/solvers.h"

namespace tvn {

namespace {

bool genotyped(int32_t a) { return singlestep.itvec(a) == 2 || singlestep.itvec(a) == 3; }
bool plain(int32_t a) { return singlestep.itvec(a) == 1; }

std::string summary(std::string_view label, int64_t a, int64_t b) {
  return fformat("(1x,a,t52,'=',(t53,5i13))", {label, a, b});
}

// A block between the non-genotyped and the genotyped animals: rows rows,
// by rows of the non-genotyped animals (a21 false) or of the genotyped ones,
// into first, col, val; returns its element count.
int64_t load_a12(int32_t ieff, int32_t iped, int32_t nanim, bool a21, int32_t rows, int64_t cap,
                 Vec<int64_t>& first, Vec<int32_t>& col, Vec<double>& val) {
  const singlestep_t& ss = singlestep;
  linked_list_t st;
  alloc_lnklst(st, rows, std::max<int64_t>(cap, 1), true);
  st.lnktxt = padto(a21 ? "A^21" : "A^12", 12);
  for_nrm_elements(ieff, iped, nanim, [&](int32_t r, int32_t c, double v) {
    int32_t u = 0, g = 0;
    if (plain(r) && genotyped(c)) {
      u = r;
      g = c;
    } else if (genotyped(r) && plain(c)) {
      u = c;
      g = r;
    } else {
      return;
    }
    if (a21) knkzhz3(ss.ieqkk(g), ss.ieqkk(u), v, st);
    else knkzhz3(ss.ieqkk(u), ss.ieqkk(g), v, st);
  });
  compress_lnklst(st, rows);
  first = std::move(st.ifirst);
  col = std::move(st.ivcol);
  val = std::move(st.zhz);
  return st.nrczhz;
}

void empty_rows(int32_t rows, Vec<int64_t>& first, Vec<int32_t>& col, Vec<double>& val) {
  first.clear();
  first.alloc(int64_t{rows} + 1);
  first.fill(1);
  col.clear();
  val.clear();
}

a11_factor_t the_factor;

}  // namespace

a11_factor_t& hybrid_a11_factor() { return the_factor; }

void get_a12(int32_t ieff, int32_t iped, int32_t nanim) {
  mems_t& mm = mems;
  const int32_t n1 = singlestep.nanim11;
  if (singlestep.nanim22 < 1) {
    mm.nrc12 = mm.nrc22 = 0;
    screen() << ff("get_a12: no genotyped animals") << '\n';
    return;
  }
  mm.nrc12 = load_a12(ieff, iped, nanim, false, n1, mm.nnz_a12, mm.kfirst, mm.kvcol, mm.zhza12);
  screen() << summary("No. of elements in A^{12} =", mm.nrc12, n1) << '\n';
}

void get_a21(int32_t ieff, int32_t iped, int32_t nanim) {
  mems_t& mm = mems;
  const int32_t n2 = singlestep.nanim22;
  if (n2 < 1) return;
  if (mm.nrc12 < 1) {
    empty_rows(n2, mm.kfirst2, mm.kvcol2, mm.zhza21);
    return;
  }
  if (options.details) screen() << ff("start get_a21", n2, mm.nrc12) << '\n';
  mm.nrc12 = load_a12(ieff, iped, nanim, true, n2, mm.nrc12, mm.kfirst2, mm.kvcol2, mm.zhza21);
  screen() << summary("No. of elements in A^{21} =", mm.nrc12, n2) << '\n';
}

void get_a222() {
  mems_t& mm = mems;
  const int32_t n2 = singlestep.nanim22;
  if (n2 < 1) return;
  const std::string name = "A22Inv.dat";
  std::error_code ec;
  std::ifstream in(name);
  if (!std::filesystem::exists(name, ec) || !in) {
    errl(1, ff("Hybrid model, polygenic effect \"a22only\": file \"", name, "\" not found"));
    errl(2, ff("... it holds the inverse of A22 (an A22-only run of \"--hinv\" writes it)"));
    write_errlines(1, 2, true);
  }
  // (row, column, value, line) at (max, min) of the two indices
  std::vector<std::tuple<int32_t, int32_t, double, int64_t>> e;
  std::string line;
  int64_t nline = 0;
  while (std::getline(in, line)) {
    ++nline;
    std::istringstream s(line);
    int64_t a = 0, b = 0;
    double v = 0;
    if (!(s >> a >> b >> v)) break;
    if (a < 1 || b < 1 || a > n2 || b > n2) {
      errl(1, ff("File \"", name, "\", line", nline, ": indices", a, b));
      errl(2, ff("... must be running numbers of genotyped animals, 1 to", n2));
      write_errlines(1, 2, true);
    }
    e.emplace_back(static_cast<int32_t>(std::max(a, b)), static_cast<int32_t>(std::min(a, b)), v, nline);
  }
  mm.nnz_a22 = static_cast<int64_t>(e.size());
  screen() << ff("nnza22", mm.nnz_a22) << '\n';
  std::stable_sort(e.begin(), e.end(), [](const auto& x, const auto& y) {
    return std::tie(std::get<0>(x), std::get<1>(x)) < std::tie(std::get<0>(y), std::get<1>(y));
  });
  // a pair listed in both triangles (or twice) is one element
  std::vector<std::tuple<int32_t, int32_t, double, int64_t>> u;
  for (const auto& x : e) {
    if (!u.empty() && std::get<0>(u.back()) == std::get<0>(x) && std::get<1>(u.back()) == std::get<1>(x)) {
      const double a = std::get<2>(u.back()), b = std::get<2>(x);
      if (std::abs(a - b) > 1e-8 * std::max(std::abs(a), std::abs(b)) + 1e-14) {
        errl(1, ff("File \"", name, "\": element", std::get<0>(x), std::get<1>(x), " listed twice with values", a, b));
        errl(2, ff("... lines", std::get<3>(u.back()), " and", std::get<3>(x)));
        write_errlines(1, 2, true);
      }
      continue;
    }
    u.push_back(x);
  }
  const int64_t nz = static_cast<int64_t>(u.size());
  mm.kfirst3.clear();
  mm.kvcol3.clear();
  mm.zhza22.clear();
  mm.kfirst3.alloc(int64_t{n2} + 1);
  mm.kvcol3.alloc(std::max<int64_t>(nz, 1));
  mm.zhza22.alloc(std::max<int64_t>(nz, 1));
  mm.kfirst3.fill(0);
  for (const auto& x : u) ++mm.kfirst3(std::get<0>(x));
  int64_t s = 1;
  for (int32_t i = 1; i <= n2; ++i) {
    const int64_t c = mm.kfirst3(i);
    mm.kfirst3(i) = s;
    s += c;
  }
  mm.kfirst3(n2 + 1) = s;
  for (int64_t p = 1; p <= nz; ++p) {
    mm.kvcol3(p) = std::get<1>(u[static_cast<size_t>(p - 1)]);
    mm.zhza22(p) = std::get<2>(u[static_cast<size_t>(p - 1)]);
  }
  mm.nrc22 = nz;
  screen() << fformat("(1x,a,t52,'=',(t53,2i13,a))", {"No. of elements in A^{22} =", mm.nrc22, int64_t{n2}, " a222"})
           << '\n';
}

void split_nrm(int32_t ieff, int32_t iped, bool skip11) {
  mems_t& mm = mems;
  const singlestep_t& ss = singlestep;
  const int32_t nanim = numbers.nanim;
  count_ainv(ieff, iped, nanim);
  get_a12(ieff, iped, nanim);
  get_a21(ieff, iped, nanim);
  if (ss.krndpoly >= 1 && rtrim(mm.how_poly) == "a22only") get_a222();
  if (rtrim(mm.how_mmea11) == "addin" && skip11) return;
  linked_list.nrczhz = 0;
  const int32_t n1 = ss.nanim11;
  if (n1 < 1) return;
  // A^11 by rows of its lower triangle, the diagonal last in each row
  get_a11(ieff, iped);
  a11_upper33(n1);
  mm.nrc11 = linked_list.nrczhz;
  if (rtrim(mm.how_impute) != "choles" || mm.mam11_done) return;
  const linked_list_t& l = linked_list;
  a11_factor_t& c = hybrid_a11_factor();
  screen() << ff("end a11sym", n1, mm.nnz_a11, mm.nrc11) << '\n';
  chol_a11(csr_of(n1, n1, l.ifirst, l.ivcol, l.zhz), numbers.zero, c);
  mm.nlnz_a11 = c.f.maxlnz;  // for the summary: the factor goes with the imputation
  errl(1, ff(" symbfact: nnops =", factor_opcount(c.f, n1)));
  errl(2, ff(" nrczhz", c.nrczhz, n1, " nofsub", c.nofsub, " maxlnz", c.f.maxlnz, " fill", c.f.maxlnz - c.nrczhz));
  write_errlines(1, 2, false);
  // the factor serves the imputation; A^11 is loaded again for the equations
  free_lnklst(linked_list);
  linked_list.nrczhz = 0;
}

}  // namespace tvn
