/*
 * Writes the head, the list of input files and the closing line of summary files to a numbered
 * channel. The banner and the closing line each have 74 fixed characters and are filled up with
 * "=" to tvn_rule_width(), so a change to their fixed text must keep that count.
 */
#include "common/tvnhead.h"

#include <cstdio>
#include <ctime>

#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/model.h"
#include "common/options.h"
#include "common/units.h"
#include "common/version_stamp.h"

namespace tvn {

namespace {

// Closing run of "=" after the fixed 74 characters of the banner and the
// closing line.
size_t tail_width() { return static_cast<size_t>(tvn_rule_width() - 74); }

void entry(std::ostream& o, std::string_view label, std::string_view value,
           std::string_view after = "") {
  o << ' ' << padto(label, 23) << ":   \"" << rtrim(value) << '"' << after << '\n';
}

}  // namespace

// Rebuilds version_stamp.date from the three version numbers; write_tvnhead calls it before it
// prints the date.
void make_version_date() {
  std::string d = "00-00-0000";
  auto put = [&](int v, int pos, int width) {  // right-aligned digits ending at pos+width-1
    std::string s = std::to_string(v);
    // A number too wide for its field keeps its last digits, a shorter one leaves the zeros of the
    // pattern before it: put(7, 3, 2) turns "00-00-0000" into "00-07-0000".
    if (static_cast<int>(s.size()) > width) s = s.substr(s.size() - static_cast<size_t>(width));
    d.replace(static_cast<size_t>(pos + width) - s.size(), s.size(), s);
  };
  put(version_stamp.version[0], 6, 4);
  put(version_stamp.version[1], 3, 2);
  put(version_stamp.version[2], 0, 2);
  version_stamp.date = d;
}

int tvn_rule_width() {
  // Tested first, so wider wins when both options are set.
  if (options.wider) return 146;
  if (options.wide_output) return 112;
  return 78;
}

void write_tvnhead(int u, std::string_view title) {
  make_version_date();
  std::ostream& o = unit(u);
  o << std::string(7, '=') << " Version " << padto(version_stamp.date, 10) << ' '
    << std::string(39, '=') << " **JV** " << std::string(tail_width(), '=') << '\n'
    << '\n'
    << std::string(8, ' ') << "Program TAVRIN: " << rtrim(title.substr(0, 90)) << '\n'
    << std::string(static_cast<size_t>(tvn_rule_width()), '=') << '\n'
    << '\n';
}

void write_tvnfiles(int u) {
  std::ostream& o = unit(u);
  if (options.comment) o << ' ' << padto(model.commentline, 75) << "\n\n";
  entry(o, "Analysis type", model.analysis);
  if (!rtrim(filenames.datfile).empty()) entry(o, "Data file", filenames.datfile);
  if (options.pedigrees)
    entry(o, "Pedigree file", filenames.pedfile, options.siremodel ? "   SIREMODEL" : "");
  if (options.metafounder || options.hinvonly || options.s5step)
    entry(o, "Genotypes file", filenames.hmmarkerfile);
  entry(o, "Parameter file", filenames.parfile);
  o << ff(" ") << '\n';
}

std::string tvn_closing_line(int day, int month, int year, int hour, int minute) {
  char dt[32], tm[16];
  std::snprintf(dt, sizeof dt, "%02d-%02d-%04d", day, month, year);
  std::snprintf(tm, sizeof tm, "%02d:%02d", hour, minute);
  return std::string(8, '=') + " end of file " + std::string(28, '=') + dt +
         std::string(10, '=') + tm + std::string(tail_width(), '=');
}

void write_tvnbottom(int u) {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  std::ostream& o = unit(u);
  // The tm structure counts months from 0 and years from 1900, hence the two additions below.
  o << ff(" ") << '\n'
    << tvn_closing_line(t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_hour, t.tm_min) << '\n'
    << ff(" ") << '\n';
  // For a file being replaced this close also renames the finished part to its name; o must not be
  // used afterwards.
  unit_close(u);
}

}  // namespace tvn
