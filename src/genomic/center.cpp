// Centring of the marker counts before G = M M'/d is formed: every count of
// a marker becomes its deviation from twice the frequency of the counted
// allele (with the method "YANG" also divided by the marker's standard
// deviation), and the denominator d follows. The frequencies are observed,
// one half, given in a file, or estimated for the base population.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/freeread.h"
#include "common/hhinverse.h"
#include "common/labels.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/named_alloc.h"
#include "common/options.h"
#include "common/recfile.h"
#include "common/singlestep.h"
#include "common/times.h"
#include "common/units.h"
#include "genomic/genomic.h"

namespace tvn {

namespace {

// Centres marker counts held in one of two forms: doubles are overwritten in place, whereas bytes
// stay as they are and get a table of three centred values per marker. The kernels center_columns
// and center_counts treat the markers in parallel, noting trouble per marker, and leave the
// messages and the sum to the serial denominator(). center_marks stores d itself in ss_denom;
// center_xmm2 stores 1/d, and that only if ss_denom is negative on entry. Frequencies that are not
// observed must stand in the frequency vector before a kernel runs.
constexpr const char* freq_text = "Frequencies";
constexpr const char* freq_bin = "FoundFreqs.BIN";

bool yang_method() { return rtrim(hhinverse.how_grm) == "YANG"; }

// Must not return, since read_fixed_freqs goes on to use the values right after its tests.
[[noreturn]] void bad_frequencies(const std::string& file, const std::string& why) {
  errl(1, ff("File with given allele frequencies ", dq(file), ": ", why));
  errl(2, ff("... it must hold one frequency between 0 and 1 for each of the", mems.nsnp, " markers"));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

// The nsnp given frequencies of "Frequencies" (free format) or, without it,
// of the one record of "FoundFreqs.BIN"; exactly nsnp values between 0 and 1.
void read_fixed_freqs(Vec<double>& p) {
  const int64_t nsnp = p.size();
  std::vector<double> v;
  std::string file;
  // The text file takes precedence when both files exist. Its line breaks carry no meaning: the
  // values of successive lines are simply joined in marker order.
  if (std::filesystem::exists(freq_text)) {
    file = freq_text;
    LineReader in;
    if (const int e = in.open(file); e != 0) file_open_failed(file, e, false, "file");
    std::string_view line;
    std::vector<double> vals;
    while (in.next(line)) {
      if (read_all(line, vals) != ReadStatus::ok)
        bad_frequencies(file, "line " + std::to_string(in.line_no()) + " does not read");
      v.insert(v.end(), vals.begin(), vals.end());
      // One value too many settles the matter, so the rest of an overlong file is not read; the
      // size test below reports it.
      if (static_cast<int64_t>(v.size()) > nsnp) break;
    }
    in.close();
  } else if (std::filesystem::exists(freq_bin)) {
    file = freq_bin;
    RecReader r(file);
    if (!r.next()) bad_frequencies(file, "the file holds no record");
    // The length is tested before the values are fetched, and a second record is refused as well.
    // For 1000 markers the record must have 8000 bytes.
    if (r.left() != static_cast<size_t>(nsnp) * 8 || !r.eof())
      bad_frequencies(file, "the file does not hold exactly one record of " + std::to_string(nsnp) +
                                " 8-byte reals");
    v = r.get_vec<double>(static_cast<size_t>(nsnp));
    r.close();
  } else {
    errl(1, ff("File with Fixed/Founder frequencies not found!"));
    errl(2, ff("--> need \"Frequencies\" or \"FoundFreqs.BIN\""));
    write_errlines(1, 2, true);
  }
  if (static_cast<int64_t>(v.size()) != nsnp)
    bad_frequencies(file, static_cast<int64_t>(v.size()) > nsnp ? "more values than markers"
                                                                : std::to_string(v.size()) + " values");
  for (int64_t j = 1; j <= nsnp; ++j) {
    const double x = v[static_cast<size_t>(j - 1)];
    // Written as a negated range so that a NaN, which fails both comparisons, is refused too.
    if (!(x >= 0.0 && x <= 1.0))
      bad_frequencies(file, "the frequency of marker no. " + std::to_string(j) + " is " + fmt_g(x, 13, 6));
    p(j) = x;
  }
}

[[noreturn]] void invalid_code() {
  errl(1, ff("invalid option for centering of marker counts ", hhinverse.how_center));
  errl(2, ff("... valid: FREQ, HALF, BASE, FIXP, NONE (FREQ, HALF, NONE without --hinv)"));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

// The denominator of G must be positive before 1/d is formed.
void check_denominator(double d) {
  // A NaN also fails this comparison and goes on to the message.
  if (d > 0) return;
  errl(1, ff("Denominator of the genomic relationship matrix is not positive: d =", d));
  errl(2, ff("... sum of 2pq over the markers: every marker monomorphic, or given"));
  errl(3, ff("     frequencies of 0 or 1 only?"));
  write_errlines(1, 3, true);
}

// Centring for p = 0.5, where 2p = 1: the counts 0, 1, 2 become -1, 0, 1.
void subtract_one(Mat<double>& m) {
  double* a = m.data();
  const int64_t k = m.size();
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < k; ++i) a[i] -= 1.0;
}

std::string code4() { return rtrim(hhinverse.how_center); }

// The centred values of the counts 0, 1, 2 of a marker of frequency pj
// (YANG: divided by sqrt(2pq)); false: YANG and 2pq not above min_2pq.
bool count_table(double pj, bool yang, double min_2pq, double t[3]) {
  // The variance of a count, 2pq. When the function returns false, t is left unset and must not be
  // read.
  const double v = 2.0 * pj * (1.0 - pj);
  if (yang && !(v > min_2pq)) return false;
  const double s = yang ? 1.0 / std::sqrt(v) : 1.0;
  // For pj = 0.25 the values are -0.5, 0.5 and 1.5; with YANG, 2pq = 0.375 and they become about
  // -0.816, 0.816 and 2.449.
  t[0] = -2.0 * pj * s;
  t[1] = (1.0 - 2.0 * pj) * s;
  t[2] = (2.0 - 2.0 * pj) * s;
  return true;
}

// d from the 2pq of the markers in order, stopping at the first marker
// that YANG cannot scale or whose column holds a count outside 0 to 2 (bad:
// its first row from 1, 0 none; count(i, j) the count for the message).
template <class C>
double denominator(const std::vector<double>& tpq, const std::vector<int64_t>& bad, bool yang, double min_2pq,
                   C&& count) {
  const int64_t ns = static_cast<int64_t>(tpq.size());
  double d = 0;
  // A serial scan, so that the message names the first faulty marker and d is summed in the same
  // order whatever the number of threads.
  for (int64_t j = 0; j < ns; ++j) {
    const double v = tpq[static_cast<size_t>(j)];
    // The same test as in count_table: a marker skipped by the kernel for its 2pq is reported
    // here.
    if (yang && !(v > min_2pq)) {
      errl(1, ff("Building GRM using YANG's method: 2pq = 0!"));
      errl(2, ff("Monomorphic marker found - running no. =", static_cast<int32_t>(j + 1)));
      write_errlines(1, 2, true);
    }
    // Rows in bad count from 1 to keep 0 free for "none", whereas count() takes them from 0, hence
    // i - 1.
    if (const int64_t i = bad[static_cast<size_t>(j)]; i > 0) {
      errl(1, ff("Marker count outside 0 to 2: marker no.", static_cast<int32_t>(j + 1),
                 "  genotyped animal no.", static_cast<int32_t>(i)));
      errl(2, ff("... count =", count(i - 1, j)));
      write_errlines(1, 2, true);
    }
    d += v;
  }
  // Scaled markers have an expected variance of 1, so their sum is the number of markers.
  return yang ? static_cast<double>(ns) : d;
}

}  // namespace

// ---------------------------------------------------------------- kernels

double center_columns(Mat<double>& m, Vec<double>& p, bool observed, bool yang, double min_2pq) {
  // The matrix is replaced column by column, so a second call would take centred values for
  // counts. With observed set, p is output; otherwise it is input.
  const int64_t n = m.extent(1), ns = m.extent(2);
  double* a = m.data();
  // Threads share this vector, but an iteration writes only its own element; the sum is left to
  // denominator().
  std::vector<double> tpq(static_cast<size_t>(ns));
  std::vector<int64_t> bad(static_cast<size_t>(ns), 0);  // first row whose count has no table entry
#pragma omp parallel for schedule(static)
  for (int64_t j = 0; j < ns; ++j) {
    double* c = a + j * n;
    if (observed) {
      double s = 0;
      for (int64_t i = 0; i < n; ++i) s += c[i];
      // Half the mean count: 0, 1, 2, 1 over four animals give 4 / 8 = 0.5. Without animals the
      // frequency is set to 0.
      p(j + 1) = n > 0 ? s / (2.0 * static_cast<double>(n)) : 0.0;
    }
    const double pj = p(j + 1);
    tpq[static_cast<size_t>(j)] = 2.0 * pj * (1.0 - pj);
    double t[3];
    // The column keeps its counts; denominator() stops at this marker.
    if (!count_table(pj, yang, min_2pq, t)) continue;
    for (int64_t i = 0; i < n; ++i) {
      // rounded half away from zero: 0, 1, 2 for counts in (-0.5, 2.5)
      const double x = c[i];
      // The range must be tested before the cast, as the result indexes t. NaN fails the test too.
      if (!(x > -0.5 && x < 2.5)) {
        bad[static_cast<size_t>(j)] = i + 1;
        break;
      }
      // A count of 1.4 gives 1.9, truncated to 1, and takes t[1].
      c[i] = t[static_cast<int>(x + 0.5)];
    }
  }
  // The loop broke off before overwriting the faulty element, so a still holds the original count
  // for the message.
  return denominator(tpq, bad, yang, min_2pq, [&](int64_t i, int64_t j) { return a[i + j * n]; });
}

// The centred value of count c of marker j (from 0) is tab[3 * j + c]; the bytes are only read.
double center_counts(const Mat<uint8_t>& m, Vec<double>& p, bool observed, bool yang, double min_2pq,
                     std::vector<double>& tab) {
  const int64_t n = m.extent(1), ns = m.extent(2);
  const uint8_t* a = m.data();
  tab.assign(static_cast<size_t>(3 * ns), 0.0);
  std::vector<double> tpq(static_cast<size_t>(ns));
  std::vector<int64_t> bad(static_cast<size_t>(ns), 0);
#pragma omp parallel for schedule(static)
  for (int64_t j = 0; j < ns; ++j) {
    const uint8_t* c = a + j * n;
    if (observed) {
      // a sum of whole numbers: exact, as that of the counts as doubles
      int64_t s = 0;
      for (int64_t i = 0; i < n; ++i) s += c[i];
      p(j + 1) = n > 0 ? static_cast<double>(s) / (2.0 * static_cast<double>(n)) : 0.0;
    }
    const double pj = p(j + 1);
    tpq[static_cast<size_t>(j)] = 2.0 * pj * (1.0 - pj);
    double t[3];
    if (!count_table(pj, yang, min_2pq, t)) continue;
    // Markers own separate triples of tab, so the threads do not overlap.
    std::copy(t, t + 3, tab.begin() + 3 * j);
    for (int64_t i = 0; i < n; ++i)
      if (c[i] > 2) {
        bad[static_cast<size_t>(j)] = i + 1;
        break;
      }
  }
  // Converted because uint8_t is a character type and would not print as a number from a stream.
  return denominator(tpq, bad, yang, min_2pq, [&](int64_t i, int64_t j) { return static_cast<int32_t>(a[i + j * n]); });
}

// ---------------------------------------------------------------- routines

void center_marks() {
  // Entry for both storage forms: an allocated xcnt2 takes precedence over xmm2. The frequencies
  // are temporary here, and d is stored only after its check.
  hhinverse_t& h = hhinverse;
  Mat<double>& m = mems.xmm2;
  // the counts as bytes keep their values: their centred ones go to a table
  const bool bytes = mems.xcnt2.allocated();
  const int64_t nsnp = bytes ? mems.xcnt2.extent(2) : m.extent(2);
  // Gives all markers the same triple: p0 = 0.5 yields -1, 0, 1, and p0 = 0 yields the plain
  // counts 0, 1, 2.
  const auto table = [&](double p0) {
    double t[3];
    count_table(p0, false, 0.0, t);
    mems.xcnt2_tab.resize(static_cast<size_t>(3 * nsnp));
    for (int64_t j = 0; j < nsnp; ++j) std::copy(t, t + 3, mems.xcnt2_tab.begin() + 3 * j);
  };
  h.ss_denom = 0;
  const std::string code = code4();
  double d = 0;
  if (code == "FREQ" || code == "FIXP" || code == "BASE") {
    alloc_named(h.fvec, "FVEC", nsnp);
    if (code == "FIXP") read_fixed_freqs(h.fvec);
    else if (code == "BASE") mcpeek(h.fvec);
    // Only FREQ lets the kernel compute the frequencies; FIXP and BASE have filled fvec just
    // before.
    d = bytes ? center_counts(mems.xcnt2, h.fvec, code == "FREQ", yang_method(), 0.0, mems.xcnt2_tab)
              : center_columns(m, h.fvec, code == "FREQ", yang_method(), 0.0);
    screen() << ff("Marker counts have been centered using PRECOMPUTED p ", d) << '\n';
    h.fvec.clear();
  } else if (code == "HALF") {
    if (bytes) table(0.5);
    else subtract_one(m);
    // 2pq is 0.5 for p = 0.5, so 1000 markers give d = 500.
    d = 0.5 * static_cast<double>(nsnp);
    screen() << ff("Marker counts have been centered assuming p = 0.5 ") << '\n';
  } else if (code == "NONE") {
    if (bytes) table(0.0);
    d = static_cast<double>(nsnp);
  } else {
    invalid_code();
  }
  check_denominator(d);
  h.ss_denom = d;
  errorlines.errmsg = " End: centering M2";
  timing(options.details);
}

// Works on the doubles alone and, unlike center_marks, leaves fvec allocated with the frequencies
// used: observed ones, 0.5, or 0 without centring.
void center_xmm2() {
  hhinverse_t& h = hhinverse;
  Mat<double>& m = mems.xmm2;
  const int64_t nsnp = m.extent(2);
  alloc_or_stop("allocfvec", [&] {
    h.fvec.clear();
    h.fvec.alloc(nsnp);
  });
  const std::string code = code4();
  if (code == "FREQ") {
    // The threshold 1e-12 makes YANG also refuse markers whose 2pq is merely rounding noise.
    const double d = center_columns(m, h.fvec, true, yang_method(), 1e-12);
    errl(1, ff("Marker counts have been centered using observed p "));
    // A negative value asks for the scale to be set here; zero or a positive one is kept.
    if (h.ss_denom < 0) {
      check_denominator(d);
      h.ss_denom = 1.0 / d;
    }
  } else if (code == "HALF") {
    subtract_one(m);
    h.fvec.fill(0.5);
    errl(1, ff("Marker counts have been centered using p = 0.5 "));
    if (h.ss_denom < 0) {
      check_denominator(static_cast<double>(nsnp));
      // The reciprocal of 0.5 * nsnp: 1000 markers give 0.002.
      h.ss_denom = 2.0 / static_cast<double>(nsnp);
    }
  } else if (code == "BASE" || code == "FIXP") {
    screen() << ff("estimate base population/fixed frequencies - only with --hinv") << '\n';
    tvn_notyet();
  } else if (code == "NONE") {
    errl(1, ff("Marker counts have not been centered "));
    h.fvec.fill(0.0);
  } else {
    invalid_code();
  }
  tvntimes(3, 0, 1, "");
  const double since = (static_cast<double>(clock_count()) - times.tt0[2]) / static_cast<double>(times.rate);
  errl(2, ff("end centering M2", since, times.wtim));
  write_errlines(1, -2, false);
}

void mcpeek(Vec<double>& freq) {
  hhinverse_t& h = hhinverse;
  const Mat<double>& m = mems.xmm2;
  const int64_t n = m.extent(1), nsnp = m.extent(2);
  // A22 itself stays where it is: the blend of G with A22, its own inverse
  // and its file read it later; its inverse here is a copy.
  Mat<double> copy;
  // Unless a22_content is "XXX" or "A22", h.a22 is used as it stands, as the inverse.
  const Mat<double>* ainv = &h.a22;
  if (h.a22_content == "XXX") {
    if (!h.a22inv_set || !h.a22inv.allocated()) {
      screen() << ff("mcpeek: a22 not set") << '\n';
      tvn_notyet();
    }
    ainv = &h.a22inv;
  } else if (h.a22_content == "A22") {
    if (!h.a22.allocated()) {
      errl(1, ff("Base allele frequencies (centring \"BASE\"): A22 is held in APY parts only"));
      errl(2, ff("... the estimate needs the full A22: use centring \"FREQ\" or the APY form \"MISZTAL\""));
      write_errlines(1, 2, true);
    }
    alloc_reported("A22INV", n, n, [&] { copy = h.a22; });
    double logdet = 0;
    invrt_x22(copy, 3, "a22", logdet);
    ainv = &copy;
  }
  const Mat<double>& a = *ainv;
  if (a.extent(1) != n || a.extent(2) != n) {
    errl(1, ff("mcpeek: A22-inverse of order", a.extent(1), " for", n, " genotyped animals"));
    write_errlines(1, 1, true);
  }
  // r = A22^-1 1 from the lower triangle
  std::vector<double> r(static_cast<size_t>(n), 0.0);
  for (int64_t j = 1; j <= n; ++j) {
    // Row j of the symmetric matrix: first the elements from the diagonal down, then those left of
    // the diagonal.
    double s = 0;
    for (int64_t i = j; i <= n; ++i) s += a(i, j);
    for (int64_t i = 1; i < j; ++i) s += a(j, i);
    r[static_cast<size_t>(j - 1)] = s;
  }
  double s = 0;
  for (const double x : r) s += x;
  const double lim = h.base_limit;
  TextOut out("BaseFreq.dat");
  for (int64_t j = 1; j <= nsnp; ++j) {
    const double* c = &m(1, j);
    double t = 0, sum = 0;
    for (int64_t i = 0; i < n; ++i) {
      t += r[static_cast<size_t>(i)] * c[i];
      sum += c[i];
    }
    // With r = (1, 0.5) and counts 2 and 0, t = 2 and s = 1.5, so est is 0.667 against an observed
    // 0.5.
    const double est = t / (2.0 * s), obs = sum / (2.0 * static_cast<double>(n));
    freq(j) = est;
    // Written before any correction, so the file shows the raw estimate even where freq(j) is set
    // to 0 or 1.
    out << ff(static_cast<int32_t>(j), est, obs) << '\n';
    // Slight overshoots must be tested before the general range test, which would stop on them.
    // With lim = 0.05, -0.02 becomes 0 and 1.03 becomes 1, while 1.08 or exactly -0.05 stops the
    // run.
    if (est > -lim && est < 0) {
      errl(1, ff("Invalid estimate of founder frequency: SNP no.", static_cast<int32_t>(j), est));
      write_errlines(1, 1, false);
      freq(j) = 0;
    } else if (est > 1 && est < 1 + lim) {
      errl(1, ff("Invalid estimate of founder frequency: SNP no.", static_cast<int32_t>(j), est));
      write_errlines(1, 1, false);
      freq(j) = 1;
    } else if (est < 0 || est > 1) {
      // Closed before the stop, so the file ends with the line of the offending marker.
      out.close();
      errl(1, ff("Invalid estimate of founder frequency: SNP no.", static_cast<int32_t>(j), est, obs));
      errl(2, ff(" <", -lim, " or > ", 1 + lim, " -> forced stop "));
      write_errlines(1, 2, true);
    } else if (std::fabs(est - obs) > 0.2) {
      errl(1, ff("Large difference estimated & observed frequency", static_cast<int32_t>(j), est, obs));
      write_errlines(1, 1, false);
    }
  }
  out.close();
  if (options.details) screen() << ff("END mcpeek") << '\n';
}

}  // namespace tvn
