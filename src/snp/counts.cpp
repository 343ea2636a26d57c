// SNP allele-count input: the file and its form, its opening, and one SNP
// block per call.
#include "snp/counts.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/freeread.h"
#include "common/labels.h"
#include "common/messages.h"
#include "common/named_alloc.h"
#include "common/options.h"
#include "common/units.h"

namespace tvn {

namespace {

// Something there under the name (a pipe or a device too, which the check
// refuses rather than passing over to the next name).
bool exists(const std::string& name) {
  std::error_code ec;
  return !name.empty() && std::filesystem::exists(name, ec);
}

// The name with the last three characters of its trimmed form replaced.
std::string with_suffix(const std::string& name, std::string_view tail) {
  std::string s = rtrim(name);
  return s.size() >= 3 ? s.substr(0, s.size() - 3) + std::string(tail) : s + std::string(tail);
}

bool blank_line(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

// The stop for a group that cannot be read: the SNP, the group and why.
[[noreturn]] void bad_group(const allelcounts_t& c, int32_t m, const std::string& why) {
  errl(1, ff("Error reading SNP allel counts for ", m, " ", c.name));
  errl(2, " ... " + why);
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

std::string at_line(const allelcounts_t& c, int64_t line) {
  return "line " + std::to_string(line) + " of " + dq(c.text.name());
}

// The next line of the text forms; false at the end of the file.
bool next_line(allelcounts_t& c, std::string& line) {
  if (c.have_ahead) {
    line = std::move(c.ahead);
    c.line = c.ahead_line;
    c.have_ahead = false;
    return true;
  }
  if (!c.text.next(line)) return false;
  c.line = c.text.line_no();
  return true;
}

// The first line of a block; false at the end of the file. Blank lines at
// the very end of the file end it too; elsewhere a blank line is what it is
// (a name, or a count line that is short).
bool block_start(allelcounts_t& c, std::string& line) {
  if (!next_line(c, line)) return false;
  if (!blank_line(line)) return true;
  std::string more;
  while (c.text.next(more))
    if (!blank_line(more)) {
      c.ahead = std::move(more);
      c.ahead_line = c.text.line_no();
      c.have_ahead = true;
      return true;
    }
  return false;
}

// One count line of the integer text form: exactly nsubject counts, each
// the digit 0, 1 or 2 (trailing blanks allowed), into col.
void digits_line(const allelcounts_t& c, std::string_view line, int64_t lineno, int32_t m, int32_t* col) {
  const size_t n = static_cast<size_t>(c.nsubject);
  const size_t last = line.find_last_not_of(" \t");
  const size_t len = last == std::string_view::npos ? 0 : last + 1;
  for (size_t i = 0; i < std::min(len, n); ++i) {
    const char ch = line[i];
    if (ch < '0' || ch > '9')
      bad_group(c, m, at_line(c, lineno) + ": column " + std::to_string(i + 1) + " holds \"" + std::string(1, ch) +
                          "\" where a digit is expected");
    if (ch > '2')
      bad_group(c, m, at_line(c, lineno) + ": column " + std::to_string(i + 1) + " holds \"" + std::string(1, ch) +
                          "\" where an allele count 0, 1 or 2 is expected");
    col[i] = ch - '0';
  }
  if (len != n)
    bad_group(c, m, at_line(c, lineno) + " holds " + std::to_string(len) + " characters where the " +
                        std::to_string(n) + " subjects need one digit each");
}

// A group of real values in free format, over as many lines as needed.
void real_group(allelcounts_t& c, int32_t m, bool first, double* col, bool& eof) {
  eof = false;
  int32_t k = 0;
  std::string line;
  while (k < c.nsubject) {
    const bool got = k == 0 && first ? block_start(c, line) : next_line(c, line);
    if (!got) {
      if (k == 0 && first) {
        eof = true;
        return;
      }
      bad_group(c, m, "the file " + dq(c.text.name()) + " ends after " + std::to_string(k) + " of the " +
                          std::to_string(c.nsubject) + " counts");
    }
    FreeReader r(line);
    for (;;) {
      double v = 0;
      const ReadStatus st = r.next(v);
      if (st == ReadStatus::end) break;
      if (st != ReadStatus::ok)
        bad_group(c, m, at_line(c, c.line) + ": \"" + std::string(r.last()) + "\" is not a count");
      if (k == c.nsubject)
        bad_group(c, m, at_line(c, c.line) + " holds more than the " + std::to_string(c.nsubject) +
                            " counts of the subjects");
      col[k++] = v;
    }
  }
}

// The monomorphic test of an integer group: the flag field and a message
// when every subject has the count of the first.
void monomorphic(allelcounts_t& c, const snp_analyses_t& s, int32_t m, const int32_t* col) {
  const int32_t v = col[0];
  for (int32_t i = 1; i < c.nsubject; ++i)
    if (col[i] != v) return;
  errl(1, ff("All allele counts are the same! ", s.mqtl + 1, m, v));
  write_errlines(1, 1, false);
  c.flag = "all counts = " + fmt_i(v, 2);
}

}  // namespace

void check_snpcounts(snp_analyses_t& s) {
  const auto& fn = filenames;
  if (options.details) screen() << ff("start check_snpcounts") << '\n';
  s.qtlreal = s.qtlbin = false;
  // the file found, refused at once when it is a pipe or a device
  const auto found = [&] {
    if (!exists(s.freqfile)) return false;
    require_regular_input(s.freqfile, "SNP counts file");
    return true;
  };
  for (const std::string* f : {&fn.qtlfrqfile, &fn.qtlfrqfileold}) {
    s.freqfile = rtrim(*f);
    if (found()) return;
  }
  for (const char* tail : {"BIN", "BI1"}) {
    s.freqfile = with_suffix(fn.qtlfrqfile, tail);
    if (found()) {
      s.qtlbin = true;
      return;
    }
  }
  for (const std::string* f : {&fn.qtlfrqfile2, &fn.qtlfrqfile2old}) {
    s.freqfile = rtrim(*f);
    if (found()) {
      s.qtlreal = true;
      return;
    }
  }
  errl(1, ff("Need input file ", dq(rtrim(fn.qtlfrqfile) + "/" + rtrim(fn.qtlfrqfileold))));
  errl(2, ff("             or ", dq(rtrim(fn.qtlfrqfile2) + "/" + rtrim(fn.qtlfrqfile2old))));
  errl(3, ff("             or equivalent BIN/BI1 files"));
  errl(4, ff("- none seems to exist in the working directory!"));
  write_errlines(1, 4, true);
}

void setup_allelcounts(allelcounts_t& c, snp_analyses_t& s, int32_t nsubject) {
  c.nsubject = nsubject;
  c.have_ahead = false;
  const std::string& f = s.freqfile;
  const auto found = [&] {
    if (options.verbose) screen() << ff("File ", dq(f), " found & opened") << '\n';
  };
  const int32_t nq = std::max(s.nqtl, 1);
  if (s.qtlbin) {
    c.bin.open(f);
    found();
    errl(1, ff("Reading SNP allele counts as unformatted I*1 variables"));
    write_errlines(1, 1, false);
  } else {
    // a line holds a digit per subject, or real values: as long as the data need
    const size_t longest = (s.qtlreal ? 32 : 1) * static_cast<size_t>(nsubject) + 4096;
    if (const int e = c.text.open(f, longest); e != 0) file_open_failed(f, e, false, "file");
    found();
    if (s.qtlreal) {
      errl(1, ff("Reading SNP allele counts as space-separated REAL no.s"));
      errl(2, ff("Skipping monomorphic check ..."));
      write_errlines(1, 2, false);
    } else {
      errl(1, ff("Reading SNP allele counts with format: ", "(" + std::to_string(nsubject) + "i1)"));
      write_errlines(1, 1, false);
    }
  }
  alloc_named(s.qtlmean, "QTLMEAN", nq);
  if (s.qtlreal) alloc_named(s.rqtl, "RQTL", nsubject, nq);
  else alloc_named(s.iqtl, "IQTL", nsubject, nq);
}

void get_allelcounts(allelcounts_t& c, snp_analyses_t& s, int32_t nqtl, int32_t& nread) {
  nread = 0;
  if (s.qtlname && s.qtlbin) {
    screen() << ff("no SNP name input for BINARY fil of marker counts allowed") << '\n';
    tvn_notyet();
  }
  const int32_t n = c.nsubject;
  c.flag.assign(14, ' ');
  bool first = true;  // the next read starts the block
  if (s.qtlname) {
    std::string line;
    if (!block_start(c, line)) return;
    c.name = line.substr(0, std::min<size_t>(line.size(), 20));
    first = false;
  } else {
    c.name = "SNPeffect" + std::to_string(s.mqtl + 1);
  }
  if (s.qtlreal) s.rqtl.fill(0.0);
  else s.iqtl.fill(0);
  for (int32_t m = 1; m <= nqtl; ++m) {
    if (s.qtlreal) {
      bool eof = false;
      real_group(c, m, first, &s.rqtl(1, m), eof);
      if (eof) return;
    } else if (s.qtlbin) {
      if (!c.bin.next()) {
        if (first) return;
        bad_group(c, m, "the file " + dq(c.bin.name()) + " ends inside the block of this SNP");
      }
      if (c.bin.left() != static_cast<size_t>(n))
        bad_group(c, m, "record " + std::to_string(c.bin.record_number()) + " of " + dq(c.bin.name()) + " holds " +
                            std::to_string(c.bin.left()) + " bytes where the " + std::to_string(n) +
                            " subjects need one each");
      const std::byte* p = c.bin.record().data();
      int32_t* col = &s.iqtl(1, m);
      for (int32_t i = 0; i < n; ++i) {
        col[i] = static_cast<int8_t>(p[i]);
        if (col[i] < 0 || col[i] > 2)
          bad_group(c, m, "record " + std::to_string(c.bin.record_number()) + " of " + dq(c.bin.name()) + ": byte " +
                              std::to_string(i + 1) + " holds " + std::to_string(col[i]) +
                              " where an allele count 0, 1 or 2 is expected");
      }
    } else {
      std::string line;
      if (!(first ? block_start(c, line) : next_line(c, line))) {
        if (first) return;
        bad_group(c, m, "the file " + dq(c.text.name()) + " ends inside the block of this SNP");
      }
      digits_line(c, line, c.line, m, &s.iqtl(1, m));
    }
    first = false;
    ++nread;
    if (!s.qtlreal) {
      if (options.details) {
        std::string echo;
        for (int32_t i = 1; i <= n; ++i) echo += static_cast<char>('0' + std::clamp(s.iqtl(i, m), 0, 9));
        screen() << echo << '\n';
      }
      monomorphic(c, s, m, &s.iqtl(1, m));
    }
  }
  if (options.details) {
    screen() << ff("end reading  counts for ", dq(rtrim(c.name))) << '\n';
    if (options.pexil && !options.batchrun) programmed_pause();
  }
}

}  // namespace tvn
