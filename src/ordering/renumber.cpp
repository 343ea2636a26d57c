// The subjects' equation lists in the rows of the ordered system
// ("recoded3.bin" or the in-core copy), and the re-ordering of the
// equations during the iterations when the assembly meets a coefficient
// outside the pattern of the symbolic factorisation.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/data_incore.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/linked_list.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/parameters.h"
#include "common/recfile.h"
#include "common/sparse.h"
#include "common/units.h"
#include "ordering/adjacstore.h"
#include "ordering/ordering.h"
#include "ordering/work.h"

namespace tvn {

using ordering_detail::alloc_named;

namespace {

[[noreturn]] void list_error(const std::string& file, int64_t subject, const std::string& why) {
  errl(1, ff("Renumbering the recoded data: \"", file, "\""));
  errl(2, ff("-> subject", subject, why));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

int32_t new_row(int32_t e) {
  const auto& m = orders.ieqnew;
  return e >= 1 && e <= m.ubound() ? m(e) : 0;
}

}  // namespace

void new_eqnnos() {
  const int32_t nsub = numbers.nsubject, maxnr = numbers.maxnr;
  if (options.dat_incore) {
    auto& c = data_incore;
    c.cor_jvec.clear();
    alloc_or_stop("alloc cor_jvec", [&] { c.cor_jvec.alloc(std::max(maxnr, 1), std::max(nsub, 1)); });
    c.cor_jvec.fill(0);
    for (int32_t s = 1; s <= nsub; ++s)
      for (int32_t j = 1; j <= c.cor_nr(s); ++j) c.cor_jvec(j, s) = new_row(c.cor1_jvec(j, s));
    return;
  }
  const std::string& in = filenames.recdatfil2;
  const std::string& out = filenames.recdatfil3;
  RecReader r(in);
  RecWriter w(out);
  std::vector<int32_t> list(static_cast<size_t>(std::max(maxnr, 0)) + 1);
  for (int32_t s = 1; s <= nsub; ++s) {
    if (!r.next() || r.left() < 4) list_error(in, s, " has no record");
    const int32_t nr = r.get<int32_t>();
    if (nr < 0 || nr > maxnr || r.left() != static_cast<size_t>(nr) * 4)
      list_error(in, s, ": its record does not hold a list of at most " + std::to_string(maxnr) + " equations");
    list[0] = nr;
    r.get(list.data() + 1, static_cast<size_t>(nr));
    for (int32_t j = 1; j <= nr; ++j) list[static_cast<size_t>(j)] = new_row(list[static_cast<size_t>(j)]);
    w.put(std::span<const int32_t>(list.data(), static_cast<size_t>(nr) + 1));
  }
  w.close();
  r.close();
}

void redo_eqnorders() {
  if (options.verbose) screen() << ff("BEGIN \"redo_eqnorders\" ") << '\n';
  sparse.ixsub.clear();
  const bool lprint = options.verbose;
  double prevcount = 999999999999999.0, newcount = 0.0;
  options.redoeqns = true;
  alloc_named(linked_list.ifirst, int64_t{numbers.nsrow} + 1, "alloc ifirst 2");
  int64_t capacity = ordering_detail::first_capacity();
  numbers.nsrow -= mmequations.nomit;
  adjacency1(capacity, lprint, false);
  int64_t nofsub = 0;
  find_order(nofsub);
  adjacency2(capacity, lprint, false, true);
  ordering_detail::symbolic_on_store(capacity, nofsub, false, prevcount, newcount);
  write_order(prevcount, newcount, nofsub);
  equation_maps();
  if (!save_symfac(numbers.nsrow)) {
    errl(1, ff("Re-ordering: the symbolic factorisation just written to \"", filenames.symfacfile,
               "\" cannot be read back"));
    write_errlines(1, 1, true);
  }
  linked_list.ifirst.clear();
  if (options.verbose) screen() << ff("END \"redo_eqnorders\" ") << '\n';
}

}  // namespace tvn
