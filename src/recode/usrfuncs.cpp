// User-defined basis functions: one table per distinct covariable name of
// type "USR", read from its ".baf" file. Row v of the table holds the basis
// values at the v-th smallest distinct value that the covariable takes in
// any trait fitting it, so that a record finds its row by its value.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/codes.h"
#include "common/covmeans.h"
#include "common/freeread.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/units.h"
#include "common/usrfuncs.h"
#include "data/data.h"
#include "recode/covbases.h"

namespace tvn {

namespace {

std::string quoted(std::string_view s) { return "\"" + rtrim(s) + "\""; }

// A registered covariable name.
struct Registered {
  // Blank-padded as covariable_base returns it, so names from different traits can be compared
  // directly.
  std::string name;  // 20 characters
  std::string type;  // 3 characters
  int32_t f = 0;     // function of a "USR" name
};

// Fills usrfmat(1..n, 1..rows, f), one row per read. No covariable value is read to go with a row,
// so the file must list its rows in ascending order of the covariable value, the order of
// usrf_codes.
void read_baf(const std::string& file, int32_t f, int32_t n, int32_t rows) {
  if (options.verbose) screen() << " Read USR function from: " << quoted(file) << '\n';
  LineReader in;
  if (in.open(file) != 0) {
    errl(1, ff("Error opening file with user-defined basis function"));
    errl(2, " ... check file : " + quoted(file));
    write_errlines(1, 2, true);
  }
  std::string line;
  std::vector<double> row(static_cast<size_t>(n));
  for (int32_t v = 1; v <= rows; ++v) {
    if (!read_item(in, line, row.data(), n)) {
      errl(1, " Error reading user-defined basis function from " + quoted(file));
      errl(2, " ... occurred at record no, " + ff_item(v));
      write_errlines(1, 2, true);
    }
    for (int32_t k = 1; k <= n; ++k) usrfuncs.usrfmat(k, v, f) = row[static_cast<size_t>(k - 1)];
    if (options.details) {
      std::string l = ff("BAF");
      for (double x : row) l += ff_item(x);
      screen() << l << '\n';
    }
  }
  if (options.verbose) screen() << " ... successfully finished reading " << quoted(file) << '\n';
}

}  // namespace

// The padding of the base is dropped first: "age" with 3 functions gives "age_USR3.baf".
std::string usrfunc_file(std::string_view base, int32_t nfunc) {
  return rtrim(base) + "_USR" + std::to_string(nfunc) + ".baf";
}

// Halves round away from zero (2.5 to 3, -2.5 to -3). The binary search relies on setup_usrfuncs
// having stored the codes in ascending order.
int32_t usrfunc_level(int32_t f, double x) {
  // The bounds lie half a unit outside the 4-byte range, so the rounded value still fits the cast.
  // Written as a negated test, it also turns away NaN, which fails both comparisons.
  if (!(x > -2147483648.5 && x < 2147483647.5)) return 0;
  const int32_t v = static_cast<int32_t>(x >= 0 ? std::floor(x + 0.5) : std::ceil(x - 0.5));
  const int32_t n = usrfuncs.usrf_nlev(f);
  if (n < 1) return 0;
  const int32_t* list = &usrfuncs.usrf_codes(1, f);
  const int32_t* at = std::lower_bound(list, list + n, v);
  // The end test comes first because at == list + n must not be dereferenced.
  if (at == list + n || *at != v) return 0;
  return static_cast<int32_t>(at - list) + 1;
}

// Needs covmeans.cv_nlev and cv_codes filled beforehand, since they supply the rows. The steps
// build on each other: names give function numbers and orders, these give the table sizes, and
// only then can the files be read.
void setup_usrfuncs() {
  auto& u = usrfuncs;
  const int32_t nq = numbers.nq;
  int32_t m = 0;
  for (int32_t t = 1; t <= nq; ++t) m = std::max(m, numbers.ncov(t));
  // Upper bound on the distinct names, reached when no two traits share one: 2 traits with at most
  // 3 covariables give 6. At least 1, so that the arrays have an element without covariables.
  const int32_t n = std::max(m * nq, 1);

  // 1. work lists and the per-name fields
  std::vector<Registered> reg;
  alloc_or_stop("alloc covname", [&] {
    reg.reserve(static_cast<size_t>(n));
    u.usrf.alloc(n);
    u.usrfno.alloc(n, nq);
    u.usrfreg.alloc(n);
  });
  u.nusrf = 0;
  u.usrfreg.fill(0);

  // 2. register the covariables by name; one type per name
  for (int32_t t = 1; t <= nq; ++t)
    for (int32_t i = 1; i <= numbers.ncov(t); ++i) {
      const std::string name = covariable_base(model.covar(i, t));
      const std::string& type = mudmap.cv_type(i, t);
      auto it = std::find_if(reg.begin(), reg.end(), [&](const Registered& r) { return r.name == name; });
      if (it != reg.end()) {
        // Checked for covariables of every type, before the others are skipped below.
        if (it->type != type) {
          errl(1, ff("Error : mismatch in covariable type across traits"));
          errl(2, ff(name, " ", it->type, type));
          write_errlines(1, 2, true);
        }
        if (type != "USR") continue;
        u.usrfno(i, t) = it->f;
        // Traits may fit the same function to different orders; the largest is kept. Orders 2 and
        // 4 make one table of 4 values per row, read from the file whose name ends in "_USR4.baf".
        u.usrfreg(it->f) = std::max(u.usrfreg(it->f), model.nreg(i, t));
        continue;
      }
      reg.push_back({name, type, 0});
      if (type != "USR") continue;
      check_name4file(name, "covariable");
      const int32_t f = ++u.nusrf;
      reg.back().f = f;
      // Indexed by the position of the name in reg, unlike usrfreg, which goes by function number.
      // If a "BSP" name is registered first and a "USR" name second, usrf(2) = 1.
      u.usrf(static_cast<int32_t>(reg.size())) = f;
      u.usrfno(i, t) = f;
      u.usrfreg(f) = model.nreg(i, t);
    }

  // rows of each function: the distinct values of all its covariables
  std::vector<std::vector<int32_t>> values(static_cast<size_t>(u.nusrf) + 1);
  for (int32_t t = 1; t <= nq; ++t)
    for (int32_t i = 1; i <= numbers.ncov(t); ++i) {
      if (mudmap.cv_type(i, t) != "USR") continue;
      // Slot 0 stays empty, as functions are numbered from 1.
      auto& v = values[static_cast<size_t>(u.usrfno(i, t))];
      const int32_t nl = covmeans.cv_nlev(i, t);
      for (int32_t k = 1; k <= nl; ++k) v.push_back(covmeans.cv_codes(k, i, t));
    }
  int32_t maxcoef = 1, maxlev = 1;
  for (int32_t f = 1; f <= u.nusrf; ++f) {
    auto& v = values[static_cast<size_t>(f)];
    std::sort(v.begin(), v.end());
    // unique drops only neighbouring duplicates, hence the sort before it. Codes 10, 30 of one
    // trait and 10, 20 of another become 10, 20, 30, so value 20 has row 2.
    v.erase(std::unique(v.begin(), v.end()), v.end());
    maxcoef = std::max(maxcoef, u.usrfreg(f));
    maxlev = std::max(maxlev, static_cast<int32_t>(v.size()));
  }

  // 3. the tables
  alloc_or_stop("all usrfmat", [&] {
    // One block sized for the largest order and the most rows; a smaller function uses only its
    // first usrfreg(f) by usrf_nlev(f) part.
    u.usrfmat.alloc(maxcoef, maxlev, std::max(u.nusrf, 1));
    u.usrf_nlev.alloc(std::max(u.nusrf, 1));
    u.usrf_codes.alloc(maxlev, std::max(u.nusrf, 1));
  });
  for (int32_t f = 1; f <= u.nusrf; ++f) {
    const auto& v = values[static_cast<size_t>(f)];
    u.usrf_nlev(f) = static_cast<int32_t>(v.size());
    for (size_t k = 0; k < v.size(); ++k) u.usrf_codes(static_cast<int32_t>(k) + 1, f) = v[k];
  }

  // 4. the files
  for (const Registered& r : reg) {
    if (r.type != "USR") continue;
    const int32_t nf = u.usrfreg(r.f);
    // Each name is in reg once, so a file shared by several traits is read once.
    read_baf(usrfunc_file(r.name, nf), r.f, nf, u.usrf_nlev(r.f));
  }
}

}  // namespace tvn
