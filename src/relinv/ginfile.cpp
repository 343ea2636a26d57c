// General-inverse files: opening (unit 45 and the dense block on unit 46),
// the header line of text files, and the element readers.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "common/filenames.h"
#include "common/freeread.h"
#include "common/geninverse.h"
#include "common/hhinverse.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "relinv/ginverse.h"
#include "relinv/ginverse_internal.h"

namespace tvn {

namespace gin {

std::string effect_name(int32_t k) { return rtrim(model.krandom(k)); }

// Runs when the whole file has been read and its digest does not agree, so the caller has already
// taken in every element. The throw ends the run in any case; nothing stored up to then may be
// used.
void damaged_inverse(const std::string& file) {
  errl(1, ff("***** ERROR : Reading file ", dq(file)));
  errl(2, ff("      the file is damaged: its contents do not give the checksum it was written with"));
  errl(3, ff("... write it again (the H-inverse run, \"--hinv\"), or remove it"));
  write_errlines(1, 3, true);
  throw tavrin_exit{1};
}

std::string gin_name(int32_t k, std::string_view ext) { return effect_name(k) + std::string(ext); }

}  // namespace gin

namespace {

using namespace gin;

using Unit45 = GinFiles::Unit45;
using Unit46 = GinFiles::Unit46;

bool exists(const std::string& f) { return std::filesystem::exists(f); }

void trace(const char* what, int32_t ieff, const std::string& file) {
  if (options.details) screen() << ff(what, ieff, " ", effect_name(ieff), " ", dq(file)) << '\n';
}

// The throw keeps control from coming back, so callers go on to use the record or line without a
// further test.
[[noreturn]] void first_line_error(const std::string& file) {
  errl(1, ff("OPEN_GIN45: Error reading first line of ", dq(file)));
  write_errlines(1, 1, true);
  throw tavrin_exit{1};
}

// Log determinant from record 1 of a binary file (further items ignored;
// the digest of the elements at its end, when there is one, is checked at
// the end of the file).
double binary_header(Unit45& u) {
  if (!u.rec.next()) first_line_error(u.name);
  // The digest stands in this same record, so it has to be taken while record 1 is current. The
  // end-of-file check in gin45_next compares against it.
  u.rec.take_digest_trailer();
  if (u.rec.left() < 8) first_line_error(u.name);
  const double detl = u.rec.get<double>();
  // A NaN has to be caught by isfinite: a size test such as the 1e36 limit for text headers would
  // let it through, since every ordering comparison with NaN is false.
  if (!std::isfinite(detl)) {
    errl(1, ff("***** ERROR : Reading file ", dq(u.name)));
    errl(2, ff("      record 1: the log determinant ", real_text(detl), " is not a finite number"));
    write_errlines(1, 2, true);
  }
  return detl;
}

// Blank-separated tokens of the (at most 90-column) header line: first and
// last column, 1-based.
struct Token {
  size_t i1, i2;
};

// For the line "12.5 METAF 1" the result is (1,4), (6,10) and (12,12). Only blanks separate
// tokens, and an empty or blank line gives an empty list.
std::vector<Token> tokens(const std::string& line) {
  std::vector<Token> t;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    const size_t a = i;
    while (i < line.size() && line[i] != ' ') ++i;
    // Index a is the 0-based first character and i is one past the last, so a + 1 and i are both
    // 1-based and inclusive, and the length is i2 - i1 + 1.
    t.push_back({a + 1, i});
  }
  return t;
}

[[noreturn]] void keyword_value_error(const std::string& file, std::string_view key,
                                      const std::string& line) {
  errl(1, ff(" Error: reading 1st line of ", dq(file)));
  errl(2, ff(" ... no valid value after keyword ", dq(key)));
  errl(3, " " + rtrim(line));
  write_errlines(1, 3, true);
  throw tavrin_exit{1};
}

// Header line of a text file: log determinant, warnings and keywords.
void check_ginhead(Unit45& u, int32_t ieff, double& detl) {
  std::string line;
  if (!read_text_line(u.text, line, u.name, 0)) {
    errl(1, ff(" Error: reading 1st line of ", dq(u.name)));
    errl(2, " " + line);
    write_errlines(1, 2, true);
  }
  // Tabs have to become blanks first, because tokens() and the search for leading blanks know only
  // ' '.
  std::replace(line.begin(), line.end(), '\t', ' ');
  // The cut to 90 columns comes before the leading blanks are dropped, so indented text loses as
  // much at its end as it was indented.
  if (line.size() > 90) line.resize(90);
  const size_t lead = line.find_first_not_of(' ');
  line = lead == std::string::npos ? std::string() : line.substr(lead);
  {
    FreeReader r(line);
    if (r.next(detl) != ReadStatus::ok) {
      errl(1, ff(" Error: reading 1st line of ", dq(u.name)));
      errl(2, ff(" ... check log determinant of GIN^{-1}"));
      write_errlines(1, 2, true);
    }
  }
  // A huge value is only reported, followed by a pause; the run may go on with it.
  if (std::fabs(detl) > 1e36) {
    errl(1, ff(" Invalid value for log determinant of GIN^{-1} ?"));
    errl(2, ff(" ... value encountered :", detl));
    write_errlines(1, 2, false);
    programmed_pause();
  } else if (detl == 1.0) {
    // A log determinant of exactly 1 may be the start of an element "1 1 value" in a file without
    // a header. Only three readable numbers with the first two rounding to 1 count as that: "1 1
    // 2.5" is refused, while "1 DENSE" passes, since its second item is no number.
    FreeReader r(line);
    double x1, x2, x3;
    if (r.next(x1) == ReadStatus::ok && r.next(x2) == ReadStatus::ok &&
        r.next(x3) == ReadStatus::ok && nint(x1) == 1 && nint(x2) == 1) {
      errl(1, ff("First line of ", dq(u.name), " appears to be 1st diagonal element?"));
      errl(2, " " + rtrim(line));
      errl(3, ff("Please add \"header\" line with log determinant etc."));
      write_errlines(1, 3, true);
    }
  }

  // keywords, from the second token on; the scan stops at a token shorter
  // than five characters or one that reaches column 90
  const std::vector<Token> t = tokens(line);
  // Token 0 is the log determinant, read above.
  size_t k = 1;
  // Gives the rest of the line from the token on, not the token alone, so that METAF can read its
  // count and then gamma with one reader.
  auto value_text = [&](size_t at) { return line.substr(t[at].i1 - 1); };
  while (k < t.size() && t[k].i2 < 90 && t[k].i2 - t[k].i1 + 1 >= 5) {
    // Only the first five characters count, in either case, so "metafounders" is taken as METAF.
    // Words that match no keyword are passed over.
    std::string word = line.substr(t[k].i1 - 1, 5);
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (word == "DENSE") {
      // is_dense is one flag shared by all general inverses, while gincore is kept for each
      // effect.
      geninverse.is_dense = true;
      geninverse.gincore(ieff) = true;
    } else if (word == "METAF") {
      ++k;
      int32_t n = 0;
      if (k >= t.size()) keyword_value_error(u.name, "METAF", line);
      const std::string v = value_text(k);
      FreeReader r(v);
      if (r.next(n) != ReadStatus::ok) keyword_value_error(u.name, "METAF", line);
      pedigreelist.nnmf(ieff) = n;
      if (n == 1) {
        double g = 0;
        if (r.next(g) != ReadStatus::ok) keyword_value_error(u.name, "METAF", line);
        // Gamma is one value for the whole run, and mfgamma_from remembers which effect supplied
        // it. A second effect must bring exactly the same number, as the comparison has no
        // tolerance; reading the same effect again is allowed.
        const int32_t from = geninverse.mfgamma_from;
        if (from > 0 && from != ieff && g != pedigreelist.mf_gamma1) {
          errl(1, ff("Metafounder \"Gamma\" in the header of ", dq(u.name), " =", g));
          errl(2, ff(" ... differs from that of the general inverse of ", dq(effect_name(from)),
                     " =", pedigreelist.mf_gamma1));
          write_errlines(1, 2, true);
        }
        pedigreelist.mf_gamma1 = g;
        geninverse.mfgamma_from = ieff;
      }
      if (n != 0) options.metafounder = true;
    } else if (word == "HLAMB") {
      ++k;
      if (k >= t.size()) keyword_value_error(u.name, "HLAMB", line);
      const std::string v = value_text(k);
      FreeReader r(v);
      if (r.next(hhinverse.hlambda) != ReadStatus::ok) keyword_value_error(u.name, "HLAMB", line);
      if (options.details) screen() << ff("hlambda", hhinverse.hlambda) << '\n';
    }
    ++k;
  }
  geninverse.gin45_1st = false;
  // From now on open_gin45 reads only the log determinant from this effect's first line, so the
  // keywords take effect once and their messages are not repeated.
  geninverse.ginhead(ieff) = true;
}

}  // namespace

// Picks the file for effect ieff in a fixed order: the text file unless the run is s2step, then
// ".BIN", then, for s2step only, the name in hinvfile1. On return detl is set and the unit stands
// at the first element, ready for gin45_next.
void open_gin45(GinFiles& f, int32_t ieff, double& detl, std::string_view /*mode*/) {
  Unit45& u = f.u45;
  // Closing first makes each call start again at the top of the file, whatever an earlier reader
  // left behind.
  close_gin45(f);
  geninverse_t& g = geninverse;
  if (!g.ginhead.allocated() || g.ginhead.ubound() < numbers.krand) {
    // The flags are copied before the array is enlarged, otherwise the headers of effects already
    // handled would be interpreted a second time.
    Vec<logical> keep = g.ginhead;
    g.ginhead.alloc(std::max<int32_t>(numbers.krand, ieff));
    for (int64_t k = 1; keep.allocated() && k <= keep.ubound() && k <= g.ginhead.ubound(); ++k)
      g.ginhead(k) = keep(k);
  }
  if (!pedigreelist.nnmf.allocated() || pedigreelist.nnmf.ubound() < ieff)
    pedigreelist.nnmf.alloc(std::max<int32_t>(numbers.krand, ieff));
  if (!g.gincore.allocated() || g.gincore.ubound() < ieff)
    g.gincore.alloc(std::max<int32_t>(numbers.krand, ieff));
  // Stays false until the leading records of a dense block have all been read, so the loaders can
  // rely on this flag alone.
  g.bin4522 = false;
  u.count = 0;
  u.line = 1;

  const std::string txt = gin_name(ieff, ".gin");
  if (!options.s2step && exists(txt)) {
    require_regular_input(txt, "General inverse file");
    trace("open_gin45", ieff, txt);
    filenames.fname = txt;
    u.name = txt;
    u.text.clear();
    u.text.open(txt);
    if (!u.text) first_line_error(txt);
    u.open = true;
    u.binary = false;
    g.bin45 = false;
    if (!g.ginhead(ieff)) {
      check_ginhead(u, ieff, detl);
    } else {
      std::string line;
      if (!read_text_line(u.text, line, txt, 0)) first_line_error(txt);
      FreeReader r(line);
      if (r.next(detl) != ReadStatus::ok) first_line_error(txt);
    }
    return;
  }

  const std::string bin = gin_name(ieff, ".BIN");
  std::string file;
  if (exists(bin)) {
    trace("open_gin", ieff, bin);
    // For the genomic effect an s2step run needs the file named in hinvfile1, so a ".BIN" file
    // under the effect's name would be the wrong matrix and ends in an error instead of being
    // preferred.
    if (options.s2step && effect_name(ieff) == rtrim(singlestep.rr_genomic)) {
      errl(1, ff("Found \"complete\" H^{-1} file for genomic effect ",
                 dq(rtrim(singlestep.rr_genomic))));
      errl(2, ff("Require ", dq(rtrim(filenames.hinvfile1)), " instead for run option --s2step"));
      errl(3, ff("Delete any surplus files from working directory!"));
      write_errlines(1, 3, true);
    }
    file = bin;
  } else if (options.s2step) {
    file = rtrim(filenames.hinvfile1);
    if (!exists(file)) {
      errl(1, ff("OPEN_GIN45: Input file does not seem to exist: ", dq(file)));
      write_errlines(1, 1, true);
    }
    trace("open_gin", ieff, file);
  } else {
    errl(1, ff("OPEN_GIN45: Input file does not seem to exist: ", dq(bin), " or \".gin\""));
    write_errlines(1, 1, true);
  }
  require_regular_input(file, "General inverse file");
  filenames.fname = file;
  u.name = file;
  u.rec.open(file);
  u.open = true;
  u.binary = true;
  g.bin45 = true;
  detl = binary_header(u);

  // A dense block goes only with the ".BIN" file of the same effect name; the file from hinvfile1
  // is complete by itself.
  if (file != bin) return;
  const std::string b22 = gin_name(ieff, ".BIN22");
  if (!exists(b22)) return;
  require_regular_input(b22, "General inverse file");
  trace("open_gin", ieff, b22);
  close_gin46(f);
  filenames.fname22 = b22;
  Unit46& w = f.u46;
  w.rec.open(b22);
  w.rows = 0;
  auto short_block = [&](const char* what) {
    errl(1, ff("***** ERROR : Reading file ", dq(b22)));
    errl(2, ff("      ", what, " is missing or too short"));
    write_errlines(1, 2, true);
  };
  const bool first = w.rec.next();
  if (first) w.rec.take_digest_trailer();
  // Nine bytes are five characters for the storage form and a four-byte integer for the flag.
  if (!first || w.rec.left() < 9) short_block("record 1 (storage form, sequential flag)");
  g.how_bin4522 = w.rec.get_chars(5);
  // Only the lowest bit counts, so 1 and -1 both mean true, and 0 means false.
  g.jeq_sequen = (w.rec.get<int32_t>() & 1) != 0;
  if (!w.rec.next() || w.rec.left() < 4) short_block("record 2 (order of the block)");
  g.nanim222 = w.rec.get<int32_t>();
  // Tested before the order is cast to size_t below, where a negative number would turn into a
  // huge length.
  if (g.nanim222 < 0) {
    errl(1, ff("***** ERROR : Reading file ", dq(b22)));
    errl(2, ff("      Invalid order of the dense block =", g.nanim222));
    write_errlines(1, 2, true);
  }
  if (!w.rec.next() || w.rec.left() < 4 * static_cast<size_t>(g.nanim222))
    short_block("record 3 (level numbers)");
  g.jeq22.alloc(g.nanim222);
  w.rec.get(g.jeq22.data(), static_cast<size_t>(g.nanim222));
  // The block is now announced to the loaders, and unit 46 stands before its first row record,
  // where gin46_row goes on.
  g.bin4522 = true;
}

// Hands out one element in file order. False means the regular end or a unit that is not open;
// damaged input goes through the error messages instead. The digest is compared only at the end,
// so a caller who stops early has not had the file checked.
bool gin45_next(GinFiles& f, int32_t& first, int32_t& second, double& value) {
  Unit45& u = f.u45;
  if (!u.open) return false;
  if (u.binary) {
    // The quick path takes an element when it can. What it leaves is settled below: the end of the
    // file, a record too short, or an element read field by field.
    if (next_element_inline(u.rec, first, second, value)) {
      ++u.count;
      return true;
    }
    if (!u.rec.next()) {  // the end; a damaged record stops inside
      if (!u.rec.digest_sound()) damaged_inverse(u.name);
      return false;
    }
    // An element is two four-byte integers and one eight-byte real.
    if (u.rec.left() < 16) {
      errl(1, ff("***** ERROR : Reading file ", dq(u.name)));
      errl(2, ff("      Records processed so far :") + fmt_i(u.count, 12));
      errl(3,
           ff("      record", u.rec.record_number(), " holds", static_cast<int64_t>(u.rec.left()),
              " bytes - an element takes 16 (column, row, value)"));
      write_errlines(1, 3, true);
    }
    first = u.rec.get<int32_t>();
    second = u.rec.get<int32_t>();
    value = u.rec.get<double>();
    ++u.count;
    return true;
  }
  std::string line;
  for (;;) {
    if (!read_text_line(u.text, line, u.name, u.line)) {
      // read_text_line returns false both at the end and on a failed read; bad() tells them apart
      // and sends the failure to the message below.
      if (u.text.bad()) break;
      return false;
    }
    ++u.line;
    // Blank lines are passed over but still counted, so reported line numbers agree with an
    // editor.
    if (line.find_first_not_of(" \t\r") != std::string::npos) break;
  }
  // Three numbers are needed; anything after them on the line is not looked at.
  FreeReader r(line);
  if (!u.text.bad() && r.next(first) == ReadStatus::ok && r.next(second) == ReadStatus::ok &&
      r.next(value) == ReadStatus::ok) {
    ++u.count;
    return true;
  }
  // A carriage return left from a file with CR LF line ends would disturb the printed message.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  errl(1, ff("***** ERROR : Reading file ", dq(u.name)));
  errl(2, ff("      Records processed so far :") + fmt_i(u.count, 12));
  errl(3, ff("      line", u.line, ": ", line.substr(0, 80)));
  write_errlines(1, 3, true);
  return false;
}

// Still valid after close_gin45, because the count goes back to zero only when a file is opened.
int64_t gin45_count(const GinFiles& f) { return f.u45.count; }

// May be called on a unit that was never opened, since each stream is tested first; open_gin45
// depends on this.
void close_gin45(GinFiles& f) {
  Unit45& u = f.u45;
  if (u.text.is_open()) u.text.close();
  u.text.clear();
  if (u.rec.is_open()) u.rec.close();
  u.open = false;
}

// Reads the next row record of the dense block. The caller gives the count, as it depends on the
// storage form: n - a + 1 values for row a of an upper triangle, a values for a lower one.
void gin46_row(GinFiles& f, std::vector<double>& row, int32_t count) {
  Unit46& w = f.u46;
  if (!w.rec.is_open() || !w.rec.next() || w.rec.left() < 8 * static_cast<size_t>(count)) {
    errl(1, ff("***** ERROR : Reading file ", dq(w.rec.name())));
    errl(2, ff("      row record", w.rows + 1, " of the dense block is missing or holds fewer than",
               count, " values"));
    write_errlines(1, 2, true);
  }
  // The buffer only grows, so after a long row it is longer than count; callers may use just the
  // first count values.
  if (row.size() < static_cast<size_t>(count)) row.resize(count);
  w.rec.get(row.data(), static_cast<size_t>(count));
  // The digest can be judged only after the last of the nanim222 rows, so the comparison waits for
  // that one.
  if (++w.rows == geninverse.nanim222 && !w.rec.digest_sound()) damaged_inverse(w.rec.name());
}

void close_gin46(GinFiles& f) {
  Unit46& w = f.u46;
  if (w.rec.is_open()) w.rec.close();
  w.rows = 0;
}

}  // namespace tvn
