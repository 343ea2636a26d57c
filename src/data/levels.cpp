// Level code lists of the first data scan: every value that identifies a
// level becomes an integer code and enters the sorted list of its effect;
// codes of genetic effects are checked against their pruned pedigree.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "common/codes.h"
#include "common/datafile.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/idindex.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "data/data.h"
#include "data/scan.h"

namespace tvn {

namespace scan1st {

namespace {

// Message lines end with the reading-error lines naming the current record
// as the one that failed.
[[noreturn]] void record_failed(int k) { data_err(2, datafile.ndatrec - 1, k); }

std::string quoted(std::string_view s) {
  std::string q(1, '"');
  q += rtrim(s);
  q += '"';
  return q;
}

// The code of a value: its integer part, truncated towards zero; a value
// outside the 4-byte range, below the lowest valid code of its kind, or not
// a number stops the run; a value that is not whole gets a warning.
int32_t level_code(double x, int32_t lowest, std::string_view name) {
  const double tr = std::trunc(x);
  if (!(tr >= lowest && tr <= static_cast<double>(numbers.ibig))) {
    if (tr >= -2147483648.0 && tr <= 2147483647.0)
      errl(1, ff("Invalid effect code : ", rtrim(name), x, static_cast<int32_t>(tr)));
    else if (std::isfinite(tr) && std::fabs(tr) < 9.2e18)
      errl(1, ff("Invalid effect code : ", rtrim(name), x, static_cast<int64_t>(tr)));
    else
      errl(1, ff("Invalid effect code : ", rtrim(name), x));
    record_failed(1);
  }
  const int32_t code = static_cast<int32_t>(tr);
  if (std::fabs(x - code) > code_tolerance) {
    errl(1, ff("Non-integer value for code variable:", x, " truncated to", code));
    errl(2, ff("Effect: ", quoted(name), " Record no.", datafile.ndatrec));
    errl(3, ff("... data file ", quoted(filenames.datfile)));
    write_errlines(1, 3, false);
  }
  return code;
}

// A value of the control variable of a random regression: its whole
// number is the level at which the basis functions are evaluated, so a
// value that is not whole (beyond the tolerance of codes) stops the run:
// cut to its whole part it would put records of other values together.
void check_control_value(double x, std::string_view name) {
  if (!(std::fabs(x - std::trunc(x)) > code_tolerance)) return;
  const int64_t line = datrec_line();
  const std::string at = line > 0 ? ", line " + std::to_string(line) : ", record " + std::to_string(datafile.ndatrec);
  errl(1, " Data file " + quoted(filenames.datfile) + at + ": the control variable " + quoted(name) +
              " of a random regression is " + real_text(x) + ", not a whole number");
  errl(2, " ... the basis functions are evaluated at the whole values of the control variable:");
  errl(3, "     give it in a unit in which every value is a whole number");
  record_failed(3);
}

void add_code(int32_t t, int32_t ieff, ListKind kind, int32_t code, std::string_view name) {
  switch (kind) {
    case ListKind::fixed: {
      const int32_t cap = levels.fx_maxlev;
      accum_codelist(code, ieff, t, &levels.fx_nlev(ieff, t),
                     cap >= 1 ? &levels.fx_codes(1, ieff, t) : nullptr, cap, name);
      return;
    }
    case ListKind::random: {
      const int32_t k = random_matrix(ieff, t);
      if (k < 1 || k > numbers.krand) stop_tag("random effect without matrix");
      const int32_t cap = levels.rn_maxlev;
      accum_codelist(code, k, 1, &levels.rn_nlev(k), cap >= 1 ? &levels.rn_codes(1, k) : nullptr,
                     cap, name);
      return;
    }
    case ListKind::extra: {
      const int32_t cap = levels.ex_maxlev;
      accum_codelist(code, ieff, t, &levels.ex_nlev(ieff, t),
                     cap >= 1 ? &levels.ex_codes(1, ieff, t) : nullptr, cap, name);
      return;
    }
    case ListKind::control: {
      const int32_t cap = levels.mm_maxlev;
      accum_codelist(code, ieff, 1, &levels.mm_nlev(ieff),
                     cap >= 1 ? &levels.mm_codes(1, ieff) : nullptr, cap, name);
      return;
    }
    case ListKind::time: {
      const int32_t cap = levels.tv_maxlev;
      accum_codelist(code, 1, t, &levels.tv_nlev(t), cap >= 1 ? &levels.tv_codes(1, t) : nullptr,
                     cap, name);
      return;
    }
  }
}

}  // namespace

int32_t random_matrix(int32_t r, int32_t t) {
  int32_t k = model.nranno(r, t);
  if (k == 0 && options.sigam && model.nranno2.allocated()) k = model.nranno2(r, t);
  return k;
}

void accum_levels(int32_t t, int32_t ieff, ListKind kind, double x, std::string_view name) {
  if (kind == ListKind::control) check_control_value(x, name);
  add_code(t, ieff, kind, level_code(x, kind == ListKind::random ? 1 : 0, name), name);
}

int32_t interaction_mlev2(int32_t f, int32_t t) {
  const int32_t c = mudmap.fx_dcolno2(f, t);
  int32_t lst = mudmap.fx_trno.allocated() ? mudmap.fx_trno(f, t) : t;
  if (lst < 1) lst = t;
  return datafile.mlevels(c, lst);
}

void accum_interaction(int32_t t, int32_t f, double x1, double x2, std::string_view name) {
  const int32_t c1 = level_code(x1, 0, name), c2 = level_code(x2, 0, name);
  int32_t code = 0;
  int64_t k = 0;
  const int32_t m2 = interaction_mlev2(f, t);
  if (!interaction_code(c1, c2, m2, code, k)) {
    errl(1, ff("Invalid code for interaction : ", rtrim(name), c1, c2));
    errl(2, ff("  ... code of the second variable must be below", k, " (no. of levels given:", m2,
               "), the combined code at most", numbers.ibig));
    record_failed(2);
  }
  add_code(t, f, ListKind::fixed, code, name);
}

namespace {

// The position (from 0) of the first of the ascending codes[0..n) not below
// code (n: none), by a bisection without branches on the codes: every
// record looks its codes up.
int32_t first_not_below(const int32_t* codes, int32_t n, int32_t code) {
  if (n < 1) return 0;
  const int32_t* base = codes;
  for (int32_t len = n; len > 1;) {
    const int32_t half = len / 2;
    base += half & -static_cast<int32_t>(base[half - 1] < code);
    len -= half;
  }
  return static_cast<int32_t>(base - codes) + (*base < code);
}

// Where the codes of the lists being built were last found, by list (the
// address of its first code) and code: every record looks its codes up, and
// nearly all of them are in their lists already. A position serves only
// while the list holds the code there, so one that an insertion has moved,
// or one of another list at the same address, is searched again; negative
// codes and codes beyond the table are always searched.
class SeenPositions {
 public:
  // The position of code in codes[0..n) when the table knows it, else -1.
  int32_t known(const int32_t* codes, int32_t n, int32_t code) {
    if (code < 0 || code >= max_code) return -1;
    const std::vector<int32_t>& p = of(codes);
    if (static_cast<size_t>(code) >= p.size()) return -1;
    const int32_t at = p[static_cast<size_t>(code)] - 1;
    return at >= 0 && at < n && codes[at] == code ? at : -1;
  }
  void note(const int32_t* codes, int32_t code, int32_t at) {
    if (code < 0 || code >= max_code) return;
    std::vector<int32_t>& p = of(codes);
    if (static_cast<size_t>(code) >= p.size())
      p.resize(std::min(std::max(static_cast<size_t>(code) + 1, 2 * p.size()), static_cast<size_t>(max_code)), 0);
    p[static_cast<size_t>(code)] = at + 1;
  }
  void clear() {
    lists_.clear();
    lists_.shrink_to_fit();
    last_ = 0;
  }

 private:
  static constexpr int32_t max_code = 1 << 18;
  static constexpr size_t max_lists = 64;
  std::vector<int32_t>& of(const int32_t* codes) {
    if (last_ < lists_.size() && lists_[last_].first == codes) return lists_[last_].second;
    for (size_t k = 0; k < lists_.size(); ++k)
      if (lists_[k].first == codes) return lists_[last_ = k].second;
    if (lists_.size() >= max_lists) lists_.clear();
    lists_.emplace_back(codes, std::vector<int32_t>{});
    last_ = lists_.size() - 1;
    return lists_.back().second;
  }
  std::vector<std::pair<const int32_t*, std::vector<int32_t>>> lists_;
  size_t last_ = 0;
};

SeenPositions& seen_positions() {
  static SeenPositions s;
  return s;
}

// The running numbers of the pruned pedigree list last looked up: every
// record with a genetic effect looks its animal up in a list of up to
// millions of identities.
struct PedlistIndex {
  const int32_t* at = nullptr;
  int32_t size = -1;
  IdIndex index{nullptr, 0};
};
PedlistIndex& pedlist_cache() {
  static PedlistIndex c;
  return c;
}
const IdIndex& pedlist_index(const int32_t* list, int32_t n) {
  PedlistIndex& c = pedlist_cache();
  if (c.at != list || c.size != n) c = PedlistIndex{list, n, IdIndex(list, n)};
  return c.index;
}

}  // namespace

void accum_codelist(int32_t code, int32_t ieff, int32_t it, int32_t* nlev, int32_t* codes,
                    int32_t maxlev, std::string_view name) {
  const int32_t n = *nlev;
  SeenPositions& seen = seen_positions();
  if (n == 0) {
    *nlev = 1;
    check_maxlevs(code, ieff, it, *nlev, maxlev, name);
    codes[0] = code;
    seen.note(codes, code, 0);
    return;
  }
  if (code > codes[n - 1]) {
    *nlev = n + 1;
    check_maxlevs(code, ieff, it, *nlev, maxlev, name);
    codes[n] = code;
    seen.note(codes, code, n);
    return;
  }
  if (code == codes[n - 1] || seen.known(codes, n, code) >= 0) return;
  const int32_t lo = first_not_below(codes, n, code);
  seen.note(codes, code, lo);
  if (codes[lo] == code) return;
  *nlev = n + 1;
  check_maxlevs(code, ieff, it, *nlev, maxlev, name);
  for (int32_t i = n; i > lo; --i) codes[i] = codes[i - 1];
  codes[lo] = code;
}

void release_lookup_tables() {
  seen_positions().clear();
  pedlist_cache() = PedlistIndex{};
}

void check_maxlevs(int32_t code, int32_t ieff, int32_t it, int32_t nlev, int32_t maxlev,
                   std::string_view name) {
  if (nlev <= maxlev) return;
  errl(1, ff("***** ERROR scanning data: too many levels ! *****"));
  errl(2, ff("  Effect : ", quoted(name), ";  Code : ", code));
  errl(3, ff("  Trait no. :", it, ";  Effect no. :", ieff));
  errl(4, ff("  Record no. ", datafile.ndatrec));
  errl(5, ff("  Max.  no. of levels allowed : ", maxlev));
  int last = 5;
  if (maxlev < 1) {
    errl(6, "");
    errl(7, ff("  Could you have forgotten to specify the maximum no. of "));
    errl(8, ff("  levels in the parameter file (description of data) ??? "));
    last = 8;
  }
  write_errlines(1, last, true);
}

void check_pedlist(int32_t t, int32_t r, double x, std::string_view name) {
  int32_t id = 0;
  const IdCheck c = animal_identity(x, id);
  if (c != IdCheck::ok) {
    errl(1, ff("invalid effect code : ", rtrim(name), x));
    errl(2, identity_problem(c, x));
    record_failed(2);
  }
  if (id < 1) {
    errl(1, ff("invalid effect code : ", rtrim(name), x, id));
    record_failed(1);
  }
  const int32_t k = random_matrix(r, t);
  const int32_t h = pedigreelist.iranno(k);
  const int32_t n = pedigreelist.nannew(h);
  const auto& idw = pedigreelist.idwec;
  if (n < 1 || id < idw(1, h) || id > idw(n, h)) {
    errl(1, ff("Genetic effect code in data not found in pedigree list !"));
    errl(2, ff("   ID in data :", id, ";  Record no. :", datafile.ndatrec));
    record_failed(2);
  }
  const int32_t* list = &idw(1, h);
  // the running number from the table of the list, confirmed by the list
  // itself; a miss is searched
  const int32_t run = pedlist_index(list, n).find(id);
  if (run > 0 && run <= n && list[run - 1] == id) return;
  const int32_t p = first_not_below(list, n, id);
  if (p < n && list[p] == id) return;
  errl(1, ff("Genetic effect code in data not found in pedigree!"));
  errl(2, ff("   ID in data :", id, ";  Record no. :", datafile.ndatrec));
  record_failed(2);
}

}  // namespace scan1st

}  // namespace tvn
