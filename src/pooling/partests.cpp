// The part estimates of penalised pooling: every covariance matrix of every
// part analysis, from the part files of the list or from one single file,
// and the counts of the residual pairs the parts estimate.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

#include "common/combinations.h"
#include "common/eigen.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/freeread.h"
#include "common/itsum.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/plpool.h"
#include "common/units.h"
#include "parfile/parfile.h"
#include "pooling/pooling.h"

namespace tvn {

// Each trait number is checked for its range and then against the ones before it, so the first
// fault from the left is the one reported. The readers below come here through check_traits with
// numbers.mfit as the limit, because the numbers later serve as subscripts of combinations.pairs.
void check_part_traits(const std::string& file, int32_t part, const std::vector<int32_t>& tr, int32_t ntraits,
                       const std::string& more) {
  auto stop = [&](const std::vector<std::string>& l) {
    int last = 0;
    for (const std::string& s : l) errl(++last, s);
    if (!more.empty()) errl(++last, more);
    write_errlines(1, last, true);
  };
  const int32_t n = static_cast<int32_t>(tr.size());
  for (int32_t i = 0; i < n; ++i) {
    const int32_t t = tr[static_cast<size_t>(i)];
    if (t < 1 || t > ntraits)
      stop({ff("Error: *trait no.* out of range in file ", "\"" + file + "\"", " "),
            ff(" ... value found =", t, "  allowed are 1 to", ntraits), ff(" ... part no.", part)});
    for (int32_t j = 0; j < i; ++j)
      if (tr[static_cast<size_t>(j)] == t)
        stop({ff("Error: trait no.", t, " given twice for a part in file ", "\"" + file + "\""),
              ff(" ... part no.", part)});
  }
}

namespace {

// A stop about matrix name of part no. part (file): what is wrong with it,
// the file and the part, then the further lines.
[[noreturn]] void part_matrix_stop(const std::string& file, int32_t part, const std::string& name,
                                   const std::string& what, const std::vector<std::string>& more) {
  errl(1, ff("Error: ", what.empty() ? "Reading covariance matrix for " : "Covariance matrix for ",
             "\"" + name + "\"", what));
  errl(2, ff("File: ", "\"" + file + "\"", part));
  int last = 2;
  for (const std::string& l : more) errl(++last, l);
  write_errlines(1, last, true);
  throw tavrin_exit{1};  // not reached
}


}  // namespace

// Takes the matrix as n x n, column by column, and tests symmetry, then the variances, then the
// eigenvalues. The later steps lean on the earlier ones, since the correlations need two agreeing
// triangles and variances above 0. It returns only for a matrix that passes.
void check_part_matrix(const std::string& file, int32_t part, const std::string& name, int32_t n,
                       const std::vector<double>& a) {
  auto A = [&](int32_t i, int32_t j) { return a[static_cast<size_t>(i - 1) + static_cast<size_t>(j - 1) * n]; };
  const std::string not_sym = " is not symmetric", not_psd = " is not positive semi-definite";
  // symmetric to rounding: the difference of the two triangles against the
  // scale of the element (its variances, or the element itself)
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = j + 1; i <= n; ++i) {
      const double u = A(j, i), l = A(i, j);
      // fabs under the root, as the signs of the variances are not yet checked here. With
      // variances 4 and 9 the scale is 6, so covariances of 3 and 3.1 differ by 0.1 against 6 *
      // part_tolerance. The elements themselves take over as the scale where a variance is 0.
      const double scale = std::max({std::sqrt(std::fabs(A(i, i) * A(j, j))), std::fabs(u), std::fabs(l)});
      // Written as a negated <= so that a NaN in either triangle also stops; two zeros on a scale
      // of 0 still pass. The test of the variances below is negated for the same reason.
      if (!(std::fabs(u - l) <= part_tolerance * scale))
        part_matrix_stop(file, part, name, not_sym,
                         {" ... element " + std::to_string(j) + "," + std::to_string(i) + " is " + real_text(u) +
                              ", element " + std::to_string(i) + "," + std::to_string(j) + " is " + real_text(l),
                          " ... its rows hold both triangles: the same value above and below the diagonal"});
    }
  // positive semi-definite to rounding: no variance below 0, a variance of
  // 0 with covariances of 0, and the matrix of the others on the scale of
  // their variances with no eigenvalue below 0
  std::vector<int32_t> pos;
  for (int32_t i = 1; i <= n; ++i) {
    const double v = A(i, i);
    if (!(v >= 0.0))
      part_matrix_stop(file, part, name, not_psd,
                       {" ... the variance of trait " + std::to_string(i) + " of the part is " + real_text(v)});
    if (v > 0.0) {
      pos.push_back(i);
      continue;
    }
    for (int32_t j = 1; j <= n; ++j)
      if (j != i && A(i, j) != 0.0)
        part_matrix_stop(file, part, name, not_psd,
                         {" ... the variance of trait " + std::to_string(i) + " of the part is 0, its covariance with"
                          " trait " + std::to_string(j) + " is " + real_text(A(i, j))});
  }
  const int32_t m = static_cast<int32_t>(pos.size());
  if (m < 2) return;
  std::vector<double> h(static_cast<size_t>(m) * (m + 1) / 2), eig(static_cast<size_t>(m)),
      vec(static_cast<size_t>(m) * m);
  for (int32_t x = 1; x <= m; ++x)
    for (int32_t y = x; y <= m; ++y) {
      const int32_t i = pos[static_cast<size_t>(x - 1)], j = pos[static_cast<size_t>(y - 1)];
      // Dividing by the standard deviations frees the test from the units of the traits. Variances
      // 4 and 9 with covariance 3 give 3 / 6 = 0.5 and eigenvalues 1.5 and 0.5; covariance 7 gives
      // 7 / 6 and a smallest eigenvalue of about -0.17, which no covariance matrix can have. The
      // mean of the two triangles evens out the rounding let through above.
      h[ihmssf(x, y, m) - 1] = 0.5 * (A(i, j) + A(j, i)) / std::sqrt(A(i, i) * A(j, j));
    }
  double es = 0.0;
  int32_t ineg = 0;
  // The limit handed over is -part_tolerance times the order, not 0, so that a singular matrix
  // whose smallest eigenvalue comes out slightly negative by rounding is still accepted. The
  // message below takes eig[m - 1] as the smallest, which relies on descending order.
  eigem(h.data(), eig.data(), numbers.zero, -part_tolerance * m, es, m, vec.data(), m, ineg, true);
  if (ineg == 0) return;
  part_matrix_stop(file, part, name, not_psd,
                   {" ... the smallest eigenvalue of its correlation matrix is " +
                    real_text(eig[static_cast<size_t>(m - 1)]) + ", below 0"});
}

// Reads the n rows in turn, both triangles, and hands the whole to check_part_matrix, so a caller
// gets back only a matrix that passed. Former contents and size of a do not matter, as it is set
// up anew.
void read_part_matrix(LineReader& in, const std::string& file, int32_t part, const std::string& name, int32_t n,
                      std::vector<double>& a) {
  a.assign(static_cast<size_t>(n) * n, 0.0);
  std::vector<double> row(static_cast<size_t>(n));
  std::string line;
  for (int32_t i = 1; i <= n; ++i) {
    const ItemRead r = read_item_whole(in, line, row.data(), n);
    if (!r.ok()) {
      std::vector<std::string> more = {ff("No. of traits =", n),
                                       " ... " + r.fault("row " + std::to_string(i) + " of " + std::to_string(n))};
      if (r.kind != ItemRead::Got::end)
        more.push_back(" ... each row of a matrix of order " + std::to_string(n) + " holds " + std::to_string(n) +
                       " values (a row missing?)");
      part_matrix_stop(file, part, name, "", more);
    }
    for (int32_t c = 1; c <= n; ++c) a[static_cast<size_t>(i - 1) + static_cast<size_t>(c - 1) * n] = row[static_cast<size_t>(c - 1)];
  }
  check_part_matrix(file, part, name, n, a);
}

namespace {

constexpr size_t line_width = 90;

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

void alloc_parts() {
  auto& p = plpool;
  // itsum.nfiles has to be final by now, as it sizes the last dimension; the single file is
  // counted first for this reason. The floor of 1 keeps a valid extent when there are no parts.
  const int32_t m = numbers.mfit, kr = numbers.krand, n = std::max(itsum.nfiles, 1);
  alloc_or_stop("alloc pcovs", [&] {
    p.itr.alloc_b(Bounds{0, m}, Bounds{1, n});
    p.pcovs.alloc_b(Bounds{1, m}, Bounds{1, m}, Bounds{0, kr}, Bounds{1, n});
  });
  p.itr.fill(0);
  p.pcovs.fill(0.0);
}

[[noreturn]] void stop2(const std::string& l1, const std::string& l2, const std::string& more) {
  errl(1, l1);
  errl(2, l2);
  int last = 2;
  if (!more.empty()) errl(++last, more);
  write_errlines(1, last, true);
  throw tavrin_exit{1};  // not reached
}

// A part holds 1..mfit traits: its matrices are held at the order of the
// pooled ones.
void check_count(const std::string& file, int32_t part, int32_t n, const std::string& more = {}) {
  // Tested before any array is sized by n: a negative n turned into size_t would ask for a huge
  // length.
  if (n < 1 || n > numbers.mfit)
    stop2(ff("Error: no. of traits out of range in file ", quoted(file), part),
          ff(" ... no. of traits =", n, "  allowed are 1 to", numbers.mfit), more);
}

// Its trait numbers: each once and within 1..mfit.
void check_traits(const std::string& file, int32_t part, const std::vector<int32_t>& tr,
                  const std::string& more = {}) {
  check_part_traits(file, part, tr, numbers.mfit, more);
}

// The single file: the first line of a part (n, the trait numbers and an
// optional weight), then the upper triangles of matrices 0..krand.
struct single_part {
  int32_t n = 0;
  std::vector<int32_t> traits;
  bool weighted = false;
  double weight = 1.0;
  // Entry j is matrix j, its upper triangle row by row: for n = 3 the order is 11, 12, 13, 22, 23,
  // 33. from_single_file unpacks it in the same order.
  std::vector<std::vector<double>> upper;
};

enum class SingleRead { part, end };

// Reads and checks the next part without touching plpool or itsum, so that from_single_file can
// run it over the file twice. done is the number of parts before it and gives the part number done
// + 1 in messages. The result end means that nothing but blank lines was left; a part broken off
// halfway is a stop, not an end.
SingleRead read_single(LineReader& in, const std::string& file, int32_t done, single_part& sp) {
  auto fail = [&](const std::string& l1) {
    errl(1, l1);
    errl(2, ff("  Info for", done, " parts read so far"));
    write_errlines(1, 2, true);
  };
  std::string line;
  while (true) {
    if (!in.next(line)) return SingleRead::end;
    if (line.find_first_not_of(" \t\r") != std::string::npos) break;
  }
  const std::string first = line.substr(0, line_width);
  FreeReader r(first);
  // A fresh part, as the caller passes the same sp each time and upper grows by push_back: old
  // matrices would otherwise stay in front of the new ones.
  sp = single_part{};
  if (r.next(sp.n) != ReadStatus::ok) fail(ff("Error: reading no. of traits from ", quoted(file)));
  check_count(file, done + 1, sp.n, ff("  Info for", done, " parts read so far"));
  sp.traits.assign(static_cast<size_t>(sp.n), 0);
  for (auto& t : sp.traits)
    if (r.next(t) != ReadStatus::ok) fail(ff("Error: reading trait no.s from ", quoted(file)));
  check_traits(file, done + 1, sp.traits, ff("  Info for", done, " parts read so far"));
  double w = 0.0;
  // The weight is optional: whatever does not read as a number here leaves the default of 1 and
  // weighted false. One that does read must be above 0, and the negated test turns away a NaN too.
  if (r.next(w) == ReadStatus::ok) {
    if (!(w > 0.0)) fail(ff("Error: weight of a part must be positive: ", w, "  file ", quoted(file)));
    sp.weighted = true;
    sp.weight = w;
  }
  const int32_t nn = sp.n * (sp.n + 1) / 2;
  for (int32_t j = 0; j <= numbers.krand; ++j) {
    std::vector<double> v(static_cast<size_t>(nn));
    if (!read_item(in, line, v.data(), nn)) fail(ff("Error: Reading covariance matrix for RE", j));
    std::vector<double> a(static_cast<size_t>(sp.n) * sp.n);
    size_t e = 0;
    for (int32_t i = 0; i < sp.n; ++i)
      for (int32_t c = i; c < sp.n; ++c)
        a[static_cast<size_t>(i) + static_cast<size_t>(c) * sp.n] =
            a[static_cast<size_t>(c) + static_cast<size_t>(i) * sp.n] = v[e++];
    check_part_matrix(file, done + 1, rtrim(model.krandom(j)), sp.n, a);
    sp.upper.push_back(std::move(v));
  }
  return SingleRead::part;
}

// Two passes over one file: the first only counts and checks the parts, as the arrays need their
// number, the second stores them. The weights and a file name for each part are filled in here as
// well, so that later steps find them by part number.
void from_single_file() {
  auto& p = plpool;
  const std::string file = rtrim(filenames.part_sinfile);
  require_regular_input(file, "Part estimates file");
  LineReader in;
  if (const int err = in.open(file); err != 0) {
    // the parts of the run: nothing to pool without them
    errl(1, ff("Error: cannot open the single file of part estimates ", quoted(file)));
    errl(2, ff(" ... ", err == ENOENT ? "file does not exist" : "file cannot be read"));
    write_errlines(1, 2, true);
  }
  single_part sp;
  itsum.nfiles = 0;
  while (read_single(in, file, itsum.nfiles, sp) == SingleRead::part) ++itsum.nfiles;
  alloc_parts();
  alloc_or_stop("alloc pcovs", [&] {
    itsum.weights.alloc(std::max(itsum.nfiles, 1));
    itsum.fnames.alloc(std::max(itsum.nfiles, 1));
  });
  itsum.weights.fill(1.0);
  itsum.fnames.fill(file);
  in.rewind();
  for (int32_t k = 1; k <= itsum.nfiles; ++k) {
    if (read_single(in, file, k - 1, sp) != SingleRead::part) stop_tag("single part file");
    p.itr(0, k) = sp.n;
    for (int32_t i = 1; i <= sp.n; ++i) p.itr(i, k) = sp.traits[static_cast<size_t>(i - 1)];
    // One weight anywhere makes the run weighted; parts without one keep the 1.0 filled in above.
    if (sp.weighted) {
      options.weighted = true;
      itsum.weights(k) = sp.weight;
    }
    for (int32_t j = 0; j <= numbers.krand; ++j) {
      size_t e = 0;
      for (int32_t i = 1; i <= sp.n; ++i)
        for (int32_t c = i; c <= sp.n; ++c) p.pcovs(i, c, j, k) = p.pcovs(c, i, j, k) = sp.upper[static_cast<size_t>(j)][e++];
      if (j == 0) penpooling_detail::count_residual_pairs(k);
    }
  }
  in.close();
  screen() << ff("no. of part analyses ", itsum.nfiles) << '\n';
}

// Takes one part from each file of itsum.fnames in a single pass, since itsum.nfiles is known
// beforehand. The trait numbers go into itr before the matrices are read, as the counting of pairs
// at matrix 0 needs them.
void from_part_files() {
  auto& p = plpool;
  const int32_t kr = numbers.krand;
  alloc_parts();
  std::string line;
  for (int32_t k = 1; k <= itsum.nfiles; ++k) {
    const std::string file = rtrim(itsum.fnames(k));
    check_filex("PartEst.s", file, "Part estimates file");
    LineReader in;
    if (const int err = in.open(file); err != 0) file_open_failed(file, err, false, "file");
    int32_t n = 0;
    if (!read_item(in, line, &n, 1)) {
      errl(1, ff("Error: reading no. of traits from ", quoted(file)));
      write_errlines(1, 1, true);
    }
    check_count(file, k, n);
    std::vector<int32_t> tr(static_cast<size_t>(n));
    if (const ItemRead got = read_item_whole(in, line, tr.data(), n); !got.ok()) {
      errl(1, ff("Error: reading trait no.s from ", quoted(file)));
      errl(2, " ... " + got.fault("the " + std::to_string(n) + " trait numbers"));
      write_errlines(1, 2, true);
    }
    check_traits(file, k, tr);
    p.itr(0, k) = n;
    for (int32_t i = 1; i <= n; ++i) p.itr(i, k) = tr[static_cast<size_t>(i - 1)];

    // The loop reads krand + 1 blocks, and each number must lie in 0..krand and be new, so after
    // the last block none can be missing. The blocks may therefore come in any order.
    std::vector<char> seen(static_cast<size_t>(kr) + 1, 0);
    std::vector<double> a;
    for (int32_t b = 0; b <= kr; ++b) {
      // header: matrix number, order, name in fixed columns
      int32_t m = -1, order = -1;
      bool ok = in.next(line);
      if (ok) {
        // Characters 1-4 hold the matrix number, 5-8 the order and 13-32 the name; 9-12 are
        // skipped. The size tests matter because substr throws when it starts beyond the end of
        // the line.
        const std::string f1 = line.substr(0, 4), f2 = line.size() > 4 ? line.substr(4, 4) : std::string();
        FreeReader rm(f1), ro(f2);
        ok = rm.next(m) == ReadStatus::ok && ro.next(order) == ReadStatus::ok;
      }
      if (!ok) {
        errl(1, ff("Error: reading the header line of a covariance matrix from ", quoted(file)));
        errl(2, ff(" ... block no.", b + 1, "  of", kr + 1));
        write_errlines(1, 2, true);
      }
      const std::string name = rtrim(line.size() > 12 ? line.substr(12, 20) : std::string());
      // each matrix once: a block missing would be pooled as an estimate of zero
      if (m < 0 || m > kr || seen[static_cast<size_t>(m)]) {
        errl(1, ff("Error: covariance matrix no.", m, " in file ", quoted(file)));
        errl(2, m < 0 || m > kr ? ff(" ... allowed are 0 to", kr) : ff(" ... given twice"));
        write_errlines(1, 2, true);
      }
      seen[static_cast<size_t>(m)] = 1;
      if (order != n) {
        errl(1, ff("Order of fit & no. of traits do not agree"));
        errl(2, ff("File: ", quoted(file), k));
        errl(3, ff("No. of traits =", n));
        errl(4, ff("Order of fit: ", quoted(name), order));
        write_errlines(1, 4, true);
      }
      if (name != rtrim(model.krandom(m))) {
        errl(1, ff("Mismatch in model/random effects names"));
        errl(2, ff("Random effect no.", m));
        errl(3, ff("Name in model: ", quoted(rtrim(model.krandom(m)))));
        errl(4, ff("Name in file: ", quoted(name)));
        write_errlines(1, 4, true);
      }
      read_part_matrix(in, file, k, name, n, a);
      // i and c are positions within the part, not pooled trait numbers: the element belongs to
      // traits itr(i,k) and itr(c,k).
      for (int32_t c = 1; c <= n; ++c)
        for (int32_t i = 1; i <= n; ++i)
          p.pcovs(i, c, m, k) = a[static_cast<size_t>(i - 1) + static_cast<size_t>(c - 1) * n];
      if (m == 0) penpooling_detail::count_residual_pairs(k);
    }
    in.close();
  }
}

}  // namespace

namespace penpooling_detail {

// The loops cover the full square, so a covariance counts under both orders of its traits: a part
// with traits 2 and 5 and no zero adds 1 to (2,2), (2,5), (5,2) and (5,5). The counts are added to
// what is there; nothing is reset here.
void count_residual_pairs(int32_t k) {
  const auto& p = plpool;
  const int32_t n = p.itr(0, k);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t c = 1; c <= n; ++c) {
      const double v = p.pcovs(i, c, 0, k);
      if (v != 0.0 || std::isnan(v)) combinations.pairs(p.itr(c, k), p.itr(i, k)) += 1;
    }
}

}  // namespace penpooling_detail

void collect_part_ests() {
  if (plpool.part_singlin) from_single_file();
  else from_part_files();
}

}  // namespace tvn
