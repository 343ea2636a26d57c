// The pedigree file: its record layout, its header lines, opening and
// rewinding, and the check of its records with the diagnosis of a bad entry.
#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>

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
#include "pedigree/pedigree.h"

namespace tvn {

namespace {

struct PedUnit {
  std::ifstream in;
  std::string line;
};

constexpr int max_unit = 128;
std::array<std::unique_ptr<PedUnit>, max_unit> units;

PedUnit& ped_unit(int iunit) {
  if (iunit < 0 || iunit >= max_unit || !units[static_cast<size_t>(iunit)])
    stop_tag("pedigree file unit not open");
  return *units[static_cast<size_t>(iunit)];
}

std::string in_quotes(const std::string& s) { return "\"" + rtrim(s) + "\""; }

// State of the check shared with the diagnosis of a bad entry.
struct CheckState {
  const std::string* line = nullptr;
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
  errl(3, ff("    ... last line read : ", in_quotes(*st.line)));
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
  const std::string& line = *st.line;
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
      errl(6, ff(line.substr(0, p + 1)));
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
}

// Header count: "#" lines up to the first record; blank lines are passed over.
void count_header(PedUnit& u) {
  pedigreelist.nskip_precs = 0;
  for (;;) {
    if (!get_text_line(u.in, u.line)) stop_tag("pheadset");
    if (blank_line(u.line)) continue;
    if (u.line[0] != '#') break;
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
  if (iunit < 0 || iunit >= max_unit) stop_tag("pedigree file unit");
  const std::string& name = filenames.pedfile;
  check_filex("PEDIGREE", name);
  auto u = std::make_unique<PedUnit>();
  std::error_code ec;
  if (!name.empty() && !std::filesystem::is_directory(name, ec)) u->in.open(name);
  if (!u->in.is_open()) {
    errl(1, ff("Trying to open pedigree file : ", in_quotes(name), " ..."));
    errl(2, ff(" ... cannot open file as specified !"));
    write_errlines(1, 2, true);
  }
  units[static_cast<size_t>(iunit)] = std::move(u);
  if (!pedigreelist.pheadset) {
    count_header(ped_unit(iunit));
    check_pedfile(iunit);
  }
  rewind_pedfile(iunit);
}

void rewind_pedfile(int iunit) {
  PedUnit& u = ped_unit(iunit);
  u.in.clear();
  u.in.seekg(0);
  if (!skip_firstn(u.in, pedigreelist.nskip_precs, u.line)) stoptavrin();
}

void close_pedfile(int iunit) {
  if (iunit >= 0 && iunit < max_unit) units[static_cast<size_t>(iunit)].reset();
}

std::istream& ped_stream(int iunit) { return ped_unit(iunit).in; }

bool next_pedline(int iunit, std::string& line) {
  std::istream& in = ped_unit(iunit).in;
  while (get_text_line(in, line))
    if (!blank_line(line)) return true;
  return false;
}

void check_pedfile(int iunit) {
  PedUnit& u = ped_unit(iunit);
  const PedLayout lay = ped_layout();
  CheckState st;
  st.line = &u.line;
  // back to the first record as rewind_pedfile does, counting the lines of the
  // file so that a bad record can be named by its line
  u.in.clear();
  u.in.seekg(0);
  for (int32_t k = 0; k < pedigreelist.nskip_precs;) {
    if (!get_text_line(u.in, u.line)) stoptavrin();
    ++st.lineno;
    if (!blank_line(u.line)) ++k;
  }
  for (;;) {
    if (!get_text_line(u.in, u.line)) {
      if (!u.in.bad()) return;
      errl(1, ff("Error when reading pedigree file "));
      errl(2, ff("  ... no. of records read successfully =", st.good));
      errl(3, ff("   ... last line read : ", in_quotes(u.line)));
      write_errlines(1, 3, true);
    }
    ++st.lineno;
    if (blank_line(u.line)) continue;  // blank lines are passed over; the check goes on
    check_record(st, lay);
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
