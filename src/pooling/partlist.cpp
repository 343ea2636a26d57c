// The part analyses to pool: the list file that names their estimate files
// with a weight each, and the estimates of one covariance matrix collected
// from every part file onto the part scratch file.
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/fformat.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/freeread.h"
#include "common/itsum.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/recfile.h"
#include "common/residualvars.h"
#include "common/units.h"
#include "pooling/pooling.h"

namespace tvn {

namespace {

constexpr size_t line_width = 90;  // characters of a list line that count
constexpr size_t name_width = 60;  // longest file name

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }
bool blank(char c) { return c == ' ' || c == '\t'; }

struct entry {
  std::string name;
  double weight = 1.0;
};

// The entry of one list line; false for a line without one. A name that
// would be cut, and a weight that is not a positive number, stop the run.
bool parse_line(const std::string& list, std::string_view line, int64_t lineno, entry& e) {
  std::string l(line.substr(0, line_width));
  size_t b = 0;
  while (b < l.size() && blank(l[b])) ++b;
  l.erase(0, b);
  const std::string& cmt = parameters.cmtsymbol;
  if (l.empty() || (!cmt.empty() && l[0] == cmt[0])) return false;
  size_t end = 0;
  while (end < l.size() && !blank(l[end])) ++end;
  e.name = l.substr(0, end);
  if (e.name.size() > name_width) {
    // a cut name could name another file
    errl(1, ff("POOL/ITSUM: File name longer than", static_cast<int32_t>(name_width), " characters !"));
    errl(2, ff(" File name                      : ", in_quotes(list), " "));
    errl(3, ff(" Line no.                       :", static_cast<int32_t>(lineno)));
    errl(4, ff(" Name found                     : ", in_quotes(e.name)));
    write_errlines(1, 4, true);
  }
  e.weight = 1.0;
  const std::string rest = end < l.size() ? l.substr(end) : std::string();
  FreeReader r(rest);
  double w = 0.0;
  const ReadStatus st = r.next(w);
  if (st == ReadStatus::ok) {
    e.weight = w;
  } else if (st != ReadStatus::end) {
    errl(1, ff("POOL/ITSUM: Error reading list of filenames !"));
    errl(2, ff(" File name                      : ", in_quotes(list), " "));
    errl(3, ff(" No. of lines read successfully :", static_cast<int32_t>(lineno - 1)));
    write_errlines(1, 3, true);
  }
  if (!(e.weight > 0.0)) {
    // the parts are averaged with their weights
    errl(1, ff("POOL/ITSUM: Weight of a part analysis must be positive"));
    errl(2, ff(" File name                      : ", in_quotes(list), " "));
    errl(3, ff(" Line no.                       :", static_cast<int32_t>(lineno)));
    errl(4, ff(" Part, weight                   : ", in_quotes(e.name), e.weight));
    write_errlines(1, 4, true);
  }
  return true;
}

bool exists(const std::string& name) {
  std::error_code ec;
  return std::filesystem::exists(name, ec);
}

// Whether two names of the list name one file: the same name, or two names
// of one existing file.
bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// One fixed integer field of a header line (blank: 0).
bool int_field(const std::string& line, size_t from, size_t width) {
  const std::string f = from < line.size() ? line.substr(from, width) : std::string();
  FreeReader r(f);
  int32_t v = 0;
  const ReadStatus st = r.next(v);
  return (st == ReadStatus::ok && r.skip() == ReadStatus::end) || st == ReadStatus::end;
}

[[noreturn]] void read_failed(const char* what, const std::string& file, const std::string& more = {},
                              const std::string& line2 = {}) {
  errl(1, ff("Error reading *", what, "* from file ", in_quotes(file), " ", more));
  int last = 1;
  if (!line2.empty()) errl(++last, line2);
  write_errlines(1, last, true);
  throw tavrin_exit{1};  // not reached
}

[[noreturn]] void out_of_range(const char* what, const std::string& file, int32_t value) {
  errl(1, ff("Error: *", what, "* out of range in file ", in_quotes(file), " "));
  errl(2, ff(" ... value found =", value, "  allowed are 1 to", numbers.nq));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

}  // namespace

void refuse_pool_models(const std::string& name) {
  const std::string q = "\"" + name + "\"";
  std::string why;
  if (options.randreg) why = "Random regression: " + q + " not implemented for this type of analysis";
  else if (options.sigam) why = "Direct-maternal Cov.: " + q + " not implemented for this type of model";
  else if (residualvars.peq_model) why = "Implicit PE effect: " + q + " not implemented for this type of model";
  if (why.empty()) return;
  errl(1, ff(why));
  write_errlines(1, 1, true);
}

void get_filenames() {
  const std::string list = rtrim(filenames.subsetfile);
  require_regular_input(list, "List of part analyses");
  LineReader in;
  if (const int err = in.open(list); err != 0) file_open_failed(list, err, false, "file");
  itsum.nfiles = 0;
  options.weighted = false;
  std::string line;
  entry e;
  // each part once, and every part listed there: a part left out or taken
  // twice would change the pooled estimates without a word
  std::vector<std::pair<std::string, int64_t>> listed;
  while (in.next(line)) {
    if (!parse_line(list, line, in.line_no(), e)) continue;
    if (!exists(e.name)) {
      errl(1, ff("POOL/ITSUM: part file ", in_quotes(e.name), " listed in ", in_quotes(list), ", line",
                 static_cast<int32_t>(in.line_no()), ", does not exist"));
      errl(2, ff(" ... give the name of each part analysis's estimates file, or leave the line out"));
      write_errlines(1, 2, true);
    }
    require_regular_input(e.name, "Part estimates file");
    for (const auto& [name, at] : listed)
      if (same_file(name, e.name)) {
        errl(1, ff("POOL/ITSUM: part file ", in_quotes(e.name), " is listed twice in ", in_quotes(list), ", on lines",
                   static_cast<int32_t>(at), " and", static_cast<int32_t>(in.line_no())));
        errl(2, ff(" ... list each part analysis once: its estimates would count twice"));
        write_errlines(1, 2, true);
      }
    listed.emplace_back(e.name, in.line_no());
    ++itsum.nfiles;
  }
  if (options.verbose) screen() << ff("POOL/ITSUM:  No. of subsets =", itsum.nfiles) << '\n';
  alloc_or_stop("alloc filnames", [&] {
    itsum.fnames.alloc(itsum.nfiles);
    itsum.weights.alloc(itsum.nfiles);
  });

  in.rewind();
  int32_t n = 0;
  while (in.next(line)) {
    if (!parse_line(list, line, in.line_no(), e) || !exists(e.name)) continue;
    if (n == itsum.nfiles) stop_tag("nfiles");
    ++n;
    itsum.fnames(n) = e.name;
    itsum.weights(n) = e.weight;
    if (e.weight != 1.0) options.weighted = true;
    if (options.pexil && unit_isopen(itsumtex_unit))
      unit(itsumtex_unit) << fmt_i(n, 4) << fmt_g(e.weight, 13, 5) << "   " << e.name << '\n';
  }
  if (n != itsum.nfiles) stop_tag("nfiles");
  in.close();
}

namespace itsumcovmat_detail {

void collect_estimates(itsumwork_t& work, RecWriter& scratch) {
  const int32_t nq = numbers.nq, kr = numbers.krand;
  itsum.nsubsets = 0;
  alloc_or_stop("alloc partcov", [&] {
    if (work.partitr.size() < nq) work.partitr.alloc(nq);
    if (work.partcov.extent(1) < nq || work.partcov.extent(2) < nq) work.partcov.alloc(nq, nq);
  });
  const std::string target = rtrim(model.krandom(work.irand));
  std::string line;
  for (int32_t f = 1; f <= itsum.nfiles; ++f) {
    const std::string file = rtrim(itsum.fnames(f));
    LineReader in;
    if (const int err = in.open(file); err != 0) file_open_failed(file, err, false, "file");
    int32_t t = 0;
    if (!read_item(in, line, &t, 1)) read_failed("no. of traits", file);
    // the part's matrix is held at the order of the pooled traits
    if (t < 1 || t > nq) out_of_range("no. of traits", file, t);
    if (const ItemRead got = read_item_whole(in, line, &work.partitr(1), t); !got.ok())
      read_failed("trait no.s", file, {}, " ... " + got.fault("the " + std::to_string(t) + " trait numbers"));
    check_part_traits(file, f, std::vector<int32_t>(&work.partitr(1), &work.partitr(1) + t), nq);

    std::vector<double> a;
    for (int32_t k = 0; k <= kr; ++k) {
      if (!in.next(line) || !int_field(line, 0, 4) || !int_field(line, 4, 4))
        read_failed("random effect name", file, ff_item(k));
      const std::string name = rtrim(line.size() > 12 ? line.substr(12, 20) : std::string());
      // a name of no matrix of the model would leave its block unpooled
      bool known = false;
      for (int32_t m = 0; m <= kr; ++m) known = known || name == rtrim(model.krandom(m));
      if (!known) {
        std::string names;
        for (int32_t m = 0; m <= kr; ++m) names += " \"" + rtrim(model.krandom(m)) + "\"";
        errl(1, ff("ITSUMCOV: part file ", in_quotes(file)));
        errl(2, ff("... matrix no.", k + 1, ": name ", in_quotes(name), " is not a matrix of the model"));
        errl(3, " ... the matrices of the parameter file are" + names);
        errl(4, ff("... correct the name in the header line of the matrix (columns 13 to 32)"));
        write_errlines(1, 4, true);
      }
      read_part_matrix(in, file, f, name, t, a);
      for (int32_t c = 1; c <= t; ++c)
        for (int32_t r = 1; r <= t; ++r) work.partcov(r, c) = a[static_cast<size_t>(r - 1) + static_cast<size_t>(c - 1) * t];
      if (name != target) continue;
      ++itsum.nsubsets;
      std::vector<int32_t> traits(static_cast<size_t>(t));
      std::vector<double> upper;
      for (int32_t i = 1; i <= t; ++i) {
        traits[static_cast<size_t>(i - 1)] = work.partitr(i);
        for (int32_t j = i; j <= t; ++j) upper.push_back(work.partcov(i, j));
      }
      // each part's weight goes with its record: parts without the matrix have none
      scratch.put(t, traits, upper, itsum.weights(f));
    }
    std::vector<double> counts(static_cast<size_t>(t) * (t + 1) / 2);
    if (!read_item(in, line, counts.data(), t)) read_failed("no. records", file);
    if (!read_item(in, line, counts.data(), t * (t + 1) / 2)) read_failed("no.s per pair", file);
    in.close();
  }
}

}  // namespace itsumcovmat_detail

}  // namespace tvn
