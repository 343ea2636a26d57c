// The subjects' equation lists in the rows of the ordered system
// ("recoded3.bin" or the in-core copy), and the re-ordering of the
// equations during the iterations when the assembly meets a coefficient
// outside the pattern of the symbolic factorisation.
#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// The lists of "recoded2.bin" renumbered in one piece: the file read whole,
// the records of the nsub subjects checked as the reading record by record
// takes them (each of 4 + 4 nr bytes, nr and then nr equations, 0 <= nr <=
// maxnr, framed by equal counts), the equations renumbered by the team in
// fixed blocks of subjects, and the records written with their frames, the
// bytes that the writing record by record gives. False (nothing written)
// where a record is not so; that reading then reports it.
bool renumber_whole(const std::string& in, const std::string& out, int32_t nsub, int32_t maxnr) {
  std::vector<std::byte> buf;
  if (nsub < 1 || !read_file_whole(in, int64_t{1} << 30, buf)) return false;
  const size_t size = buf.size();
  const auto word = [&](size_t at) {
    int32_t v;
    std::memcpy(&v, buf.data() + at, 4);
    return v;
  };
  const int32_t list_block = std::max(ordering_detail::renumber_block, 1);
  std::vector<size_t> block_at;
  size_t at = 0;
  for (int32_t s = 0; s < nsub; ++s) {
    if (s % list_block == 0) block_at.push_back(at);
    if (size - at < 12) return false;
    const int32_t len = word(at), nr = word(at + 4);
    if (nr < 0 || nr > maxnr || int64_t{len} != 4 + 4 * int64_t{nr} || size - at - 8 < static_cast<size_t>(len) ||
        word(at + 4 + static_cast<size_t>(len)) != len)
      return false;
    at += static_cast<size_t>(len) + 8;
  }
  const size_t end = at;
  const int32_t nblock = static_cast<int32_t>(block_at.size());
  block_at.push_back(end);
  const int nthr = omp_in_parallel() ? 1 : std::max(1, std::min(omp_get_max_threads(), nblock));
#pragma omp parallel for num_threads(nthr) schedule(static)
  for (int32_t b = 0; b < nblock; ++b) {
    for (size_t p = block_at[static_cast<size_t>(b)]; p < block_at[static_cast<size_t>(b) + 1];) {
      const int32_t nr = word(p + 4);
      std::byte* list = buf.data() + p + 8;
      for (int32_t j = 0; j < nr; ++j) {
        int32_t e;
        std::memcpy(&e, list + 4 * j, 4);
        e = new_row(e);
        std::memcpy(list + 4 * j, &e, 4);
      }
      p += 12 + 4 * static_cast<size_t>(nr);
    }
  }
  RecWriter w(out);
  w.write_framed(buf.data(), end, nsub);
  w.close();
  return true;
}

}  // namespace

void new_eqnnos() {
  const int32_t nsub = numbers.nsubject, maxnr = numbers.maxnr;
  if (options.dat_incore) {
    auto& c = data_incore;
    c.cor_jvec.clear();
    alloc_or_stop("alloc cor_jvec", [&] { c.cor_jvec.alloc(std::max(maxnr, 1), std::max(nsub, 1)); });
    c.cor_jvec.fill(0);
    const int32_t list_block = std::max(ordering_detail::renumber_block, 1);
    const int nthr = omp_in_parallel() ? 1 : std::max(1, std::min(omp_get_max_threads(), nsub / list_block));
#pragma omp parallel for num_threads(nthr) schedule(static, list_block)
    for (int32_t s = 1; s <= nsub; ++s)
      for (int32_t j = 1; j <= c.cor_nr(s); ++j) c.cor_jvec(j, s) = new_row(c.cor1_jvec(j, s));
    return;
  }
  const std::string& in = filenames.recdatfil2;
  const std::string& out = filenames.recdatfil3;
  if (renumber_whole(in, out, nsub, maxnr)) return;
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
