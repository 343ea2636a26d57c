// Reading the records of the pedigree file, one line per record.
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/bigpages.h"
#include "common/filenames.h"
#include "common/freeread.h"
#include "common/messages.h"
#include "common/pedigreelist.h"
#include "common/units.h"
#include "data/data.h"
#include "pedigree/ped_internal.h"

namespace tvn::ped {

// Reads pedigree records one at a time, or all that remain at once, from the pedigree file or from
// its text held in memory. Construction opens the file and places the reader behind the records to
// be skipped; destruction closes the unit again. Both forms of next go through read, which takes
// lines from next_line, passes over blank ones and converts the fields, ending in fail on a bad
// one. blocks converts the held lines by threads and moves the same position and counters that
// next uses.
PedReader::PedReader(int unit) : unit_(unit) {
  open_pedfile(unit);
  rewind();
}

PedReader::~PedReader() { close_pedfile(unit_); }

void PedReader::rewind() {
  LineReader& in = ped_lines(unit_);
  in.rewind();
  nrec_ = lineno_ = 0;
  // Blank lines count in lineno_ but not towards nskip_precs: with 2 records to skip and a blank
  // line between them, three lines are passed.
  for (int32_t k = 0; k < pedigreelist.nskip_precs;) {
    if (!in.next(line_)) stoptavrin();
    ++lineno_;
    if (!blank_line(line_)) ++k;
  }
  text_ = held_pedtext(unit_);
  // The skipping went through the line reader, so reading from the held text must start at the
  // line number reached there.
  next_ = in.line_no();
  cur_ = -1;
}

// The next line, from the text held or from the file.
bool PedReader::next_line() {
  if (!text_) return ped_lines(unit_).next(line_);
  if (next_ >= text_->lines()) return false;
  cur_ = next_++;
  line_ = text_->line(cur_);
  return true;
}

bool PedReader::next(int nint, int ntail, std::vector<int32_t>& ints, std::vector<double>& tail) {
  return read(nint, ntail, 0, ints, tail);
}

bool PedReader::next(const PedLayout& lay, std::vector<int32_t>& ints, std::vector<double>& tail) {
  return read(lay.nint, lay.ntail, lay.sex_after_inbr ? 2 : 0, ints, tail);
}

bool PedReader::blocks(int nint, std::vector<int32_t>& ints) {
  if (!text_ || nint < 1) return false;
  const int64_t first = next_, nl = text_->lines() - first;
  // records per tile of lines, then each tile's records at their place
  constexpr int64_t tile = 16384;
  const int64_t nt = (nl + tile - 1) / tile;
  std::vector<int64_t> at(static_cast<size_t>(nt) + 1, 0);
  bool plain = true;
#pragma omp parallel for schedule(static) reduction(&& : plain) if (nt >= 2)
  for (int64_t t = 0; t < nt; ++t) {
    int64_t c = 0;
    for (int64_t k = first + t * tile, e = std::min(first + nl, k + tile); k < e; ++k) {
      const int32_t nv = text_->nvalues(k);
      if (nv == 0) continue;
      // One record with too few values, or a line whose count is negative because it is not plain,
      // refuses the whole block. Position and counters have not moved by then, so the caller can
      // still read line by line.
      plain = plain && nv >= nint;
      ++c;
    }
    at[static_cast<size_t>(t) + 1] = c;
  }
  if (!plain) return false;
  // Running sums turn the counts into the first record of each tile: counts 3 and 2 give 0, 3, 5,
  // so the second tile writes from record 3 on and needs no lock.
  for (int64_t t = 0; t < nt; ++t) at[static_cast<size_t>(t) + 1] += at[static_cast<size_t>(t)];
  const int64_t nr = at[static_cast<size_t>(nt)];
  const auto m = static_cast<size_t>(nr) * static_cast<size_t>(nint);
  ints.clear();
  ints.reserve(m);
  // The pages are touched while the room is only reserved, because resize fills the vector on one
  // thread.
  touch_pages_team(ints.data(), m * sizeof(int32_t));
  ints.resize(m);
#pragma omp parallel for schedule(static) if (nt >= 2)
  for (int64_t t = 0; t < nt; ++t) {
    int32_t* to = ints.data() + at[static_cast<size_t>(t)] * nint;
    for (int64_t k = first + t * tile, e = std::min(first + nl, k + tile); k < e; ++k) {
      if (text_->nvalues(k) == 0) continue;
      const double* v = text_->values(k);
      for (int c = 0; c < nint; ++c) *to++ = static_cast<int32_t>(v[c]);
    }
  }
  // Blank lines enter lineno_ only. With next_ at the end, a following next returns false until
  // rewind.
  nrec_ += nr;
  lineno_ += nl;
  next_ = text_->lines();
  cur_ = next_ - 1;
  return true;
}

// intpos: the item of the tail (from 1) that is an integer, 0 none.
bool PedReader::read(int nint, int ntail, int intpos, std::vector<int32_t>& ints,
                     std::vector<double>& tail) {
  for (;;) {
    if (!next_line()) return false;
    ++lineno_;
    // a plain line held in memory is blank when it holds no values
    if (text_ && text_->nvalues(cur_) >= 0 ? text_->nvalues(cur_) > 0 : !blank_line(line_)) break;
  }
  ++nrec_;
  ints.resize(static_cast<size_t>(nint));
  tail.resize(static_cast<size_t>(ntail));
  FreeReader r(line_);
  if (text_ && text_->nvalues(cur_) >= nint) {
    // the integers converted: the reader of the text goes on to the tail
    const double* v = text_->values(cur_);
    for (int c = 1; c <= nint; ++c) ints[static_cast<size_t>(c - 1)] = static_cast<int32_t>(v[c - 1]);
    // The text reader still stands at the start of the line, so the integers must be passed over
    // before a tail is read.
    if (ntail > 0)
      for (int c = 1; c <= nint; ++c) r.skip();
  } else {
    for (int c = 1; c <= nint; ++c) {
      const ReadStatus s = r.next(ints[static_cast<size_t>(c - 1)]);
      if (s != ReadStatus::ok) fail(c, s == ReadStatus::end);
    }
  }
  for (int c = 1; c <= ntail; ++c) {
    double& x = tail[static_cast<size_t>(c - 1)];
    ReadStatus s;
    if (c == intpos) {
      int32_t v = 0;
      s = r.next(v);
      x = v;
    } else {
      s = r.next(x);
    }
    // Columns are numbered across both parts: with nint 3, the second tail item is reported as
    // column 5.
    if (s != ReadStatus::ok) fail(nint + c, s == ReadStatus::end);
  }
  return true;
}

void PedReader::fail(int item, bool missing) const {
  errl(1, ff("Error reading pedigree file \"" + rtrim(filenames.pedfile) + "\""));
  errl(2, ff("  ... record no.", count_item(nrec_), " at line no.", count_item(lineno_)));
  errl(3, ff("  ... column", item, missing ? " missing" : " not a valid number"));
  errl(4, ff("    ... last line read : \"" + rtrim(std::string(line_)) + "\""));
  write_errlines(1, 4, true);
  stoptavrin();
}

}  // namespace tvn::ped
