// Single-step BLUP by iteration on data with trait-specific lambda: the
// genomic and polygenic covariance matrices among traits ("VarGenRPG.dat"),
// G22, A22 and A22^-1 from their text files, and the canonical
// transformation T (T Sg T' = I, T Sp T' = diag(lambda)) with one dense
// block (G22 + lambda_k A22)^-1 per canonical trait.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "common/blasthreads.h"
#include "common/canon_lambda.h"
#include "common/eigen.h"
#include "common/eigendec_lapack.h"
#include "common/extlibs.h"
#include "common/freeread.h"
#include "common/hhinverse.h"
#include "common/labels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/parameters.h"
#include "common/randomvars.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "s1step/s1step.h"
#include "s2step/s2step.h"
#include "solvers/solvers.h"

namespace tvn {

namespace {

// The cast to unsigned char is needed because std::toupper is undefined for negative char values,
// which letters beyond ASCII can give.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A stop naming the tag, the file and the line.
[[noreturn]] void file_stop(std::string_view tag, const std::string& file, int64_t line, const std::string& what) {
  errl(1, ff("\"S2STEP\": ", tag, ": reading ", dq(file), " line " + std::to_string(line)));
  errl(2, ff("... ", what));
  write_errlines(1, 2, true);
  // The throw keeps the [[noreturn]] promise, whatever write_errlines does with its last argument.
  throw tavrin_exit{1};
}

// Lines as the parameter file reads them: 90 characters, left-adjusted.
struct line_reader {
  std::ifstream in;
  std::string name;
  // Count of lines read so far. It does not advance at the end of the file, so callers name a
  // missing line as n + 1.
  int64_t n = 0;
  bool next(std::string& line) {
    if (!read_text_line(in, line, name, n + 1)) return false;
    ++n;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The cut comes before the left adjustment, so leading blanks use up part of the 90
    // characters: after 5 blanks at most 85 characters of text survive.
    line = line.substr(0, 90);
    const size_t a = line.find_first_not_of(" \t");
    // A line of blanks and tabs becomes the empty string, which callers test with empty() to skip
    // it.
    line = a == std::string::npos ? std::string() : line.substr(a);
    return true;
  }
};

}  // namespace

// Reads one "GENO" and one "POLY" block, in either order, into full symmetric matrices, and adds
// them up in packed form. The sum is then held against the total genetic covariance in model.cov;
// on a mismatch the file wins, and both model.cov and the inverse in randomvars.sigs are replaced.
// Must run before build_superg, which reads siggeno and sigpoly.
void get_covgenrpg(int32_t n) {
  auto& cl = canon_lambda;
  const std::string file = rtrim(cl.covlambdafile);
  alloc_or_stop("sigpoly", [&] {
    cl.siggeno.alloc(n, n);
    cl.sigpoly.alloc(n, n);
  });
  cl.siggeno.fill(0.0);
  cl.sigpoly.fill(0.0);
  // Elements in one triangle with its diagonal: 3 traits give 6, the count each block has to
  // supply.
  const int32_t nh = n * (n + 1) / 2;
  std::vector<double> sum(static_cast<size_t>(nh), 0.0), el(static_cast<size_t>(nh));
  line_reader rd;
  rd.name = file;
  rd.in.open(file);
  if (!rd.in) {
    errl(1, ff("\"S2STEP\": trait-specific lambda needs the file ", dq(file), " - it cannot be opened"));
    write_errlines(1, 1, true);
  }
  screen() << ff("Reading genomic and polygenic covariances from ", dq(file)) << '\n';
  bool have_geno = false, have_poly = false;
  std::string line;
  // Ends as soon as both blocks are in, so whatever follows the second one in the file is not
  // read.
  while (!(have_geno && have_poly)) {
    // the header line
    do {
      if (!rd.next(line))
        file_stop("sigpoly", file, rd.n + 1,
                  std::string("end of the file before the ") + (have_geno ? "\"POLY\"" : "\"GENO\"") + " block");
    } while (line.empty() || line.compare(0, parameters.cmtsymbol.size(), parameters.cmtsymbol) == 0);
    screen() << line << '\n';
    // Kept because rd.n moves on with each line read, while header errors must name the header's
    // own line.
    const int64_t at = rd.n;
    if (upper(line.substr(0, 3)) != "VAR") file_stop("sigpol2", file, at, "a block must begin with \"VAR\"");
    FreeReader r(line);
    std::string word, kind;
    r.next(word);
    if (r.next(kind) != ReadStatus::ok) file_stop("sigpol2", file, at, "no kind of matrix after \"VAR\"");
    // Four letters decide, whatever the case: "genomic" becomes "GENO" and "Polygenic" becomes
    // "POLY". Padding gives shorter words the same length for the comparison and the message.
    kind = padto(upper(kind).substr(0, 4), 4);
    if (kind != "GENO" && kind != "POLY")
      file_stop("sigpol2", file, at, "kind " + dq(rtrim(kind)) + ": only \"GENO\" and \"POLY\" blocks are read");
    // A repeated block would enter the sum twice, so it is a stop and not a replacement.
    if ((kind == "GENO" && have_geno) || (kind == "POLY" && have_poly))
      file_stop("sigpol2", file, at, "a second " + dq(kind) + " block");
    int32_t order = 0;
    if (r.next(order) != ReadStatus::ok) file_stop("sigpol3", file, at, "the order of the matrix cannot be read");
    if (order != n) file_stop("sigpol3", file, at, "order " + std::to_string(order) + ", not the number of traits " +
                                                       std::to_string(n));
    // the upper triangle by rows, free format
    int32_t got = 0;
    // The elements may be spread over lines in any way, since got carries on from one line to the
    // next. They start on the line after the header, as each line gets its own reader.
    while (got < nh) {
      if (!rd.next(line)) file_stop("sigpol5", file, rd.n + 1, "end of the file within the elements");
      FreeReader e(line);
      double v = 0;
      ReadStatus st;
      // The count is tested before the next item is fetched, so anything after the last wanted
      // element on that line is left unread, even if it is no number.
      while (got < nh && (st = e.next(v)) != ReadStatus::end) {
        if (st != ReadStatus::ok) file_stop("sigpol5", file, rd.n, "an element cannot be read: " + std::string(e.last()));
        el[static_cast<size_t>(got++)] = v;
      }
    }
    std::string echo = ff(kind);
    for (double v : el) echo += ff_item(v);
    screen() << echo << '\n';
    Mat<double>& M = kind == "GENO" ? cl.siggeno : cl.sigpoly;
    // Both triangles are set because calc_candec multiplies with one of these matrices in full.
    // ihmssf counts positions from 1, hence the - 1.
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = i; j <= n; ++j) M(i, j) = M(j, i) = el[static_cast<size_t>(ihmssf(i, j, n) - 1)];
    for (int32_t k = 0; k < nh; ++k) sum[static_cast<size_t>(k)] += el[static_cast<size_t>(k)];
    (kind == "GENO" ? have_geno : have_poly) = true;
  }
  for (int32_t i = 1; i <= n; ++i) {
    std::string g = ff("geno", i), p = ff("poly", i);
    for (int32_t j = 1; j <= n; ++j) {
      g += ff_item(cl.siggeno(i, j));
      p += ff_item(cl.sigpoly(i, j));
    }
    screen() << g << '\n' << p << '\n';
  }
  screen() << ff(file, " read succesfully") << '\n';
  const int32_t kg = singlestep.krndgin;
  // The sizes are compared first, and match also guards the loop below, so model.cov is compared
  // element by element only when both hold the same number of traits. The tolerance is absolute.
  bool match = model.kkfit(kg) == n;
  for (int32_t k = 1; match && k <= nh; ++k) match = std::fabs(sum[static_cast<size_t>(k - 1)] - model.cov(k, kg)) <= numbers.zero;
  if (match) return;
  screen() << ff(" Var genomic + polygenic no match for total genetic var in *.par file") << '\n'
           << ff(" --> overwriting values from *.par file with sum ") << '\n';
  // Values can be overwritten but not the dimension, so a different number of coefficients ends
  // the run here.
  if (model.kkfit(kg) != n) stop_tag("mismatch nq");
  // Has to come before ginverse, which works in place: afterwards sum holds the inverse and no
  // longer the covariances.
  for (int32_t k = 1; k <= nh; ++k) model.cov(k, kg) = sum[static_cast<size_t>(k - 1)];
  std::vector<double> eig(static_cast<size_t>(n));
  double logdet = 0;
  int32_t rank = 0;
  ginverse(sum.data(), eig.data(), logdet, numbers.zero, rank, n, 0);
  // Less than full rank means there is no ordinary inverse to put into the mixed model equations.
  if (rank != n) stop_tag("sum rank");
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j)
      randomvars.sigs(i, j, kg) = randomvars.sigs(j, i, kg) = sum[static_cast<size_t>(ihmssf(i, j, n) - 1)];
  programmed_pause();
}

// Loads one of three n x n matrices among genotyped animals; any name other than "g22mod" and
// "a22mat" selects A22^-1. One element per line is enough for a symmetric pair, from either
// triangle. Pairs not listed stay zero, and of a pair listed twice the last value counts.
void read_grmmod(int32_t n, std::string_view which) {
  auto& h = hhinverse;
  const std::string file = which == "g22mod" ? "GRMmod.dat" : which == "a22mat" ? "A22.dat" : "A22Inv.dat";
  Mat<double>& M = which == "g22mod" ? h.g22 : which == "a22mat" ? h.a22 : h.a22inv;
  // At least 1 x 1, so the matrix exists even without genotyped animals.
  alloc_or_stop(which == "g22mod" ? "cang22" : "cana22", [&] { M.alloc(std::max(n, 1), std::max(n, 1)); });
  M.fill(0.0);
  line_reader rd;
  rd.name = file;
  rd.in.open(file);
  if (!rd.in) {
    errl(1, ff("\"S2STEP\": cannot open ", dq(file)));
    write_errlines(1, 1, true);
  }
  std::string line;
  int64_t count = 0;
  // Here the end of the file is the normal way out, as no count of elements is given in advance.
  while (rd.next(line)) {
    if (line.empty()) continue;
    FreeReader r(line);
    int32_t i = 0, j = 0, a = 0, b = 0;
    double v = 0;
    // The two animal codes must be present and readable, but are not used further: rows and
    // columns are placed by i and j alone.
    if (r.next(i) != ReadStatus::ok || r.next(j) != ReadStatus::ok || r.next(v) != ReadStatus::ok ||
        r.next(a) != ReadStatus::ok || r.next(b) != ReadStatus::ok)
      file_stop("read_x22", file, rd.n, "not five items (row, column, value and two animal codes): " + line.substr(0, 60));
    if (i < 1 || j < 1 || i > n || j > n)
      file_stop("read_x22", file, rd.n, "row or column outside 1 to " + std::to_string(n));
    M(i, j) = M(j, i) = v;
    ++count;
  }
  screen() << ff("read_x22 ", count) << '\n';
}

void lapack_eigen2(int32_t n, double abstol, double* w, double* A, double* Z) {
  syevr_checked("S2STEP", true, n, A, n, abstol, w, Z, n);
}

void calc_candec(int32_t n, double* eig, const double* G, const double* P, double* T) {
  const size_t nn = static_cast<size_t>(n) * n;
  std::vector<double> L(P, P + nn), Li, M(nn, 0.0), V(nn);
  int info = 0;
  dpotrf_("L", &n, L.data(), &n, &info, 1);
  if (info != 0) lapack_rank(info, 6, "S2STEP", 6, "DPOTRF", false);
  // DPOTRF leaves the strict upper triangle as it was, here elements of P. It is zeroed because
  // the products below run over all k and would pick them up.
  for (int32_t j = 0; j < n; ++j)
    for (int32_t i = 0; i < j; ++i) L[static_cast<size_t>(j) * n + i] = 0.0;
  Li = L;
  dtrtri_("L", "N", &n, Li.data(), &n, &info, 1, 1);
  if (info != 0) lapack_rank(info, 6, "S2STEP", 6, "DTRTRI", false);
  // M = L^-1 G L^-T
  std::vector<double> W(nn, 0.0);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) {
      double s = 0;
      for (int32_t k = 0; k < n; ++k) s += Li[static_cast<size_t>(k) * n + i] * G[static_cast<size_t>(j) * n + k];
      W[static_cast<size_t>(j) * n + i] = s;
    }
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) {
      double s = 0;
      for (int32_t k = 0; k < n; ++k) s += W[static_cast<size_t>(k) * n + i] * Li[static_cast<size_t>(k) * n + j];
      M[static_cast<size_t>(j) * n + i] = s;
    }
  lapack_eigen2(n, 1e-10, eig, M.data(), V.data());
  // M is similar to P^-1 G, so its eigenvalues are the same, while M is symmetric and suits a
  // symmetric solver.
  std::string e = ff("Eigenvalues of P^(-1)G");
  for (int32_t i = 0; i < n; ++i) e += ff_item(eig[i]);
  screen() << e << '\n';
  if (n <= 20) {
    screen() << ff("Eigenvectors of P^(-1)G") << '\n';
    for (int32_t i = 0; i < n; ++i) {
      std::string r = ff(i + 1);
      for (int32_t j = 0; j < n; ++j) r += ff_item(V[static_cast<size_t>(j) * n + i]);
      screen() << r << '\n';
    }
  }
  // T = V' L^-1
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) {
      double s = 0;
      for (int32_t k = 0; k < n; ++k) s += V[static_cast<size_t>(i) * n + k] * Li[static_cast<size_t>(j) * n + k];
      T[static_cast<size_t>(j) * n + i] = s;
    }
}

// Builds the inverse of the genotyped animals' combined genomic and polygenic covariance in
// canonical form. T splits one system of order n * nq into nq systems of order n, each with its
// own lambda. s2_h22_canonical later applies these blocks between T and T'.
void build_superg() {
  auto& cl = canon_lambda;
  auto& ss = singlestep;
  auto& h = hhinverse;
  const int32_t nq = numbers.nq, n = ss.nanim22;
  alloc_or_stop("suprg0", [&] { cl.inewcan.alloc(std::max(n, 1), nq); });
  for (int32_t g = 1; g <= n; ++g)
    for (int32_t t = 1; t <= nq; ++t) cl.inewcan(g, t) = (g - 1) * nq + t;
  alloc_or_stop("ceig", [&] {
    cl.ceig.alloc(nq);
    cl.qmat.alloc(nq, nq);
  });
  calc_candec(nq, cl.ceig.data(), cl.sigpoly.data(), cl.siggeno.data(), cl.qmat.data());
  alloc_or_stop("zhzddd", [&] { ss.zhzddd.alloc(std::max(n, 1), std::max(n, 1), nq); });
  for (int32_t k = 1; k <= nq; ++k) {
    // Slices are contiguous and stored by columns, so LAPACK can factor and invert each in place.
    double* a = &ss.zhzddd(1, 1, k);
    for (int32_t j = 1; j <= n; ++j)
      for (int32_t i = 1; i <= n; ++i) ss.zhzddd(i, j, k) = h.g22(i, j) + cl.ceig(k) * h.a22(i, j);
    screen() << ff("ceig", k, cl.ceig(k)) << '\n';
    const blas_one_thread one;  // the library's threads would change the inverse
    int info = 0;
    dpotrf_("L", &n, a, &n, &info, 1);
    if (info != 0) {
      errl(1, ff("\"S2STEP\": zhzddd2: G22 + lambda A22 of canonical trait", k, " is not positive definite (DPOTRF code",
                 info, ")"));
      write_errlines(1, 1, true);
    }
    // Needs the Cholesky factor left in the slice by DPOTRF, and returns the lower triangle of the
    // inverse.
    dpotri_("L", &n, a, &n, &info, 1);
    if (info != 0) {
      errl(1, ff("\"S2STEP\": zhzddd3: the inverse of G22 + lambda A22 of canonical trait", k, " failed (DPOTRI code",
                 info, ")"));
      write_errlines(1, 1, true);
    }
    // The products read whole columns of a slice, so the upper triangle is filled as well.
    for (int32_t j = 1; j <= n; ++j)
      for (int32_t i = 1; i < j; ++i) ss.zhzddd(i, j, k) = ss.zhzddd(j, i, k);
  }
  // Each slice needs both matrices, so they are released after the last one. a22inv stays, being
  // subtracted in the products and in the diagonal.
  h.g22.clear();
  h.a22.clear();
}

// Order matters: the covariances and the matrices from file have to be in place before
// build_superg, which uses them and then frees G22 and A22.
void build_superh1() {
  auto& ss = singlestep;
  const int32_t nq = numbers.nq;
  canon_lambda.g_order = "trtxani";
  screen() << ff(ss.nanim22, nq, ss.nanim22 * nq, " ", canon_lambda.g_order) << '\n';
  get_covgenrpg(nq);
  read_grmmod(ss.nanim22, "g22mod");
  read_grmmod(ss.nanim22, "a22mat");
  read_grmmod(ss.nanim22, "a22inv");
  build_superg();
  set_parallels();
}

}  // namespace tvn
