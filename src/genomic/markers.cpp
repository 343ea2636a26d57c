// The marker-count file: allele counts of the genotyped animals into the
// marker matrix mems.xmm2 (or, whole numbers a byte each, mems.xcnt2), one
// row per genotyped animal and one column per marker. The file is text (ID, then msnp counts per record, over one or
// more lines), or a record file of an ID and msnp 1-byte integers ("BI1")
// or 4-byte reals ("BR4"). Every record is checked: a record that does not
// read whole, a count outside 0 to 2, an ID given twice, an animal that is
// not genotyped and a genotyped animal without a record stop the run.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/canon_lambda.h"
#include "common/filenames.h"
#include "common/freeread.h"
#include "common/hhinverse.h"
#include "common/labels.h"
#include "common/levels.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/named_alloc.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/recfile.h"
#include "common/s1stepbacksol.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "data/data.h"
#include "genomic/genomic.h"

namespace tvn {

namespace {

// The marker file while it is open ("unit 69").
struct MarkerFile {
  std::string name;
  std::string form;  // "DAT", "BI1", "BR4"
  LineReader text;
  RecReader bin;
  int32_t recno = 0;  // records read since the opening or the rewind
  int64_t recline = 0;  // text: the line the last record read starts on
  bool open = false;
  bool whole = true;  // every count read since the opening a whole number
};
MarkerFile mark69;

std::string marker_name() { return rtrim(filenames.hmmarkerfile); }

bool run_in_file_order() { return options.mrk2only || (options.hinvonly && hhinverse.grm_only); }

[[noreturn]] void damaged_record(int32_t rec, const std::string& why) {
  errl(1, ff("Error reading marker counts from ", dq(mark69.name)));
  errl(2, ff("-> record no.", rec, ": ", why));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

// Position of the first count of v[0..n) outside 0 to 2, or -1.
int64_t first_bad(const double* v, int64_t n) {
  for (int64_t j = 0; j < n; ++j)
    if (!(v[j] >= 0.0 && v[j] <= 2.0)) return j;
  return -1;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// The fast path of the free-format read: a text of plain unsigned integers
// separated by blanks. Counts j.. go to vals (those up to nsnp) until msnp
// are read or the text ends, at: where the reading stopped; false, with j
// unchanged, at any other token.
bool plain_counts(std::string_view s, int64_t& j, int64_t msnp, int64_t nsnp, double* vals, size_t& at) {
  int64_t k = j;
  size_t i = 0;
  const size_t e = s.size();
  while (k < msnp) {
    while (i < e && blank(s[i])) ++i;
    if (i == e) break;
    const size_t b = i;
    int64_t v = 0;
    while (i < e && s[i] >= '0' && s[i] <= '9' && i - b < 18) v = v * 10 + (s[i++] - '0');
    if (i == b || (i < e && !blank(s[i]))) return false;
    if (k < nsnp) vals[k] = static_cast<double>(v);
    ++k;
  }
  j = k;
  at = i;
  return true;
}

// A plain integer ID at the start of a line followed by a blank; at: where
// the counts begin.
bool plain_id(std::string_view s, int32_t& id, size_t& at) {
  size_t i = 0;
  const size_t e = s.size();
  while (i < e && blank(s[i])) ++i;
  const bool neg = i < e && s[i] == '-';
  if (neg) ++i;
  const size_t b = i;
  int64_t v = 0;
  while (i < e && s[i] >= '0' && s[i] <= '9' && i - b < 10) v = v * 10 + (s[i++] - '0');
  if (i == b || (i < e && !blank(s[i]))) return false;
  v = neg ? -v : v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  id = static_cast<int32_t>(v);
  at = i;
  return true;
}

// A record's counts written as one string of digits ("ID 0120210...") read
// as one huge count and then the lines that follow: it stops at once,
// saying how the counts are written. A word of two digits or more whose
// value exceeds 2 is never a count.
void digit_string(std::string_view rest, int32_t rec, int32_t id, int64_t msnp) {
  const size_t b = rest.find_first_not_of(" \t\r");
  if (b == std::string_view::npos || msnp < 2) return;
  const size_t e = std::min(rest.find_first_of(" \t\r", b), rest.size());
  const std::string_view w = rest.substr(b, e - b);
  if (w.size() < 2 || w.find_first_not_of("0123456789") != std::string_view::npos) return;
  const size_t nz = w.find_first_not_of('0');
  if (nz == std::string_view::npos || (nz == w.size() - 1 && w[nz] <= '2')) return;  // a count such as "02"
  const std::string shown = w.size() > 12 ? std::string(w.substr(0, 12)) + "..." : std::string(w);
  errl(1, ff("Error reading marker counts from ", dq(mark69.name)));
  errl(2, ff("-> record no.", rec, ": animal", id, " has its counts as one word of", static_cast<int32_t>(w.size()),
             " digits ", dq(shown)));
  errl(3, ff("... write the animal ID and then its", static_cast<int32_t>(msnp),
             " counts (0, 1 or 2) separated by blanks"));
  write_errlines(1, 3, true);
  throw tavrin_exit{1};  // not reached
}

// The first nsnp counts of the next record into vals and its ID; false at
// the end of the file. A damaged record or a count outside 0 to 2 stops.
bool next_record(int32_t& id, double* vals) {
  MarkerFile& f = mark69;
  const int64_t msnp = mems.msnp, nsnp = std::max(mems.nsnp, 0);
  if (f.recno == INT32_MAX) damaged_record(f.recno, "more records than a 4-byte count holds");
  const int32_t rec = f.recno + 1;
  if (f.form == "DAT") {
    std::string_view line;
    do {
      if (!f.text.next(line)) return false;
    } while (line.find_first_not_of(" \t\r,") == std::string_view::npos);
    // free format, with a fast path for lines of plain integers; a value
    // after the last count of the record is kept for the stop
    std::optional<std::string> surplus;
    const auto generic = [&](FreeReader& r, int64_t& j) -> std::optional<std::string> {
      double v = 0;
      while (j < msnp) {
        const ReadStatus st = r.next(v);
        if (st == ReadStatus::end) break;
        if (st != ReadStatus::ok) return std::string(r.last());
        if (j < nsnp) vals[j] = v;
        ++j;
      }
      if (j == msnp && r.skip() != ReadStatus::end) surplus = std::string(r.last());
      return std::nullopt;
    };
    const auto counts_of = [&](std::string_view rest, int64_t& j) -> std::optional<std::string> {
      size_t at = 0;
      if (plain_counts(rest, j, msnp, nsnp, vals, at)) {
        if (j == msnp && at < rest.size()) {
          FreeReader r(rest.substr(at));
          if (r.skip() != ReadStatus::end) surplus = std::string(r.last());
        }
        return std::nullopt;
      }
      FreeReader r(rest);
      return generic(r, j);
    };
    int64_t j = 0;
    size_t at = 0;
    std::optional<std::string> bad;
    const int64_t first_line = f.text.line_no();
    if (plain_id(line, id, at)) digit_string(line.substr(at), rec, id, msnp);
    if (plain_id(line, id, at)) {
      bad = counts_of(line.substr(at), j);
    } else {
      FreeReader r(line);
      if (r.next(id) != ReadStatus::ok)
        damaged_record(rec, "the animal ID \"" + std::string(r.last()) + "\" is not an integer");
      bad = generic(r, j);
    }
    const int64_t on_first = j;  // counts on the record's first line
    while (!bad && j < msnp) {
      if (!f.text.next(line))
        damaged_record(rec, "the file ends after " + std::to_string(j) + " of the " + std::to_string(msnp) +
                                " counts of animal " + std::to_string(id) + " (line " +
                                std::to_string(first_line) + ")");
      bad = counts_of(line, j);
    }
    if (bad)
      damaged_record(rec, "count no. " + std::to_string(j + 1) + " of animal " + std::to_string(id) +
                              " does not read: \"" + *bad + "\" (line " + std::to_string(f.text.line_no()) + ")");
    // a record that ran on into a line holding more than its rest: most
    // often its own line is short of counts and the next record's line was
    // taken for the rest
    if (surplus && f.text.line_no() != first_line)
      damaged_record(rec, "line " + std::to_string(first_line) + " holds " + std::to_string(on_first) + " of the " +
                              std::to_string(msnp) + " counts of animal " + std::to_string(id) +
                              "; read on, line " + std::to_string(f.text.line_no()) +
                              " holds more than the rest of them (\"" + *surplus + "\" follows)");
    if (surplus)
      damaged_record(rec, "line " + std::to_string(f.text.line_no()) + " holds more than the " +
                              std::to_string(msnp) + " counts of animal " + std::to_string(id) + ": \"" +
                              *surplus + "\" follows them");
    f.recline = first_line;
  } else {
    try {
      if (!f.bin.next()) return false;
    } catch (const RecDamage& e) {
      damaged_record(rec, e.what());
    }
    f.recline = 0;
    const size_t width = f.form == "BI1" ? 1 : 4;
    const size_t want = 4 + width * static_cast<size_t>(msnp);
    if (f.bin.left() != want)
      damaged_record(rec, "the record holds " + std::to_string(f.bin.left()) + " bytes where an ID and " +
                              std::to_string(msnp) + " counts take " + std::to_string(want));
    id = f.bin.get<int32_t>();
    const std::byte* p = f.bin.record().data() + 4;
    if (width == 1) {
      for (int64_t j = 0; j < nsnp; ++j) vals[j] = static_cast<int8_t>(p[j]);
    } else {
      for (int64_t j = 0; j < nsnp; ++j) {
        float x;
        std::memcpy(&x, p + 4 * j, 4);
        vals[j] = x;
      }
    }
  }
  f.recno = rec;
  if (f.form != "BI1" && f.whole)
    for (int64_t j = 0; j < nsnp; ++j)
      if (vals[j] != std::floor(vals[j])) f.whole = false;
  if (const int64_t j = first_bad(vals, nsnp); j >= 0) {
    const double v = f.form == "BI1" && vals[j] < 0 ? vals[j] + 256 : vals[j];
    errl(1, ff("Error in marker code? SNP no.", static_cast<int32_t>(j + 1), v));
    errl(2, ff(" animal code ", id, "  record no.", rec));
    errl(3, ff("... allele counts must lie between 0 and 2"));
    write_errlines(1, 3, true);
  }
  return true;
}

// The number of counts per record (mems.msnp, and nsnp of them used)
// against what the file can hold and the memory the buffers of its records
// take, before any of them is made: a count beyond the file stops naming
// its keyword instead of taking all memory.
void check_marker_counts(const std::string& name, const std::string& form) {
  const int64_t m = std::max(mems.msnp, 0), p = std::max(mems.nsnp, 0);
  std::error_code ec;
  const auto len = std::filesystem::file_size(name, ec);
  // the fewest bytes of a record: an ID, and per count a separator and a
  // digit (text) or its bytes with the record's length markers (binary)
  const int64_t least = form == "DAT" ? 1 + 2 * m : 4 + (form == "BI1" ? 1 : 4) * m + 8;
  if (!ec && static_cast<uintmax_t>(least) > len) {
    errl(1, ff("Marker file ", dq(name), " cannot hold a record of", static_cast<int32_t>(m), " marker counts"));
    errl(2, ff("... the file has", static_cast<int64_t>(len), " bytes; one record of that many counts takes at least",
               least));
    errl(3, ff("... give the number of counts per record the file holds on the line \"HINV SNPS\""
               " (or in the file \"NumberOfSNPs\")"));
    write_errlines(1, 3, true);
  }
  // the buffers of the records read: of the check, of a block of 64 and of one record
  check_available_memory("Marker file " + dq(name) + ": buffers of records of " + std::to_string(m) +
                             " counts (\"HINV SNPS\")",
                         8 * (65 * p + m + 1));
}

void rewind_marks() {
  if (mark69.form == "DAT") mark69.text.rewind();
  else mark69.bin.rewind();
  mark69.recno = 0;
}

}  // namespace

void close_mark69() {
  if (!mark69.open) return;
  if (mark69.form == "DAT") mark69.text.close();
  else mark69.bin.close();
  mark69.open = false;
}

namespace {

std::span<const int32_t> search_list();

// The animal of a record and its row among the genotyped animals; an
// animal that is not in the list or not genotyped stops the run.
int32_t genotyped_row(int32_t id, int32_t rec) {
  int32_t animal = 0;
  if (const std::span<const int32_t> ids = search_list(); !ids.empty() && lookup_geno(ids, id) == 0) {
    const bool back = options.s1step_gwas;
    errl(1, ff("Marker file ", dq(mark69.name), ": animal", id, " of record no.", rec,
               back ? " is not a level of the animal effect" : " is not in the pedigree"));
    if (back) {
      errl(2, ff("... the animals with marker counts must be animals of the analysis"));
      write_errlines(1, 2, true);
    }
    errl(2, ff("... every animal with marker counts needs a line in the pedigree file ", dq(rtrim(filenames.pedfile))));
    errl(3, ff("    with type 2 (genotyped) or 3 (genotyped, in the core of an APY inverse)"));
    write_errlines(1, 3, true);
  }
  find_geno(id, animal);
  const singlestep_t& ss = singlestep;
  const bool known = animal >= 1 && ss.itvec.allocated() && animal <= ss.itvec.ubound() &&
                     ss.ieqkk.allocated() && animal <= ss.ieqkk.ubound();
  const int32_t type = known ? ss.itvec(animal) : 0;
  if (type != 2 && type != 3) {
    int l = 1;
    errl(l++, ff("Genotyped animal in marker file has wrong \"animal\""));
    errl(l++, ff("type\" code in pedigree file "));
    errl(l++, ff("Original animal ID =", id));
    if (!options.hinvonly && known) errl(l++, ff("Running animal ID =", animal, id, ss.ieqkk(animal)));
    errl(l++, ff("... record no.", rec, "  type code =", type));
    errl(l++, ff("... a record of the marker file needs an animal of type 2 or 3"));
    write_errlines(1, l - 1, true);
  }
  const int32_t row = ss.ieqkk(animal);
  if (row < 1 || row > ss.nanim22) {
    errl(1, ff("Marker file: animal ID", id, " has no row among the", ss.nanim22, " genotyped animals"));
    errl(2, ff("... record no.", rec, "  running number =", row));
    write_errlines(1, 2, true);
  }
  return row;
}

// The ID of the animal of genotyped row k, for messages (0 when unknown).
int32_t id_of_row(int32_t k) {
  const singlestep_t& ss = singlestep;
  const auto& ids = pedigreelist.idvec;
  if (!ss.ieqkk.allocated() || !ss.itvec.allocated()) return 0;
  for (int64_t i = 1; i <= ss.ieqkk.ubound() && i <= ss.itvec.ubound(); ++i)
    if (ss.ieqkk(i) == k && (ss.itvec(i) == 2 || ss.itvec(i) == 3))
      return ids.allocated() && i <= ids.ubound() ? ids(i) : static_cast<int32_t>(i);
  return 0;
}

// The list find_geno searches: the running numbers are positions in it.
std::span<const int32_t> search_list() {
  const auto& pl = pedigreelist;
  if (options.hinvonly) {
    const int64_t n = numbers.nanim;
    if (n < 1) return {};
    if (pl.idwec.allocated() && pl.idwec.extent(1) >= n) return {&pl.idwec(1, 1), static_cast<size_t>(n)};
    if (pl.idvec.allocated() && pl.idvec.size() >= n) return {pl.idvec.data(), static_cast<size_t>(n)};
    stop_tag("find_geno: no pedigree list");
  }
  const bool back = options.s1step_gwas;
  const int32_t k = back ? s1stepbacksol.krndback
                         : (canon_lambda.mvlambda ? singlestep.krndgin : singlestep.krndmark);
  if (k < 1 || k > numbers.krand) {
    errl(1, ff("find_geno: no random effect whose levels identify the genotyped animals", k));
    write_errlines(1, 1, true);
  }
  if (back) {
    const auto& lv = levels;
    if (!lv.rn_codes.allocated() || !lv.rn_nlev.allocated() || k > lv.rn_codes.ubound(2)) return {};
    const int64_t n = std::min<int64_t>(lv.rn_nlev(k), lv.rn_codes.extent(1));
    return n < 1 ? std::span<const int32_t>{} : std::span<const int32_t>(&lv.rn_codes(1, k), static_cast<size_t>(n));
  }
  if (!pl.iranno.allocated() || k > pl.iranno.ubound()) return {};
  const int32_t p = pl.iranno(k);
  if (p < 1 || !pl.idwec.allocated() || p > pl.idwec.ubound(2) || !pl.nannew.allocated()) return {};
  const int64_t n = std::min<int64_t>(pl.nannew(p), pl.idwec.extent(1));
  return n < 1 ? std::span<const int32_t>{} : std::span<const int32_t>(&pl.idwec(1, p), static_cast<size_t>(n));
}

}  // namespace

// ---------------------------------------------------------------- look-up

int32_t lookup_geno(std::span<const int32_t> ids, int32_t id) {
  const auto it = std::lower_bound(ids.begin(), ids.end(), id);
  return it != ids.end() && *it == id ? static_cast<int32_t>(it - ids.begin() + 1) : 0;
}

void nofind_geno(int32_t id, int32_t first, int32_t last) {
  errl(1, ff("HM - Error in \"find_geno\": animal code not found!"));
  errl(2, ff("ID in data =", id));
  errl(3, ff("pedigree list range", 0, first, last));
  write_errlines(1, 3, true);
  throw tavrin_exit{1};  // not reached
}

void find_geno(int32_t id, int32_t& animal) {
  animal = -1;
  const std::span<const int32_t> ids = search_list();
  if (ids.empty()) return;
  if (id < ids.front() || id > ids.back()) nofind_geno(id, ids.front(), ids.back());
  animal = lookup_geno(ids, id);
  if (animal == 0) {
    // the neighbours of the place the ID would take
    const auto it = std::lower_bound(ids.begin(), ids.end(), id);
    nofind_geno(id, *(it - 1), *it);
  }
}

// ---------------------------------------------------------------- HDF5

void readm2frohdf5() {
  screen() << "hdf5 disabled" << '\n';
  stoptavrin();
}

void writem2tohdf5() {
  screen() << "hdf5 disabled" << '\n';
  stoptavrin();
}

// ---------------------------------------------------------------- the file

void open_mark69(std::string& form, bool check, bool& hdf5) {
  hdf5 = false;
  const std::string name = marker_name();
  const auto ends = [&](std::string_view e) {
    return name.size() >= e.size() && std::string_view(name).substr(name.size() - e.size()) == e;
  };
  if (options.hdf5) {
    std::string h5 = name;
    if (ends(".dat") || ends(".bin")) h5 = name.substr(0, name.size() - 4) + ".h5";
    else if (ends(".gin")) h5 = name.substr(0, name.size() - 4) + "g.h5";
    filenames.h5file = h5;
    if (std::filesystem::exists(h5)) {
      hdf5 = true;
      return;
    }
  }
  if (check && !std::filesystem::exists(name)) {
    errl(1, ff("File with marker counts not found ", dq(name)));
    errl(2, ff("... specify explictly in *.par using: MRK filename "));
    errl(3, ff("    if name is not \"MarkerCounts.dat\" "));
    write_errlines(1, 3, true);
  }
  require_regular_input(name, "Marker counts file");
  if (ends(".dat") || ends(".DAT")) {
    form = "DAT";
  } else if (ends(".bin") || ends(".BIN") || ends(".bi1") || ends(".BI1")) {
    form = "BI1";
    screen() << ff("NB: new standard form for Markerfile.BIN is INTEGER*1!") << '\n';
  } else if (ends(".br4") || ends(".BR4")) {
    form = "BR4";
  } else {
    form = "DAT";
    errl(1, ff("File with marker counts: extension not recognised ", dq(name)));
    errl(2, ff(" ... assume formatted input -- program will crash if it is not!"));
    write_errlines(1, 2, false);
  }
  mems.how_read69 = form;
  check_marker_counts(name, form);
  close_mark69();
  mark69.name = name;
  mark69.form = form;
  mark69.recno = 0;
  mark69.whole = true;
  if (form == "DAT") {
    if (const int e = mark69.text.open(name); e != 0) file_open_failed(name, e, false, "file");
  } else {
    mark69.bin.open(name);
    mark69.bin.set_tolerant(true);
  }
  mark69.open = true;
}

void alloc_tvec4() {
  const int32_t m = std::max(mems.msnp, 0);
  if (mems.how_read69 == "BI1") {
    if (!mems.ivec1.allocated()) alloc_named(mems.ivec1, "IVEC1", m);
  } else if (!mems.tvec4.allocated()) {
    alloc_named(mems.tvec4, "TVEC4", m);
  }
}

namespace {

// Where a record of the marker file is: its animal, number and first line
// (0 in a binary file).
struct RecordAt {
  int32_t id, rec;
  int64_t line;
};

std::string place(int32_t rec, int64_t line) {
  return line > 0 ? "line " + std::to_string(line) + " (record no. " + std::to_string(rec) + ")"
                  : "record no. " + std::to_string(rec);
}

[[noreturn]] void twice(int32_t id, const RecordAt& a, const RecordAt& b) {
  errl(1, ff("Marker file ", dq(mark69.name), ": animal ID", id, " is given twice"));
  errl(2, ff("... on ", place(a.rec, a.line), " and on ", place(b.rec, b.line)));
  errl(3, ff("... each genotyped animal has one record of counts"));
  write_errlines(1, 3, true);
  throw tavrin_exit{1};  // not reached
}

// Stops at the first ID that two records of the file give, if any.
void given_twice(std::vector<RecordAt> seen) {
  std::stable_sort(seen.begin(), seen.end(), [](const RecordAt& a, const RecordAt& b) { return a.id < b.id; });
  const RecordAt* first = nullptr;
  for (size_t i = 1; i < seen.size(); ++i)
    if (seen[i].id == seen[i - 1].id && (!first || seen[i].rec < first[1].rec)) first = &seen[i - 1];
  if (first) twice(first->id, first[0], first[1]);
}

}  // namespace

void check_marks(const std::string& form) {
  if (!mark69.open) stop_tag("check_marks: marker file not open");
  const bool need_order = run_in_file_order();
  std::vector<double> vals(static_cast<size_t>(std::max(mems.nsnp, 0)) + 1);
  int32_t n = 0, id = 0, prev = 0;
  bool ordered = true;
  std::vector<RecordAt> seen;  // every record's ID, for a count that differs
  while (next_record(id, vals.data())) {
    ++n;
    seen.push_back({id, n, mark69.recline});
    if (n % 5000 == 0) screen() << ff("checking - at", n) << '\n';
    if (need_order && n > 1 && id <= prev) {
      errl(1, ff(" Checking ", dq(mark69.name), " Individual IDs should be in ascending order"));
      errl(2, ff(" Records no.", n, "ID =", id, "  Previous =", prev));
      write_errlines(1, 2, false);
      ordered = false;
    }
    prev = id;
  }
  rewind_marks();
  errl(1, f2("No. of rows in " + mark69.name + " read", n));
  errl(2, f2("No. of marker allele counts per row read", mems.msnp));
  singlestep_t& ss = singlestep;
  if (n == ss.nanim22) {
    write_errlines(1, 2, false);
  } else if (ss.nanim22 == -99) {
    ss.nanim22 = n;
    for (int k = 1; k <= 2; ++k) errl(k, "");
  } else {
    given_twice(seen);
    errl(3, ff("Error reading marker counts"));
    errl(4, ff("Max. no. of markers per row specified ", mems.msnp));
    errl(5, ff("No. of genotyped animals expected     ", ss.nanim22));
    errl(6, ff("  ... are there less markers than expected or are some"));
    errl(7, ff("      \"animal type\" codes in the pedigree file wrong ?"));
    write_errlines(1, 7, true);
  }
  if (!ordered) {
    errl(1, ff(" Checking ", dq(mark69.name), " Individual IDs not in ascending order"));
    errl(2, ff(" This is required for the constellation of options chosen!"));
    write_errlines(1, 2, true);
  }
}

void get_xmm2(bool check) {
  if (!mark69.open) stop_tag("get_xmm2: marker file not open");
  errorlines.errmsg = " Begin: read M2 from " + mark69.name;
  timing(options.details);
  alloc_tvec4();
  if (check) check_marks(mark69.form);
  singlestep_t& ss = singlestep;
  const int32_t n = ss.nanim22, p = std::max(mems.nsnp, 0);
  if (n < 0) stop_tag("get_xmm2: genotyped animals not counted");
  // whole-number counts of a run that forms G in APY parts only: a byte each
  const bool bytes = check && mark69.whole && g22_parts_from_counts();
  check_available_memory("Marker matrix of " + std::to_string(n) + " genotyped animals and " + std::to_string(p) +
                             " markers (\"HINV SNPS\")",
                         (bytes ? 1 : 8) * int64_t{n} * p + 8 * int64_t{64} * p);
  mems.xmm2.clear();
  mems.xcnt2.clear();
  if (bytes)
    alloc_reported("XCNT2", {n, p}, [&] { mems.xcnt2.alloc(n, p); }, true);
  else
    alloc_reported("XMM2", {n, p}, [&] { mems.xmm2.alloc(n, p); }, true);

  // records are read in blocks and scattered into the columns of M a block
  // at a time, so that each column is written in runs
  const bool by_position = run_in_file_order();
  constexpr int64_t block = 64;
  std::vector<double> buf(static_cast<size_t>(block) * static_cast<size_t>(std::max(p, 1)));
  std::vector<int32_t> rows(block);
  std::vector<RecordAt> filled(static_cast<size_t>(n) + 1, RecordAt{0, 0, 0});  // the record of each row
  const auto scatter = [&](auto* m, int64_t nb) {
    using T = std::remove_pointer_t<decltype(m)>;
    // in tiles of markers, so that the records and the columns both stay in cache
    constexpr int64_t jt = 64;
    for (int64_t j0 = 0; j0 < p; j0 += jt) {
      const int64_t j1 = std::min<int64_t>(p, j0 + jt);
      for (int64_t r = 0; r < nb; ++r) {
        const double* src = buf.data() + r * p;
        T* dst = m + (rows[r] - 1);
        for (int64_t j = j0; j < j1; ++j) dst[j * n] = static_cast<T>(src[j]);
      }
    }
  };
  const auto flush = [&](int64_t nb) {
    if (bytes) scatter(mems.xcnt2.data(), nb);
    else scatter(mems.xmm2.data(), nb);
  };
  int64_t nb = 0;
  for (int32_t rec = 1; rec <= n; ++rec) {
    int32_t id = 0;
    if (!next_record(id, buf.data() + nb * p)) {
      errl(1, ff("Error reading marker counts from ", dq(mark69.name)));
      errl(2, ff("Trying to read", mems.msnp, " counts for", n, " animals"));
      errl(3, ff(" -> error occured at animal no. ", rec, id));
      errl(4, ff(" -> the file ends after", rec - 1, " records"));
      write_errlines(1, 4, true);
    }
    const int32_t row = by_position ? static_cast<int32_t>(rec) : genotyped_row(id, rec);
    if (filled[static_cast<size_t>(row)].rec > 0) twice(id, filled[static_cast<size_t>(row)], {id, rec, mark69.recline});
    filled[static_cast<size_t>(row)] = {id, rec, mark69.recline};
    rows[nb++] = row;
    if (nb == block) {
      flush(nb);
      nb = 0;
    }
    if (rec % 5000 == 0) screen() << ff("reading M2 - at", rec) << '\n';
  }
  flush(nb);
  for (int32_t k = 1; k <= n; ++k) {
    if (filled[static_cast<size_t>(k)].rec > 0) continue;
    errl(1, ff("Marker file ", dq(mark69.name), ": no record for genotyped animal no.", k));
    errl(2, ff("... animal ID =", id_of_row(k), "  (animal type 2 or 3 in the pedigree file)"));
    write_errlines(1, 2, true);
  }
  close_mark69();
  mems.ivec1.clear();
  mems.tvec4.clear();
  if (mems.use_hashtab) hash_deall();
  errorlines.errmsg = " End: read M2 from .dat";
  timing(options.details);
}

void read_markers() {
  if (mems.nsnp < 0) {
    errl(1, ff("No. of markers not specified - edit *.par file"));
    write_errlines(1, 1, true);
  }
  std::string form;
  bool hdf5 = false;
  open_mark69(form, true, hdf5);
  if (hdf5) readm2frohdf5();
  get_xmm2(true);
}

void get_markmatrix() {
  if (singlestep.nanim22 < 1 || mems.nsnp == 0) return;
  mems.use_hashtab = false;
  read_markers();
  if (options.hinvonly) return;
  center_xmm2();
  if (options.hdf5 && options.imputeonly) writem2tohdf5();
  if (options.s1step_gwas) return;
  const double fac = 1.0 / std::sqrt(static_cast<double>(mems.nsnp));
  mems.xmm2_fac = fac;
  mems.omega = mems.nsnp * fac * fac;
  for (double& v : mems.xmm2) v *= fac;
  for (double& v : mems.sigmark) v *= fac * fac;
}

}  // namespace tvn
