// Pedigree tests: a pedigree list filled by hand and the lines of a file.
#pragma once

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "common/records.h"
#include "support/tvn_test.h"

namespace tvn::test {

struct Trio {
  int32_t id, sire, dam;
};

// The full pedigree list of the given animals (identities ascending, parents
// among them or 0), as the pedigree list leaves it.
inline void fill_list(std::vector<Trio> t) {
  std::sort(t.begin(), t.end(), [](const Trio& a, const Trio& b) { return a.id < b.id; });
  const int32_t n = static_cast<int32_t>(t.size());
  auto& pl = pedigreelist;
  numbers.nanim = n;
  pl.idvec.alloc_b(Bounds{0, n});
  pl.idvec(0) = numbers.ibig;
  pl.jdvec.alloc(n);
  pl.kdvec.alloc(n);
  const auto run = [&](int32_t id) -> int32_t {
    if (id == 0) return 0;
    for (int32_t i = 0; i < n; ++i)
      if (t[i].id == id) return i + 1;
    ADD_FAILURE() << "parent " << id << " not listed";
    return 0;
  };
  for (int32_t i = 1; i <= n; ++i) pl.idvec(i) = t[i - 1].id;
  for (int32_t i = 1; i <= n; ++i) {
    pl.jdvec(i) = run(t[i - 1].sire);
    pl.kdvec(i) = run(t[i - 1].dam);
  }
}

inline std::vector<std::string> file_lines(const std::string& path) {
  std::vector<std::string> v;
  std::istringstream in(read_file(path));
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// A statistics line: label from column 2, "=" in column 45, the count in 10
// columns and, when pct >= 0, the percentage in 7 columns and "%".
inline std::string stat_line(const std::string& label, long count, double pct = -1) {
  std::string s = " " + label;
  s.resize(44, ' ');
  char b[40];
  std::snprintf(b, sizeof b, "=%10ld", count);
  s += b;
  if (pct >= 0) {
    std::snprintf(b, sizeof b, "%7.1f%%", pct);
    s += b;
  }
  return s;
}

}  // namespace tvn::test
