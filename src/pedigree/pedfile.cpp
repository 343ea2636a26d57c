// The pedigree file: its record layout, its header lines, opening and
// rewinding, and the check of its records with the diagnosis of a bad entry.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/filenames.h"
#include "common/freeread.h"
#include "common/geneticgroups.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "data/data.h"
#include "parfile/parfile.h"
#include "pedigree/ped_internal.h"
#include "pedigree/pedigree.h"

namespace tvn {

namespace {

// The pedigree file of a pass is an input unit of the table of file units.
LineReader& ped_unit(int iunit) {
  if (!in_unit_isopen(iunit)) stop_tag("pedigree file unit not open");
  return in_unit(iunit);
}

std::string in_quotes(const std::string& s) { return "\"" + rtrim(s) + "\""; }

// The pedigree file in memory, and per unit whether its file is the one held.
linetext::Held<char>& held() {
  static linetext::Held<char> h;
  return h;
}

// State of the check shared with the diagnosis of a bad entry.
struct CheckState {
  const std::string_view* line = nullptr;
  int64_t good = 0;    // records read successfully
  int64_t lineno = 0;  // line of the file
};

std::string column_words(int c) {
  static const char* ord[] = {"", "*first*", "*second*", "*third*", "*fourth*", "*fifth*"};
  if (c >= 1 && c <= 5) return std::string("Error reading ") + ord[c] + " column in pedigree file ";
  return ff("Error reading column", c, " in pedigree file ").substr(1);
}

void common_lines(const CheckState& st) {
  errl(2, ff("  ... no. of records read successfully =", st.good));
  errl(3, ff("    ... last line read : ", in_quotes(std::string(*st.line))));
}

// A record must hold all its columns on its own line.
[[noreturn]] void short_record(const CheckState& st, int c, int nitems) {
  errl(1, ff("Incomplete record in pedigree file: no value for column", c));
  common_lines(st);
  errl(4, ff("  ... at line no.", st.lineno, " of the file"));
  errl(5, ff("  ... each record must hold its", nitems, " columns on one line"));
  write_errlines(1, 5, true);
  throw tavrin_exit{1};  // not reached
}

// Diagnosis of column c of the integer block, which did not read as an integer.
[[noreturn]] void pedfile_error(const CheckState& st, int c) {
  errl(1, ff(column_words(c)));
  common_lines(st);
  const std::string_view line = *st.line;
  FreeReader r(line);
  for (int k = 1; k < c; ++k) r.skip();
  double x = 0;
  const ReadStatus s = r.next(x);
  int last = 3;
  if (s == ReadStatus::ok && x > 2147483647.0) {
    errl(4, ff("  ... this appears to be due to an invalid ID        ", x));
    errl(5, ff("  ... remember: the biggest integer number allowed is", numbers.ibig));
    last = 5;
  } else if (s == ReadStatus::bad || s == ReadStatus::null) {
    const size_t end = line.find_last_not_of(" \t");
    for (size_t p = 0; end != std::string::npos && p <= end; ++p) {
      if (line[p] >= '0' && line[p] <= '9') continue;
      errl(4, ff("  ... this appears to be due to a non-numerical ID"));
      errl(5, ff("  ... non-digit in position", static_cast<int32_t>(p + 1)));
      errl(6, ff(std::string(line.substr(0, p + 1))));
      last = 6;
      break;
    }
  }
  write_errlines(1, last, true);
  throw tavrin_exit{1};  // not reached
}

// An item after the integer block that is not a number of its kind.
[[noreturn]] void tail_error(const CheckState& st, int c) {
  errl(1, ff(column_words(c)));
  common_lines(st);
  write_errlines(1, 3, true);
  throw tavrin_exit{1};  // not reached
}

// A record with more items than the layout of the run reads: another layout
// than the one declared, or records run together on one line.
[[noreturn]] void surplus_items(const CheckState& st, int nitems) {
  errl(1, ff("Surplus item in pedigree file ", in_quotes(filenames.pedfile), " at line no.",
             ped::count_item(st.lineno)));
  common_lines(st);
  errl(4, ff("  ... this run reads", nitems, " items per record: nothing may follow them on its line"));
  write_errlines(1, 4, true);
  throw tavrin_exit{1};  // not reached
}

void check_record(const CheckState& st, const PedLayout& lay) {
  FreeReader r(*st.line);
  const int n = lay.nitems();
  for (int c = 1; c <= n; ++c) {
    ReadStatus s;
    const bool integer = c <= lay.nint || (lay.sex_after_inbr && c == lay.nint + 2);
    if (integer) {
      int32_t v = 0;
      s = r.next(v);
    } else {
      double x = 0;
      s = r.next(x);
    }
    if (s == ReadStatus::ok) continue;
    if (s == ReadStatus::end) short_record(st, c, n);
    if (c <= lay.nint) pedfile_error(st, c);
    tail_error(st, c);
  }
  if (r.skip() != ReadStatus::end) surplus_items(st, n);
}

// Header count: "#" lines up to the first record; blank lines are passed over.
void count_header(LineReader& u) {
  pedigreelist.nskip_precs = 0;
  std::string_view line;
  for (;;) {
    if (!u.next(line)) {
      errl(1, ff("pheadset: pedigree file ", in_quotes(filenames.pedfile), " holds no record"));
      errl(2, ff("  ... the file is empty or has header (\"#\") or blank lines only"));
      write_errlines(1, 2, true);
    }
    if (blank_line(line)) continue;
    if (line[0] != '#') break;
    ++pedigreelist.nskip_precs;
  }
  pedigreelist.pheadset = true;
  if (pedigreelist.nskip_precs > 0 && options.verbose)
    screen() << ff(in_quotes(filenames.pedfile), ": skipping first", fmt_i(pedigreelist.nskip_precs, 3),
                   " lines")
             << '\n';
}

}  // namespace

PedLayout ped_layout() {
  const pedigreelist_t& p = pedigreelist;
  PedLayout l;
  l.mgd = options.siremgd;
  int n = l.mgd ? 4 : 3;
  const bool sex_at_type = p.sexpredef && p.ivarsex == n + 1;
  l.type_col = singlestep.krndgin > 0 || singlestep.krndmark > 0 || geneticgroups.ggrpeds ||
               (options.hinvonly && options.s2step) || sex_at_type;
  if (l.type_col) ++n;
  l.nint = n;
  if (p.sexpredef && p.ivarsex >= 1 && p.ivarsex <= n) l.sex_col = p.ivarsex;
  if (p.ped_intermediate) {
    l.tail = PedLayout::Tail::none;
  } else if (p.inbrpredef) {
    l.tail = PedLayout::Tail::inbr;
    l.sex_after_inbr = p.sexpredef && p.ivarsex > n;
    l.ntail = l.sex_after_inbr ? 2 : 1;
  } else if (geneticgroups.ggrpeds && geneticgroups.ggscale > 0) {
    l.tail = PedLayout::Tail::gprops;
    l.ntail = std::max(geneticgroups.nggroups, 0);
  } else if (geneticgroups.ggrpeds) {
    l.tail = PedLayout::Tail::upgcodes;
    l.ntail = 2;
  }
  return l;
}

void open_pedfile(int iunit) {
  const std::string& name = filenames.pedfile;
  check_filex("PEDIGREE", name, "Pedigree file");
  const int err = in_unit_open(iunit, rtrim(name));
  if (err != 0) {
    errl(1, ff("Trying to open pedigree file : ", in_quotes(name), " ..."));
    errl(2, ff(" ... cannot open file as specified !"));
    errl(3, "   -> " + std::string(std::strerror(err)));
    write_errlines(1, 3, true);
  }
  auto& h = held();
  const std::string path = rtrim(name);
  h.of(iunit) = h.on && (h.text.same_as(path) ||
                         h.text.load(path, linetext::held_limit, LineReader::max_line, linetext::Kind::integers));
  if (!pedigreelist.pheadset) {
    count_header(ped_unit(iunit));
    check_pedfile(iunit);
  }
  rewind_pedfile(iunit);
}

void hold_pedfile_text(bool on) { held().hold(on); }

const linetext::Text* ped::held_pedtext(int iunit) { return held().of(iunit) ? &held().text : nullptr; }

bool ped::holding_pedtext() { return held().on; }

void ped::hold_written_pedtext(const std::string& path, std::string&& bytes, const std::vector<int32_t>& ints,
                               int nint) {
  auto& h = held();
  if (!h.on) return;
  // the units reading the text before go back to their file
  std::fill(h.units.begin(), h.units.end(), 0);
  h.text.adopt_integers(path, std::move(bytes), ints, nint, linetext::held_limit, LineReader::max_line);
}

void rewind_pedfile(int iunit) {
  LineReader& u = ped_unit(iunit);
  u.rewind();
  if (!skip_firstn(u, pedigreelist.nskip_precs)) stoptavrin();
}

void close_pedfile(int iunit) {
  held().of(iunit) = 0;
  in_unit_close(iunit);
}

LineReader& ped_lines(int iunit) { return ped_unit(iunit); }

bool next_pedline(int iunit, std::string& line) {
  LineReader& in = ped_unit(iunit);
  while (in.next(line))
    if (!blank_line(line)) return true;
  return false;
}

void check_pedfile(int iunit) {
  LineReader& u = ped_unit(iunit);
  const PedLayout lay = ped_layout();
  CheckState st;
  std::string_view line;
  st.line = &line;
  // back to the first record as rewind_pedfile does, counting the lines of the
  // file so that a bad record can be named by its line
  u.rewind();
  for (int32_t k = 0; k < pedigreelist.nskip_precs;) {
    if (!u.next(line)) stoptavrin();
    ++st.lineno;
    if (!blank_line(line)) ++k;
  }
  // held in memory: a line of as many integers as the record has items passes
  const linetext::Text* text = ped::held_pedtext(iunit);
  for (int64_t k = u.line_no();; ++k) {
    if (text) {
      if (k >= text->lines()) return;
      line = text->line(k);
    } else if (!u.next(line)) {
      return;
    }
    ++st.lineno;
    const int32_t nv = text ? text->nvalues(k) : -1;
    if (nv == 0 || (nv < 0 && blank_line(line))) continue;  // blank lines are passed over; the check goes on
    if (nv != lay.nitems()) check_record(st, lay);
    ++st.good;
  }
}

PedfileState use_own_pedfile(const std::string& name, bool intermediate) {
  PedfileState old{filenames.pedfile, pedigreelist.nskip_precs, pedigreelist.pheadset,
                   pedigreelist.ped_intermediate};
  filenames.pedfile = name;
  pedigreelist.nskip_precs = 0;
  pedigreelist.pheadset = true;
  pedigreelist.ped_intermediate = intermediate;
  return old;
}

void restore_pedfile(const PedfileState& s) {
  filenames.pedfile = s.name;
  pedigreelist.nskip_precs = s.nskip_precs;
  pedigreelist.pheadset = s.pheadset;
  pedigreelist.ped_intermediate = s.intermediate;
}

}  // namespace tvn
