// The recoded data: one block per subject, stored in "recoded1.bin" and
// "recoded2.bin" (or the combined full-rank file on unit 55) or in the
// in-core copies, and read back subject by subject by every later pass.
//
// A file pair remembers the layout it was written with; a pass that opens it
// checks existence, layout, subject count and size first, and every block
// read is checked against the extents of the arrays it fills.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <span>
#include <system_error>

#include "common/data_incore.h"
#include "common/datavecs.h"
#include "common/errorlines.h"
#include "common/filenames.h"
#include "common/geneticgroups.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/pxempc.h"
#include "common/recfiles.h"
#include "common/residualvars.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "common/weightedanal.h"
#include "recode/recode.h"
#include "recode/recode_internal.h"

namespace tvn {

namespace {

// Moves one subject at a time between the shared work arrays and either record files or in-core
// arrays. Writing and reading both derive the block's shape from the same options and array
// extents, so these must not change between the passes. Setup_recdata has to come before any read,
// and deall_recdata closes a written file and records its layout and size, without which no later
// pass can open it. Unit 55 selects the full-rank variant, whose blocks carry no random-effect
// levels.
constexpr int full_rank_unit = 55;

// Records of a subject block (bits of RecLayout::parts).
enum Part : uint32_t {
  // This bit and the next two choose the shape of the first record of a block, and only p_multi
  // and p_randreg can occur together. Write_files and decode_block branch on them in the same
  // order and have to be changed together.
  p_multi = 1u << 0,     // several traits: trait numbers stored
  p_randreg = 1u << 1,   // random regression: control-variable levels, no kobs
  p_single = 1u << 2,    // one trait, one record per subject: the value only
  p_weight = 1u << 3,
  // Set only together with p_weight, since sirdam_block requires weighted_block.
  p_weight2 = 1u << 4,
  p_time = 1u << 5,
  p_cov = 1u << 6,
  p_rand = 1u << 7,      // random-effect levels (not in the full-rank file)
  p_social = 1u << 8,
  p_groups = 1u << 9,
};

bool has(uint32_t parts, Part p) { return (parts & p) != 0; }

// View of the first n elements; a negative n gives an empty view instead of a huge unsigned
// length.
template <class T>
std::span<const T> first(const Vec<T>& a, int64_t n) {
  return {a.data(), static_cast<size_t>(std::max<int64_t>(n, 0))};
}
// The first n whole columns. Columns lie one after the other in memory, so a matrix with 3 rows
// and n = 2 gives its first 6 values as one piece.
template <class T>
std::span<const T> first_cols(const Mat<T>& a, int64_t n) {
  return {a.data(), static_cast<size_t>(a.extent(1) * std::max<int64_t>(n, 0))};
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Takes the extents from the allocated work arrays, so it is meaningful only between setup_recdata
// and the clearing in deall_recdata. Fields a variant does not use are set to 0, so that they
// cannot make two equal layouts differ.
RecLayout current_layout(int iun1) {
  const auto& d = datavecs;
  RecLayout l;
  l.nq = numbers.nq;
  l.mobs = numbers.mobs;
  l.meff = static_cast<int32_t>(d.ieqnr.extent(1));
  l.mreg = static_cast<int32_t>(d.xcov.extent(1));
  l.mrand = iun1 == full_rank_unit ? 0 : static_cast<int32_t>(d.iraand.extent(1));
  l.mmeta = options.randreg ? static_cast<int32_t>(d.imeta.extent(1)) : 0;
  l.maxngg1 = rec::explicit_groups() ? geneticgroups.maxngg1 : 0;
  l.parts = rec::block_parts() | (iun1 == full_rank_unit ? 0u : uint32_t{p_rand});
  return l;
}

[[noreturn]] void file_mismatch(const std::string& name, const std::string& why) {
  errl(1, ff("Recoded data file ", quoted(name), " does not match this run"));
  errl(2, ff("   -> ", why));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

// The error-code form of file_size is used so that a missing file ends in the program's own
// message and not in an exception.
int64_t size_of(const std::string& name) {
  std::error_code ec;
  const auto s = std::filesystem::file_size(name, ec);
  if (ec) {
    errl(1, ff("Recoded data file ", quoted(name), " not found"));
    write_errlines(1, 1, true);
  }
  return static_cast<int64_t>(s);
}

// Before a pass opens the files: they exist, were written in this run with
// the layout the pass reads, hold one block per subject and are complete.
void check_files(int iun1, int iun2, const std::string& name1, const std::string& name2) {
  // Both sizes are fetched first, so a missing file is reported as missing before its layout is
  // looked at. A combined file has no second size.
  const int64_t s1 = size_of(name1);
  const int64_t s2 = iun1 != iun2 ? size_of(name2) : 0;
  // The entry is made by close_writers under the name of the first file. A file that is still
  // being written, or that is left from an earlier run, has none and is refused.
  const auto it = recfiles.written.find(name1);
  if (it == recfiles.written.end()) file_mismatch(name1, "it was not written by this run");
  const RecWritten& w = it->second;
  if (!(w.layout == current_layout(iun1)))
    file_mismatch(name1, "written with other array extents or records than this pass reads");
  if (w.nsubject != numbers.nsubject)
    file_mismatch(name1, "it holds " + std::to_string(w.nsubject) + " subjects, the pass expects " +
                             std::to_string(numbers.nsubject));
  // An equal byte count shows that the file was neither cut short nor extended after it was
  // closed.
  if (s1 != w.bytes1)
    file_mismatch(name1, "it holds " + std::to_string(s1) + " bytes, " + std::to_string(w.bytes1) +
                             " were written");
  if (iun1 != iun2 && (w.file2.empty() || s2 != w.bytes2))
    file_mismatch(name2, "it holds " + std::to_string(s2) + " bytes, " + std::to_string(w.bytes2) +
                             " were written");
}

// Looks the unit up with find and not with the index operator, which would silently create a
// closed reader for an unknown unit. The same holds for writer below.
RecReader& reader(int u) {
  auto it = recfiles.readers.find(u);
  if (it == recfiles.readers.end() || !it->second.is_open()) stop_tag("recoded data unit not open");
  return it->second;
}

RecWriter& writer(int u) {
  auto it = recfiles.writers.find(u);
  if (it == recfiles.writers.end() || !it->second.is_open()) stop_tag("recoded data unit not open");
  return it->second;
}

// The records of one subject taken from memory (recbytes_t), read as a
// RecReader reads them from the file.
class ByteRecords {
 public:
  // Here first counts records over the whole buffer, while recno is the number the record had in
  // its file and serves the messages only. It is lowered by one because next() counts up before
  // the record is read. The buffer and the name are held by reference and must outlive this
  // object.
  ByteRecords(const recbytes_t& b, size_t first, size_t n, const std::string& name, int64_t recno)
      : b_(b), k_(first), end_(first + n), name_(name), nrec_(recno - 1) {}
  bool next() {
    if (k_ == end_) return false;
    // A record starts where the one before it ends, and the very first at byte 0. With ends = {8,
    // 20} the record of index 1 covers bytes 8 to 19, so left() gives 12.
    at_ = k_ == 0 ? 0 : b_.ends[k_ - 1];
    stop_ = b_.ends[k_++];
    ++nrec_;
    return true;
  }
  size_t left() const { return stop_ - at_; }
  template <class T>
  T get() {
    T v;
    get(&v, 1);
    return v;
  }
  template <class T>
  void get(T* dst, size_t n) {
    if (n == 0) return;
    // Dividing the bytes left, instead of multiplying n, cannot overflow for a large n. With 12
    // bytes left, 12 / 8 = 1, so a request for two doubles is refused.
    if (n > left() / sizeof(T)) {
      errl(1, ff("Record too short in binary file ", quoted(name_)));
      errl(2, "   -> record " + std::to_string(nrec_) + " holds fewer than the " + std::to_string(n * sizeof(T)) +
                  " bytes wanted");
      write_errlines(1, 2, true);
    }
    // Copied bytewise because a value may start at any offset in the buffer, whatever alignment
    // its type needs.
    std::memcpy(dst, b_.bytes.data() + at_, n * sizeof(T));
    at_ += n * sizeof(T);
  }
  const std::string& name() const { return name_; }
  int64_t record_number() const { return nrec_; }

 private:
  const recbytes_t& b_;
  size_t k_, end_, at_ = 0, stop_ = 0;
  const std::string& name_;
  int64_t nrec_;
};

// Works for the file reader and for ByteRecords alike, since both offer name() and
// record_number().
template <class R>
[[noreturn]] void bad_block(const R& r, const std::string& why) {
  errl(1, ff("Damaged recoded data file ", quoted(r.name())));
  errl(2, ff("   -> record", r.record_number(), ": ", why));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

// The next record of a recoded file; the end of the file stops the run.
template <class R>
void next_record(R& r) {
  if (!r.next()) bad_block(r, "the file ends before the last subject");
}

// Together with the length check in get, this makes a record match its expected length exactly:
// too short stops while reading, too long stops here.
template <class R>
void record_done(R& r) {
  if (r.left() != 0) bad_block(r, "the record is longer than the layout of this pass");
}

// A count read from the file is checked before it is used as a length, as the array it governs
// holds no more than cap values.
template <class R>
int32_t count_in(R& r, int64_t cap, const char* what) {
  const int32_t n = r.template get<int32_t>();
  if (n < 0 || n > cap)
    bad_block(r, std::string(what) + " = " + std::to_string(n) + " outside 0.." + std::to_string(cap));
  return n;
}

// Does not compare n with the size of the array. Callers pass a product of an array extent and a
// count that count_in has already limited.
template <class R, class T, int N>
void read_into(R& r, Array<T, N>& a, int64_t n) {
  r.get(a.data(), static_cast<size_t>(n));
}

// Closes the writers of a pair and remembers what they hold.
void close_writers(int iun1, int iun2) {
  auto w1 = recfiles.writers.find(iun1);
  // Without an open writer there is nothing to record. That is the normal case after a pass that
  // only read, and the entry of the earlier writing pass stays as it is.
  if (w1 == recfiles.writers.end() || !w1->second.is_open()) return;
  RecWritten w;
  // The layout noted with the first block is preferred; the current one serves only for a file to
  // which no block was written.
  w.layout = recfiles.wlayout.count(iun1) ? recfiles.wlayout[iun1] : current_layout(iun1);
  w.nsubject = recfiles.wsubjects[iun1];
  const std::string name1 = w1->second.name();
  w1->second.close();
  // The size is taken after closing, when buffered output has reached the file. Before that it
  // could come out too small, and check_files would later refuse the file.
  w.bytes1 = size_of(name1);
  // With a combined file the one writer is already closed, so file2 stays empty and bytes2 is not
  // compared.
  if (iun2 != iun1) {
    auto w2 = recfiles.writers.find(iun2);
    if (w2 != recfiles.writers.end() && w2->second.is_open()) {
      w.file2 = w2->second.name();
      w2->second.close();
      w.bytes2 = size_of(w.file2);
    }
  }
  recfiles.written[name1] = w;
  recfiles.wlayout.erase(iun1);
  recfiles.wsubjects.erase(iun1);
}

template <class T, int R>
void grow_last(Array<T, R>& a, int64_t n) {
  // Arrays that this run's layout does not use are unallocated and stay so, which lets
  // resize_datincore name them all without conditions.
  if (!a.allocated() || a.extent(R) == n) return;
  Array<T, R> b;
  if constexpr (R == 1) b.alloc(n);
  else if constexpr (R == 2) b.alloc(a.extent(1), n);
  else b.alloc(a.extent(1), a.extent(2), n);
  // The last index varies slowest, so the old subjects form the front part of the memory and a
  // flat copy keeps each in its place. Going from 3 x 64 to 3 x 100 keeps the first 192 values;
  // when shrinking, the shorter length limits the copy.
  const int64_t keep = std::min<int64_t>(a.size(), b.size());
  std::copy(a.begin(), a.begin() + keep, b.begin());
  a = std::move(b);
}

// All arrays with the subject as last index change together, so one subject number is valid in
// each of them. The extent of cor_nr is what grow_datincore takes as the current capacity. The
// equation lists are absent here because finish_datincore lays them out.
void resize_datincore(int64_t n) {
  auto& c = data_incore;
  grow_last(c.cor_nos1, n);
  grow_last(c.cor_yvec, n);
  grow_last(c.cor_ynq, n);
  grow_last(c.cor_imeta, n);
  grow_last(c.cor_weight, n);
  grow_last(c.cor_weight2, n);
  grow_last(c.cor_iitime, n);
  grow_last(c.cor_xcov, n);
  grow_last(c.cor_icov, n);
  grow_last(c.cor_ieqnr, n);
  grow_last(c.cor_iraand, n);
  grow_last(c.cor_igroup, n);
  grow_last(c.cor_ngg1, n);
  grow_last(c.cor_ieqgen, n);
  grow_last(c.cor_genprops, n);
  grow_last(c.cor_nr, n);
}

void write_incore(int iun1, int32_t kobs, int32_t s) {
  auto& c = data_incore;
  const auto& d = datavecs;
  if (iun1 == full_rank_unit) {
    // staged at the sizes of each subject, laid out after the pass
    auto& f = recfiles;
    if (f.jvec2_at.empty()) f.jvec2_at.push_back(0);
    if (f.ieqnr2_at.empty()) f.ieqnr2_at.push_back(0);
    // The offsets hold one entry more than the subjects stored so far, so before subject s is
    // added their number is s. A skipped or repeated subject is caught here, before its data would
    // land under another number.
    if (static_cast<int64_t>(f.jvec2_at.size()) != s) stop_tag("recoded subjects out of order");
    f.jvec2_flat.insert(f.jvec2_flat.end(), d.jvec.data(), d.jvec.data() + d.nr);
    f.jvec2_at.push_back(static_cast<int64_t>(f.jvec2_flat.size()));
    // A negative kobs counts as no columns, and the subject then gets an empty stretch.
    const int64_t n = d.ieqnr.extent(1) * std::max(kobs, 0);
    f.ieqnr2_flat.insert(f.ieqnr2_flat.end(), d.ieqnr.data(), d.ieqnr.data() + n);
    f.ieqnr2_at.push_back(static_cast<int64_t>(f.ieqnr2_flat.size()));
    return;
  }
  // Has to come before any store for subject s, as the arrays may have been allocated for fewer
  // subjects.
  rec::grow_datincore(s);
  const int32_t nq = numbers.nq, mobs = numbers.mobs;
  if (options.randreg) {
    // For random regression kobs equals nobs and is not stored; with at most one record per
    // subject nobs needs no storing either.
    if (mobs > 1) c.cor_nos1(1, s) = d.nobs;
    std::copy(d.imeta.data(), d.imeta.data() + c.cor_imeta.extent(1) * c.cor_imeta.extent(2),
              rec::slice(c.cor_imeta, s));
  } else if (nq > 1 || mobs > 1) {
    c.cor_nos1(1, s) = d.nobs;
    c.cor_nos1(2, s) = d.icombi;
    c.cor_nos1(3, s) = kobs;
  }
  // Whole columns are copied, including places beyond nobs. Read_incore takes back only the first
  // nobs, so what stands behind them has no effect.
  std::copy(d.yvec.data(), d.yvec.data() + c.cor_yvec.extent(1), rec::col(c.cor_yvec, s));
  if (nq >= 2) std::copy(d.ynq.data(), d.ynq.data() + c.cor_ynq.extent(1), rec::col(c.cor_ynq, s));
  const uint32_t parts = rec::block_parts();
  if (has(parts, p_weight)) {
    const auto& w = weightedanal.weight;
    std::copy(w.data(), w.data() + c.cor_weight.extent(1), rec::col(c.cor_weight, s));
  }
  if (has(parts, p_weight2)) {
    const auto& w = weightedanal.weight2;
    std::copy(w.data(), w.data() + c.cor_weight2.extent(1), rec::col(c.cor_weight2, s));
  }
  if (has(parts, p_time)) {
    const auto& w = residualvars.iitime;
    std::copy(w.data(), w.data() + c.cor_iitime.extent(1), rec::col(c.cor_iitime, s));
  }
  // A subject without design columns leaves its covariable slices unwritten; on reading, kobs = 0
  // then copies nothing from them.
  if (has(parts, p_cov) && kobs >= 1) {
    const int64_t n = c.cor_xcov.extent(1) * c.cor_xcov.extent(2);
    std::copy(d.xcov.data(), d.xcov.data() + n, rec::slice(c.cor_xcov, s));
    std::copy(d.icov.data(), d.icov.data() + n, rec::slice(c.cor_icov, s));
  }
  std::copy(d.ieqnr.data(), d.ieqnr.data() + c.cor_ieqnr.extent(1) * c.cor_ieqnr.extent(2),
            rec::slice(c.cor_ieqnr, s));
  std::copy(d.iraand.data(), d.iraand.data() + c.cor_iraand.extent(1) * c.cor_iraand.extent(2),
            rec::slice(c.cor_iraand, s));
  if (has(parts, p_social))
    std::copy(d.igroup.data(), d.igroup.data() + c.cor_igroup.extent(1), rec::col(c.cor_igroup, s));
  c.cor_nr(s) = d.nr;
  // the lists are collected and laid out with the final maxnr after the pass
  auto& f = recfiles;
  // The leading 0 makes subject s own the stretch from entry s - 1 up to entry s of the offsets,
  // without a special case for the first.
  if (f.jvec_at.empty()) f.jvec_at.push_back(0);
  if (static_cast<int64_t>(f.jvec_at.size()) != s) stop_tag("recoded subjects out of order");
  f.jvec_flat.insert(f.jvec_flat.end(), d.jvec.data(), d.jvec.data() + d.nr);
  f.jvec_at.push_back(static_cast<int64_t>(f.jvec_flat.size()));
  if (has(parts, p_groups)) {
    c.cor_ngg1(s) = d.ngg1;
    std::copy(d.ieqgen.data(), d.ieqgen.data() + d.ngg1, rec::col(c.cor_ieqgen, s));
    std::copy(d.genprops.data(), d.genprops.data() + d.ngg1, rec::col(c.cor_genprops, s));
  }
}

void write_files(int iun1, int iun2, int32_t kobs) {
  const auto& d = datavecs;
  const RecLayout lay = current_layout(iun1);
  // The first block after opening fixes the layout of the file. A later block with other extents
  // would make the file unreadable as one sequence, so it stops the run.
  auto lw = recfiles.wlayout.find(iun1);
  if (lw == recfiles.wlayout.end()) recfiles.wlayout[iun1] = lay;
  else if (!(lw->second == lay)) stop_tag("recoded block layout changed");
  // Counts the blocks, and this count later becomes the number of subjects that check_files
  // compares with numbers.nsubject.
  ++recfiles.wsubjects[iun1];
  RecWriter& w1 = writer(iun1);
  const int32_t nobs = d.nobs;
  const uint32_t parts = lay.parts;
  const int64_t mm = lay.mmeta;
  if (has(parts, p_multi) && !has(parts, p_randreg)) {
    w1.put(d.icombi, nobs, kobs, first(d.ynq, nobs), first(d.yvec, nobs));
  } else if (has(parts, p_multi)) {
    w1.put(d.icombi, nobs, first(d.ynq, nobs), first(d.yvec, nobs),
           std::span<const int32_t>(d.imeta.data(), static_cast<size_t>(mm * nobs)));
  } else if (has(parts, p_randreg)) {
    // With one trait neither the combination code nor the trait numbers are stored. The reader
    // finds nobs first, then the values and the control-variable levels.
    w1.put(nobs, first(d.yvec, nobs), std::span<const int32_t>(d.imeta.data(), static_cast<size_t>(mm * nobs)));
  } else if (!has(parts, p_single)) {
    w1.put(d.icombi, nobs, kobs, first(d.yvec, nobs));
  } else {
    w1.put(d.yvec(1));
  }
  // From here the order of the records is the order in which decode_block reads them, and each put
  // is one record that block_records has to count.
  if (has(parts, p_weight)) w1.put(first(weightedanal.weight, nobs));
  if (has(parts, p_weight2)) w1.put(first(weightedanal.weight2, nobs));
  if (has(parts, p_time)) w1.put(first(residualvars.iitime, nobs));
  if (has(parts, p_cov)) {
    // Only the kobs columns in use are written. The random-effect levels below go by nobs instead,
    // as they belong to observations and not to design rows.
    w1.put(first_cols(d.xcov, kobs));
    w1.put(first_cols(d.icov, kobs));
  }
  w1.put(first_cols(d.ieqnr, kobs));
  if (has(parts, p_rand)) w1.put(first_cols(d.iraand, nobs));
  if (has(parts, p_social)) w1.put(first(d.igroup, nobs));
  if (has(parts, p_groups)) w1.put(d.ngg1, first(d.ieqgen, d.ngg1), first(d.genprops, d.ngg1));
  // The equation list comes last. If both units are the same, it becomes the closing record of the
  // block in the combined file.
  writer(iun2).put(d.nr, first(d.jvec, d.nr));
}

void read_incore(datavecs_t& d, int iun1, int32_t s) {
  const auto& c = data_incore;
  const int32_t nq = numbers.nq, mobs = numbers.mobs;
  // Guards every slice below; each of them is addressed by s alone.
  if (s < 1 || s > c.cor_nr.extent(1)) stop_tag("get_recdata: no such subject");
  if (options.randreg) {
    // Restores what write_incore left out: one record when nothing was stored, and kobs equal to
    // nobs.
    d.nobs = mobs <= 1 ? 1 : c.cor_nos1(1, s);
    d.kobs = d.nobs;
    const int64_t n = c.cor_imeta.extent(1) * d.nobs;
    std::copy(rec::slice(c.cor_imeta, s), rec::slice(c.cor_imeta, s) + n, d.imeta.data());
  } else if (nq == 1 && mobs == 1) {
    d.nobs = d.kobs = d.icombi = 1;
  } else {
    d.nobs = c.cor_nos1(1, s);
    d.icombi = c.cor_nos1(2, s);
    d.kobs = c.cor_nos1(3, s);
  }
  if (nq >= 2) std::copy(rec::col(c.cor_ynq, s), rec::col(c.cor_ynq, s) + d.nobs, d.ynq.data());
  std::copy(rec::col(c.cor_yvec, s), rec::col(c.cor_yvec, s) + d.nobs, d.yvec.data());
  if (iun1 == full_rank_unit) {
    if (s > c.cor2_nr.extent(1)) stop_tag("get_recdata: no such subject");
    // The offsets count from 1 and have one entry more than there are subjects, so the difference
    // of two neighbours is the length, also for the last subject.
    const int64_t i0 = c.cor2_iat(s), n = c.cor2_iat(s + 1) - i0;
    const int64_t j0 = c.cor2_jat(s), nr = c.cor2_jat(s + 1) - j0;
    // The counts come from the ordinary in-core copy and the codes from the full-rank one. This
    // check makes sure that both describe the same subject and that the list fits the receiving
    // array.
    if (n != d.ieqnr.extent(1) * d.kobs || nr != c.cor2_nr(s) || nr > d.jvec.extent(1))
      stop_tag("full-rank codes in memory do not match the subject");
    std::copy(c.cor2_ieqnr.data() + (i0 - 1), c.cor2_ieqnr.data() + (i0 - 1) + n, d.ieqnr.data());
    d.nr = c.cor2_nr(s);
    std::copy(c.cor2_jvec.data() + (j0 - 1), c.cor2_jvec.data() + (j0 - 1) + nr, d.jvec.data());
  } else {
    const int64_t n = c.cor_ieqnr.extent(1) * d.kobs;
    std::copy(rec::slice(c.cor_ieqnr, s), rec::slice(c.cor_ieqnr, s) + n, d.ieqnr.data());
    d.nr = c.cor_nr(s);
    std::copy(rec::col(c.cor_jvec, s), rec::col(c.cor_jvec, s) + d.nr, d.jvec.data());
  }
  const uint32_t parts = rec::block_parts();
  if (has(parts, p_cov)) {
    // The arrays are zeroed first so that columns beyond kobs do not keep covariables of the
    // subject read before.
    d.xcov.fill(0.0);
    d.icov.fill(0);
    const int64_t n = c.cor_xcov.extent(1) * d.kobs;
    std::copy(rec::slice(c.cor_xcov, s), rec::slice(c.cor_xcov, s) + n, d.xcov.data());
    std::copy(rec::slice(c.cor_icov, s), rec::slice(c.cor_icov, s) + n, d.icov.data());
  }
  if (has(parts, p_weight))
    std::copy(rec::col(c.cor_weight, s), rec::col(c.cor_weight, s) + d.nobs, weightedanal.weight.data());
  if (has(parts, p_weight2))
    std::copy(rec::col(c.cor_weight2, s), rec::col(c.cor_weight2, s) + d.nobs,
              weightedanal.weight2.data());
  if (has(parts, p_time))
    std::copy(rec::col(c.cor_iitime, s), rec::col(c.cor_iitime, s) + d.nobs,
              residualvars.iitime.data());
  // Keeps to the content of the full-rank file, which has no levels either; d.iraand is left as it
  // was.
  if (iun1 != full_rank_unit) {
    const int64_t n = c.cor_iraand.extent(1) * d.nobs;
    std::copy(rec::slice(c.cor_iraand, s), rec::slice(c.cor_iraand, s) + n, d.iraand.data());
  }
  if (has(parts, p_social))
    std::copy(rec::col(c.cor_igroup, s), rec::col(c.cor_igroup, s) + d.nobs, d.igroup.data());
  if (has(parts, p_groups)) {
    d.ngg1 = c.cor_ngg1(s);
    std::copy(rec::col(c.cor_ieqgen, s), rec::col(c.cor_ieqgen, s) + d.ngg1, d.ieqgen.data());
    std::copy(rec::col(c.cor_genprops, s), rec::col(c.cor_genprops, s) + d.ngg1, d.genprops.data());
  }
}

// Records of the first file per subject block.
int32_t block_records(uint32_t parts) {
  // With weights and covariables, but none of the other parts and outside the full-rank layout's
  // extra bits, this gives 2 + 1 + 2 = 5. The equation list is not counted, since it is read
  // through the second reader.
  int32_t n = 2;  // the counts and values, the design positions
  for (const Part p : {p_weight, p_weight2, p_time, p_rand, p_social, p_groups}) n += has(parts, p);
  return n + (has(parts, p_cov) ? 2 : 0);
}

// The block of a subject from r (first file) and r2 (its equation list).
template <class R1, class R2>
void decode_block(datavecs_t& d, R1& r, R2& r2, uint32_t parts, int64_t mm) {
  // The limit comes from the receiving array itself, so a damaged count cannot lead to a write
  // past its end.
  const int64_t mobs = d.yvec.extent(1);
  // Preset for the single-value shape, which stores no count; the other shapes overwrite it.
  d.nobs = 1;
  next_record(r);
  if (has(parts, p_multi) && !has(parts, p_randreg)) {
    d.icombi = r.template get<int32_t>();
    d.nobs = count_in(r, mobs, "nobs");
    d.kobs = count_in(r, mobs, "kobs");
    read_into(r, d.ynq, d.nobs);
    read_into(r, d.yvec, d.nobs);
  } else if (has(parts, p_multi)) {
    d.imeta.fill(0);
    d.icombi = r.template get<int32_t>();
    d.nobs = count_in(r, mobs, "nobs");
    read_into(r, d.ynq, d.nobs);
    read_into(r, d.yvec, d.nobs);
    read_into(r, d.imeta, mm * d.nobs);
    // Not in the file for random regression, where each observation has its own design column.
    d.kobs = d.nobs;
  } else if (has(parts, p_randreg)) {
    d.nobs = count_in(r, mobs, "nobs");
    read_into(r, d.yvec, d.nobs);
    read_into(r, d.imeta, mm * d.nobs);
    d.kobs = d.nobs;
  } else if (!has(parts, p_single)) {
    d.icombi = r.template get<int32_t>();
    d.nobs = count_in(r, mobs, "nobs");
    d.kobs = count_in(r, mobs, "kobs");
    read_into(r, d.yvec, d.nobs);
  } else {
    // The record holds the value alone. The trait number is not set here: setup_recdata has filled
    // ynq with 1 for single-trait runs.
    d.yvec(1) = r.template get<double>();
    d.kobs = d.icombi = 1;
  }
  record_done(r);
  // One array, one record: the record must exist, hold n values and end there.
  auto record = [&](auto& a, int64_t n) {
    next_record(r);
    read_into(r, a, n);
    record_done(r);
  };
  // Weights, and the times below, go into the shared arrays even when d is a block of the caller's
  // own.
  if (has(parts, p_weight)) record(weightedanal.weight, d.nobs);
  if (has(parts, p_weight2)) record(weightedanal.weight2, d.nobs);
  if (has(parts, p_time)) record(residualvars.iitime, d.nobs);
  if (has(parts, p_cov)) {
    d.xcov.fill(0.0);
    record(d.xcov, d.xcov.extent(1) * d.kobs);
    d.icov.fill(0);
    record(d.icov, d.icov.extent(1) * d.kobs);
  }
  record(d.ieqnr, d.ieqnr.extent(1) * d.kobs);
  if (has(parts, p_rand)) record(d.iraand, d.iraand.extent(1) * d.nobs);
  if (has(parts, p_social)) record(d.igroup, d.nobs);
  if (has(parts, p_groups)) {
    next_record(r);
    d.ngg1 = count_in(r, d.ieqgen.extent(1), "ngg1");
    read_into(r, d.ieqgen, d.ngg1);
    read_into(r, d.genprops, d.ngg1);
    record_done(r);
  }
  // Has to stay after all records of the first reader: with a combined file r2 is the same reader,
  // and the list is its next record.
  next_record(r2);
  d.nr = count_in(r2, d.jvec.extent(1), "nr");
  read_into(r2, d.jvec, d.nr);
  record_done(r2);
}

void read_files(datavecs_t& d, int iun1, int iun2) {
  // No subject number is used. The files are read strictly in sequence, so each call delivers the
  // next subject.
  const RecLayout lay = current_layout(iun1);
  decode_block(d, reader(iun1), reader(iun2), lay.parts, lay.mmeta);
}

// Cleared before a block is read into d.
void clear_block(datavecs_t& d) {
  // The values behind nobs, kobs and nr are zero after a read and not those of the last subject.
  // The trait numbers are left alone because single-trait runs set them only once.
  d.yvec.fill(0.0);
  d.ieqnr.fill(0);
  d.jvec.fill(0);
}

// What follows from a block once read: the equations of explicit genetic
// groups appended to its list (full: in the full-rank numbering, all the
// coefficients of a group), the marker class of single-step runs.
void finish_block(datavecs_t& d, bool full) {
  // The length nr stays that of the stored list, while nrgg also counts the group equations
  // appended behind it. Without explicit groups the two are equal.
  d.nrgg = d.nr;
  if (rec::explicit_groups()) {
    const int32_t g = geneticgroups.krndggrp;
    const int32_t r = full ? model.kkfit(g) : model.krfit(g), o = full ? pxempc.rn_start2(g) : mudmap.rn_start(g);
    // Only the reduced numbering can have been reordered; full-rank positions are used as
    // computed.
    const bool map = !full && orders.ieqnew.allocated() && geneticgroups.ggadjac;
    // Checked before the first append and in 64 bits, so neither the sum nor the writes below can
    // run over.
    if (d.nr + static_cast<int64_t>(d.ngg1) * r > d.jvec.extent(1)) {
      errl(1, ff("RECODE DATA: vector \"jvec\" too small!"));
      errl(2, ff("... current maximum =", static_cast<int32_t>(d.jvec.extent(1))));
      errl(3, ff("... required        =", static_cast<int64_t>(d.nr) + int64_t{d.ngg1} * r));
      write_errlines(1, 3, true);
    }
    for (int32_t i = 1; i <= d.ngg1; ++i)
      for (int32_t k = 1; k <= r; ++k) {
        // Each group owns r consecutive equations after offset o. With o = 100, r = 2 and group 3
        // this gives 105 and 106.
        int32_t e = o + (d.ieqgen(i) - 1) * r + k;
        if (map) e = orders.ieqnew(e);
        d.jvec(++d.nrgg) = e;
      }
  }
  // Set for every subject, so that no class of an earlier one stays behind; only the single-step
  // case below replaces it.
  d.itty = -7;
  if (options.s5step && singlestep.krndmark > 0 && mems.no_ghg22) {
    // The trait of the first observation selects the row of the level table; the level found there
    // is the index into itvec.
    const int32_t t = d.ynq(1);
    const int32_t a = d.iraand(model.kranno(singlestep.krndmark, t), 1);
    d.itty = singlestep.itvec(a);
  }
}

}  // namespace

// ------------------------------------------------------------------ layout

namespace rec {

// Only these groups have their own record in a block and their equations added by finish_block;
// phantom groups take no part in either.
bool explicit_groups() { return geneticgroups.gengroups && !geneticgroups.ggphantoms; }

bool weighted_block() { return weightedanal.useweights || options.weighted; }
bool sirdam_block() { return weighted_block() && weightedanal.weigh_type == "sirdam"; }

// Derived from run settings alone, so writer and reader arrive at the same bits without storing
// them. The bit for random-effect levels is missing on purpose, as it depends on the unit;
// current_layout adds it.
uint32_t block_parts() {
  uint32_t p = 0;
  if (numbers.nq >= 2) p |= p_multi;
  if (options.randreg) p |= p_randreg;
  if (numbers.nq == 1 && !options.randreg && numbers.mobs == 1) p |= p_single;
  if (weighted_block()) p |= p_weight;
  if (sirdam_block()) p |= p_weight2;
  if (options.carry_tvar) p |= p_time;
  if (numbers.mreg > 0) p |= p_cov;
  if (options.socialint) p |= p_social;
  if (explicit_groups()) p |= p_groups;
  return p;
}

// Removes blanks at both ends, but no tabs; a string of blanks alone gives an empty one.
std::string trimmed(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

void grow_datincore(int32_t s) {
  const int64_t have = data_incore.cor_nr.extent(1);
  if (s <= have) return;
  // Growing to more than double keeps the number of full copies small when subjects arrive one by
  // one: from 0 the first subject gives room for 64, and the 65th for 192.
  alloc_or_stop("alloc cor_nr", [&] { resize_datincore(std::max<int64_t>(s, 2 * have + 64)); });
}

void start_fullrank_incore() {
  auto& f = recfiles;
  f.jvec2_flat = {};
  f.ieqnr2_flat = {};
  f.jvec2_at.assign(1, 0);
  f.ieqnr2_at.assign(1, 0);
}

void finish_fullrank_incore() {
  auto& c = data_incore;
  auto& f = recfiles;
  // The offsets start with a 0 that belongs to no subject, hence the minus one. Both lists must
  // cover exactly the subjects of the run before they are laid out.
  const int64_t ns = static_cast<int64_t>(f.jvec2_at.size()) - 1;
  if (ns != numbers.nsubject || static_cast<int64_t>(f.ieqnr2_at.size()) - 1 != ns)
    stop_tag("recoded subjects out of order");
  // Turns the staged list and its offsets from 0 into arrays counting from 1. Offsets {0, 3, 5}
  // become {1, 4, 6}, so subject 2 owns entries 4 and 5. At least one element is allocated even if
  // the list is empty.
  const auto lay = [&](const char* tag, const std::vector<int32_t>& flat, const std::vector<int64_t>& at,
                       Vec<int32_t>& to, Vec<int64_t>& start) {
    alloc_or_stop(tag, [&] {
      to.alloc(std::max<int64_t>(static_cast<int64_t>(flat.size()), 1));
      start.alloc(ns + 1);
    });
    std::copy(flat.begin(), flat.end(), to.data());
    for (int64_t s = 0; s <= ns; ++s) start(s + 1) = at[static_cast<size_t>(s)] + 1;
  };
  lay("alloc cor2_ieqnr", f.ieqnr2_flat, f.ieqnr2_at, c.cor2_ieqnr, c.cor2_iat);
  lay("alloc cor2_nr", f.jvec2_flat, f.jvec2_at, c.cor2_jvec, c.cor2_jat);
  alloc_or_stop("alloc cor2_nr", [&] { c.cor2_nr.alloc(std::max<int64_t>(ns, 1)); });
  for (int64_t s = 1; s <= ns; ++s) c.cor2_nr(s) = static_cast<int32_t>(c.cor2_jat(s + 1) - c.cor2_jat(s));
  start_fullrank_incore();
  // Removes the leading 0 that start_fullrank_incore has just set; write_incore puts it back when
  // it finds the offsets empty.
  f.jvec2_at.clear();
  f.ieqnr2_at.clear();
}

// To be called after the last subject is stored: it cuts the spare capacity down to the real
// number of subjects and gives the lists their final rectangular form, in two identical copies.
void finish_datincore() {
  auto& c = data_incore;
  auto& f = recfiles;
  const int32_t ns = numbers.nsubject;
  alloc_or_stop("alloc cor_nr", [&] { resize_datincore(ns); });
  // Must be the longest list of the pass by now, as each list is copied whole into a column of
  // this height.
  const int32_t maxnr = std::max(numbers.maxnr, 1);
  for (Mat<int32_t>* a : {&c.cor_jvec, &c.cor1_jvec}) {
    const char* name = a == &c.cor_jvec ? "COR_JVEC" : "COR1_JVEC";
    // The extents are noted before the attempt, because both reporting calls take them from here.
    errorlines.m1 = {maxnr, ns, 0};
    if (options.details) tvn_tryalloc(name, static_cast<int>(std::string(name).size()), 2, errorlines.m1.data());
    int st = 0;
    try {
      a->alloc(maxnr, ns);
    } catch (const std::bad_alloc&) {
      // Both exceptions mean that the requested size cannot be had, the second when it is beyond
      // what a container can hold. Either becomes the status passed to tvn_noalloc.
      st = 1;
    } catch (const std::length_error&) {
      st = 1;
    }
    tvn_noalloc(st, name, static_cast<int>(std::string(name).size()), 2, errorlines.m1.data());
  }
  if (f.jvec_at.empty()) f.jvec_at.push_back(0);
  // The second condition stops at the subjects really collected, so no offset is read past the end
  // of the list.
  for (int32_t s = 1; s <= ns && s < static_cast<int32_t>(f.jvec_at.size()); ++s) {
    const int32_t* from = f.jvec_flat.data() + f.jvec_at[static_cast<size_t>(s - 1)];
    const int64_t n = f.jvec_at[static_cast<size_t>(s)] - f.jvec_at[static_cast<size_t>(s - 1)];
    std::copy(from, from + n, col(c.cor_jvec, s));
    std::copy(from, from + n, col(c.cor1_jvec, s));
  }
  f.jvec_flat = {};
  f.jvec_at = {};
}

}  // namespace rec

// ------------------------------------------------------------ the routines

void open_recwrite(int iunit, const std::string& file) {
  recfiles.writers[iunit].open(file);
  // A reopened unit starts without a layout and with no subjects, so the first new block decides
  // the layout and nothing is carried over from the file before.
  recfiles.wlayout.erase(iunit);
  recfiles.wsubjects[iunit] = 0;
}

// The subject number matters in memory only. In files the order of the calls is the order of the
// subjects, so the caller has to write them from first to last.
void write_recdata(int iun1, int iun2, int32_t kobs, int32_t isubj) {
  if (options.dat_incore) write_incore(iun1, kobs, isubj);
  else write_files(iun1, iun2, kobs);
}

void setup_recdata(int iun1, int iun2, int32_t meff, int32_t maxnr, const std::string& file2) {
  auto& d = datavecs;
  const int32_t mobs = std::max(numbers.mobs, 1);
  const bool groups = rec::explicit_groups();
  // The state of ieqnr stands for the whole group of work arrays. A second setup without
  // deall_recdata in between keeps the arrays and their extents, whatever meff and maxnr it is
  // given.
  if (!d.ieqnr.allocated()) {
    alloc_or_stop("alloc 52", [&] {
      d.ieqnr.alloc(std::max(meff, 0), mobs);
      d.ynq.alloc(mobs);
      d.iraand.alloc(numbers.mrand, mobs);
      d.yvec.alloc(mobs);
      d.xcov.alloc(numbers.mreg, mobs);
      d.icov.alloc(numbers.mreg, mobs);
    });
    // The list gets room beyond maxnr for the group equations that finish_block appends. For
    // random regression with 2 traits, 4 groups at most and 3 coefficients that is 2 * 4 * 3 = 24
    // more entries.
    int64_t cap = maxnr;
    if (options.randreg) {
      if (geneticgroups.krndggrp >= 1)
        cap += static_cast<int64_t>(numbers.nq) * geneticgroups.maxngg1 * model.kkfit(geneticgroups.krndggrp);
      alloc_or_stop("all 52b", [&] { d.imeta.alloc(numbers.mmeta, mobs); });
      alloc_or_stop("all 52c", [&] { d.jvec.alloc(std::max<int64_t>(cap, 1)); });
    } else {
      cap += static_cast<int64_t>(numbers.nq) * geneticgroups.maxngg1;
      alloc_or_stop("all 52d", [&] { d.jvec.alloc(std::max<int64_t>(cap, 1)); });
    }
    if (weightedanal.useweights) alloc_or_stop("all weight", [&] { weightedanal.weight.alloc(mobs); });
    if (rec::sirdam_block()) alloc_or_stop("alloc weight2", [&] { weightedanal.weight2.alloc(mobs); });
    if (options.carry_tvar) alloc_or_stop("all iitime", [&] { residualvars.iitime.alloc(mobs); });
    if (options.socialint) alloc_or_stop("alloc igroup", [&] { d.igroup.alloc(mobs); });
    if (groups)
      alloc_or_stop("alloc genprops", [&] {
        d.ieqgen.alloc(std::max(geneticgroups.maxngg1, 1));
        d.genprops.alloc(std::max(geneticgroups.maxngg1, 1));
      });
  }
  // Covers runs where options.weighted alone asks for weights; the allocation above looks at
  // useweights only.
  if (rec::weighted_block() && !weightedanal.weight.allocated())
    alloc_or_stop("all weight", [&] { weightedanal.weight.alloc(mobs); });
  if (numbers.nq == 1) d.ynq.fill(1);

  // In memory there are no files to open; it is enough that the arrays for this variant were laid
  // out, which differs for the full-rank unit.
  if (options.dat_incore) {
    if (!data_incore.cor_nr.allocated() ||
        (iun1 != full_rank_unit && !data_incore.cor_jvec.allocated()) ||
        (iun1 == full_rank_unit && !data_incore.cor2_nr.allocated()))
      stop_tag("recoded data not in memory");
    return;
  }
  const std::string name1 = iun1 != iun2 ? filenames.recdatfil1 : file2;
  // Needs the allocations above, because the layout it compares is read from the extents of the
  // work arrays.
  check_files(iun1, iun2, name1, file2);
  // Closing and opening again puts the reader at the first record, even if an earlier pass stopped
  // halfway.
  recfiles.readers[iun2].close();
  recfiles.readers[iun2].open(file2);
  if (iun1 != iun2) {
    RecReader& r1 = recfiles.readers[iun1];
    if (r1.is_open() && r1.name() == name1) r1.rewind();
    else r1.open(name1);
  }
}

void get_recdata(int32_t isubj, int iun1, int iun2) {
  auto& d = datavecs;
  // The test for a positive ndprint comes first, as the remainder by zero is undefined.
  if (options.verbose && d.ndprint > 0 && isubj % d.ndprint == 0)
    screen() << ff("   subject at:", isubj) << '\n';
  get_recdata(d, isubj, iun1, iun2);
}

// Clearing, reading and finishing have to keep this order: finish_block appends to the list just
// read and needs its nr. With files, isubj is not used to find the block, so calls must follow the
// order of the subjects.
void get_recdata(datavecs_t& d, int32_t isubj, int iun1, int iun2) {
  clear_block(d);
  if (options.dat_incore) read_incore(d, iun1, isubj);
  else read_files(d, iun1, iun2);
  finish_block(d, iun1 == full_rank_unit);
}

// Tells whether both readers stand before their first record and, if so, fills key with what
// identifies the files and the pass. In-core data have no such key. The key can be filled even
// when the result is false, so it counts only with a true result.
bool recfiles_at_start(int iun1, int iun2, recpass_key& key) {
  if (options.dat_incore) return false;
  const auto it1 = recfiles.readers.find(iun1), it2 = recfiles.readers.find(iun2);
  if (it1 == recfiles.readers.end() || it2 == recfiles.readers.end()) return false;
  const RecReader &r1 = it1->second, &r2 = it2->second;
  if (!r1.is_open() || !r2.is_open() || r1.record_number() != 0 || r2.record_number() != 0) return false;
  key = {r1.state(), r2.state(), recwriter_opens(), numbers.nsubject};
  // A file number of 0 identifies no file, so such a key is not offered as usable.
  return key.file1.ino != 0 && key.file2.ino != 0;
}

void read_recbytes(recbytes_t& b, int iun1, int iun2) {
  RecReader& r1 = reader(iun1);
  RecReader& r2 = reader(iun2);
  // Layout and names are taken with the first subject only; all subjects in one buffer must
  // therefore come from the same pair of files.
  if (b.subjects() == 0) {
    const RecLayout lay = current_layout(iun1);
    b.parts = lay.parts;
    b.mmeta = lay.mmeta;
    b.nrec1 = block_records(lay.parts);
    b.name1 = r1.name();
    b.name2 = r2.name();
  }
  const auto take = [&](RecReader& r) {
    if (!r.append_next(b.bytes)) bad_block(r, "the file ends before the last subject");
    b.ends.push_back(b.bytes.size());
  };
  // Noted before the block is taken, as the number of its first record. The second number can be
  // read only after the loop, because with a combined file both readers are one and the loop moves
  // it on.
  b.recno1.push_back(r1.record_number() + 1);
  for (int32_t k = 0; k < b.nrec1; ++k) take(r1);
  b.recno2.push_back(r2.record_number() + 1);
  take(r2);
}

void get_recdata(datavecs_t& d, const recbytes_t& b, size_t k) {
  // Each subject takes nrec1 + 1 records in the buffer and k counts from 0. With nrec1 = 5, the
  // subject k = 2 starts at record 12 and its equation list is record 17.
  const size_t n1 = static_cast<size_t>(b.nrec1), first = k * (n1 + 1);
  ByteRecords r1(b, first, n1, b.name1, b.recno1[k]);
  ByteRecords r2(b, first + n1, 1, b.name2, b.recno2[k]);
  clear_block(d);
  decode_block(d, r1, r2, b.parts, b.mmeta);
  // the full-rank layout alone has no record of random-effect levels
  finish_block(d, !has(b.parts, p_rand));
}

void deall_recdata(int iun1, int iun2) {
  if (!options.dat_incore) {
    // Comes before the arrays are cleared, since the layout may still have to be read from their
    // extents.
    close_writers(iun1, iun2);
    for (int u : {iun1, iun2}) {
      auto it = recfiles.readers.find(u);
      if (it != recfiles.readers.end()) it->second.close();
    }
  }
  // Clearing ieqnr is what makes the next setup_recdata allocate afresh, possibly with other
  // extents. The in-core copies of the subjects are not touched.
  auto& d = datavecs;
  d.yvec.clear();
  d.ynq.clear();
  d.jvec.clear();
  d.xcov.clear();
  d.icov.clear();
  d.ieqnr.clear();
  d.iraand.clear();
  d.imeta.clear();
  weightedanal.weight.clear();
  weightedanal.weight2.clear();
  residualvars.iitime.clear();
  d.igroup.clear();
  d.ieqgen.clear();
  d.genprops.clear();
}

void alloc_datincore() {
  auto& c = data_incore;
  // The number of subjects is only the starting capacity: write_incore enlarges the arrays when
  // more arrive, and finish_datincore sets the final size.
  const int32_t ns = std::max(numbers.nsubject, 0), mobs = std::max(numbers.mobs, 1);
  const int32_t nq = numbers.nq;
  const uint32_t parts = rec::block_parts();
  alloc_or_stop("alloc cor_yvec", [&] { c.cor_yvec.alloc(mobs, ns); });
  if (nq >= 2) alloc_or_stop("alloc cor_ynq", [&] { c.cor_ynq.alloc(mobs, ns); });
  if (options.randreg) alloc_or_stop("alloc cor_imeta", [&] { c.cor_imeta.alloc(numbers.mmeta, mobs, ns); });
  if (nq >= 2 || numbers.mobs >= 2)
    alloc_or_stop("alloc cor_nos1", [&] { c.cor_nos1.alloc(!options.randreg ? 3 : nq >= 2 ? 2 : 1, ns); });
  if (has(parts, p_weight)) alloc_or_stop("alloc cor_weight", [&] { c.cor_weight.alloc(mobs, ns); });
  if (has(parts, p_weight2)) alloc_or_stop("alloc cor_weight2", [&] { c.cor_weight2.alloc(mobs, ns); });
  if (has(parts, p_time)) alloc_or_stop("alloc cor_iitime", [&] { c.cor_iitime.alloc(mobs, ns); });
  if (numbers.mreg > 0) {
    alloc_or_stop("alloc cor_xcov", [&] { c.cor_xcov.alloc(numbers.mreg, mobs, ns); });
    alloc_or_stop("alloc cor_icov", [&] { c.cor_icov.alloc(numbers.mreg, mobs, ns); });
  }
  alloc_or_stop("alloc cor_ieqnr", [&] { c.cor_ieqnr.alloc(numbers.meff, mobs, ns); });
  alloc_or_stop("alloc cor_iraand", [&] { c.cor_iraand.alloc(numbers.mrand, mobs, ns); });
  if (has(parts, p_social)) alloc_or_stop("alloc cor_igroup", [&] { c.cor_igroup.alloc(mobs, ns); });
  if (has(parts, p_groups))
    alloc_or_stop("alloc cor_genprops", [&] {
      c.cor_ngg1.alloc(ns);
      c.cor_ieqgen.alloc(std::max(geneticgroups.maxngg1, 1), ns);
      c.cor_genprops.alloc(std::max(geneticgroups.maxngg1, 1), ns);
    });
  screen() << ff(numbers.nsubject, numbers.maxnr, c.cor_jvec.allocated(), c.cor1_jvec.allocated(),
                 c.cor_nr.allocated())
           << '\n';
  errorlines.m1 = {ns, ns, ns};
  if (options.details) tvn_tryalloc("COR_NR", 6, 1, errorlines.m1.data());
  int st = 0;
  try {
    c.cor_nr.alloc(ns);
  } catch (const std::bad_alloc&) {
    st = 1;
  }
  tvn_noalloc(st, "COR_NR", 6, 1, errorlines.m1.data());
  // the equation lists are laid out after the pass, with the true maxnr
  recfiles.jvec_flat.clear();
  // One leading 0 and no subjects: the state write_incore expects before subject 1.
  recfiles.jvec_at.assign(1, 0);
  errl(1, " Successfully allocated arrays for in-core DATA");
  write_errlines(1, 1, false);
  screen() << ff("alloc cor nr", numbers.nsubject, numbers.maxnr, c.cor_nr.allocated(),
                 c.cor_jvec.allocated(), c.cor1_jvec.allocated())
           << '\n';
}

}  // namespace tvn
