// Content of one subset parameter file: every line in the form the
// parameter-file reader takes, the traits renumbered 1..n in the order of
// the subset, the covariance matrices cut from the starting values and the
// SPECIAL section copied.
#include <fstream>
#include <string>
#include <vector>

#include "common/datafile.h"
#include "common/filenames.h"
#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/randasfix.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "runmodes/splits.h"

namespace tvn::split_analyses_detail {

namespace {

// A running or trait number in 1 column, 2 when above 9.
std::string num12(int32_t v) { return std::to_string(v); }

// Only the first n characters are raised, and only a to z; the rest of the string keeps its case.
std::string upper(std::string s, size_t n) {
  for (size_t i = 0; i < s.size() && i < n; ++i)
    if (s[i] >= 'a' && s[i] <= 'z') s[i] = static_cast<char>(s[i] - 'a' + 'A');
  return s;
}

// A string of blanks alone comes back empty.
std::string ladj(const std::string& s) {
  const size_t p = s.find_first_not_of(' ');
  return p == std::string::npos ? std::string() : s.substr(p);
}

// Position of trait t among the traits of matrix k (the residual: all
// traits); 0 when the matrix does not apply to it.
int32_t position_in(int32_t t, int32_t k) {
  // Matrix 0 is the residual, which covers all traits in order, so the trait number is already the
  // position.
  if (k == 0) return t;
  for (int32_t i = 1; i <= model.nnq(k); ++i)
    if (model.kqrun(i, k) == t) return i;
  return 0;
}

// Names of the terms of one kind of trait t, with their covariance options.
struct kind_t {
  int32_t count;
  // Points into the model's own table, indexed by term and then trait; nothing is copied or owned
  // here.
  const Array<std::string, 2>* names;
};

// Any keyword other than COV, FIX and EXT is taken as a random effect, so a misspelt one is not
// noticed.
kind_t kind_of(const char* keyword, int32_t t) {
  const std::string k = keyword;
  if (k == "COV") return {numbers.ncov(t), &model.covar};
  if (k == "FIX") return {numbers.nfix(t), &model.fixed};
  if (k == "EXT") return {numbers.next(t), &model.extra};
  return {numbers.nrand(t), &model.random};
}

// The data code of running trait t of the full analysis.
int32_t data_code(int32_t t) {
  // The code kept from the data is used only when the table exists, covers t and holds a positive
  // value; otherwise the trait number itself is the code.
  const auto& o = datafile.iq_oldno;
  return o.allocated() && t >= o.lbound() && t <= o.ubound() && o(t) >= 1 ? o(t) : t;
}

}  // namespace

// Copies word by word. The blanks in front of a word travel with it, so a dropped word takes its
// blanks along: "-v --subset2 --x" becomes "-v --x".
std::string runop_copy(const std::string& runopline) {
  std::string out;
  size_t p = 0;
  const std::string l = rtrim(runopline);
  while (p < l.size()) {
    const size_t b = l.find_first_not_of(' ', p);
    if (b == std::string::npos) break;
    size_t e = l.find(' ', b);
    if (e == std::string::npos) e = l.size();
    const std::string word = l.substr(b, e - b);
    // Only the first eight characters are compared, in upper case, so any suffix on the option is
    // dropped with it. A shorter word cannot match.
    if (upper(word, 8).substr(0, std::min<size_t>(8, word.size())) != "--SUBSET") {
      out += l.substr(p, b - p);
      out += word;
    }
    p = e;
  }
  return out;
}

// Trailing blanks are cut, so callers can pad their last field freely.
void SplitRun::line(const std::string& s) { text += rtrim(s) + "\n"; }

// Breaks before a number that would leave no room for the mark. A head of 28 columns takes 20
// numbers of 3 columns, which makes 88, and the " +" then ends exactly at column 90.
void SplitRun::term_line(std::string head, const std::vector<int32_t>& nums) {
  constexpr size_t width = 90;
  for (int32_t v : nums) {
    // room for the number and a continuation mark after it
    if (head.size() + 3 + 2 > width) {
      line(head + " +");
      head = "  ";
    }
    head += fmt_i(v, 3);
  }
  // A break is followed at once by the number that caused it, so this last line is never an empty
  // continuation.
  line(head);
}

void SplitRun::head_lines() {
  std::string h;
  if (form == Form::univariate) {
    h = "# Univariate subset : trait no. " + fmt_i(list[0], 3);
  } else if (form == Form::bivariate) {
    h = "# Bivariate subset : traits" + fmt_i(list[0], 3) + " and" + fmt_i(list[1], 3);
  } else {
    h = "# Multivariate subset : trait no.s ";
    for (int32_t t : list) h += fmt_i(t, 3);
  }
  line(h);
  if (options.runopar) line(runop_copy(model.runopline));
  if (options.comment) line("COMMENT  " + rtrim(model.commentline));
  if (form == Form::univariate) line("ANAL  UNI");
  else if (form == Form::bivariate) line("ANAL  MUV 2");
  else line("ANAL  MUV" + fmt_i(n(), 4));
}

void SplitRun::wr39_peds() {
  if (!options.pedigrees) return;
  const std::string& p = filenames.pedfile;
  // The width grows with the file name, so a path longer than 30 characters is written whole.
  line("PED   " + padto(p, std::max<size_t>(30, p.size())) + (options.siremodel ? "  SIREMODEL" : ""));
}

void SplitRun::wr39_data() {
  line("DATA  " + rtrim(filenames.datfile));
  // Here and in the other writers r is the new running number and t the trait number of the full
  // analysis: tables are looked up with t, the file shows r. For the subset 2, 5 the columns of
  // trait 5 are written as TR2.
  for (int32_t r = 1; r <= n(); ++r) {
    const int32_t t = list[static_cast<size_t>(r - 1)];
    for (int32_t c = 1; c <= datafile.ndatcol(t); ++c) {
      std::string l = "   TR" + num12(r) + "  " + padto(datafile.colname(c, t), 20);
      // A negative level count means there is none to give, and the column is left out.
      if (datafile.mlevels(c, t) >= 0) l += fmt_i(datafile.mlevels(c, t), 12);
      line(l);
    }
  }
  line("END");
}

// Merges the terms of the subset traits by name. With subset 2, 5, where both have "herd" and
// trait 5 also has "age", the first pass writes herd with 1 2; the second finds herd marked and
// writes age with 2.
void SplitRun::terms(const char* keyword) {
  const bool ran = std::string(keyword) == "RAN";
  auto head = [&](int32_t j, int32_t t) {
    std::string h = std::string("   ") + keyword + "  " + padto((*kind_of(keyword, t).names)(j, t), 20);
    if (ran) h += "  " + padto(model.covrand(j, t), 3);
    return h;
  };
  // With a single trait no running numbers are needed, so the terms are listed as they stand.
  if (form == Form::univariate) {
    const int32_t t = list[0];
    for (int32_t j = 1; j <= kind_of(keyword, t).count; ++j) line(head(j, t));
    return;
  }
  // each term once, at the first subset trait that has it, with every later
  // subset trait that has a term of the same name
  std::vector<std::vector<bool>> marked(static_cast<size_t>(n()));
  // One row of marks for each subset position. Terms count from 1, so each row has one element
  // more and element 0 is unused.
  for (int32_t p = 0; p < n(); ++p)
    marked[static_cast<size_t>(p)].assign(static_cast<size_t>(kind_of(keyword, list[p]).count) + 1, false);
  for (int32_t p = 0; p < n(); ++p) {
    const int32_t t = list[static_cast<size_t>(p)];
    const kind_t kt = kind_of(keyword, t);
    for (int32_t j = 1; j <= kt.count; ++j) {
      const std::string name = padto((*kt.names)(j, t), 20);
      std::vector<int32_t> noted;
      // Starting at p loses nothing: a term of this name in an earlier trait would already have
      // marked all later ones.
      for (int32_t q = p; q < n(); ++q) {
        const int32_t u = list[static_cast<size_t>(q)];
        const kind_t ku = kind_of(keyword, u);
        for (int32_t i = 1; i <= ku.count; ++i) {
          if (marked[static_cast<size_t>(q)][static_cast<size_t>(i)] || padto((*ku.names)(i, u), 20) != name) continue;
          marked[static_cast<size_t>(q)][static_cast<size_t>(i)] = true;
          noted.push_back(q + 1);
        }
      }
      // Nothing noted means the term went out with an earlier trait.
      if (!noted.empty()) term_line(head(j, t), noted);
    }
  }
}

void SplitRun::wr39_covs() { terms("COV"); }
void SplitRun::wr39_fixed() { terms("FIX"); }
void SplitRun::wr39_random() { terms("RAN"); }

// One SUBJ line can carry one name only. Traits without a subject are skipped; at the first
// differing name the traits gathered so far are dropped, and a comment in the file and a message
// on the screen take the line's place.
void SplitRun::wr39_subj() {
  std::vector<int32_t> running;
  std::string name;
  for (int32_t r = 1; r <= n(); ++r) {
    const int32_t t = list[static_cast<size_t>(r - 1)];
    if (!model.subject_set(t)) continue;
    if (running.empty()) {
      name = padto(model.subjname(t), 20);
    } else if (padto(model.subjname(t), 20) != name) {
      line("# Need to insert SUBJ line manually !");
      screen() << ff(" SUBJ line not carried through !") << '\n';
      return;
    }
    running.push_back(r);
  }
  if (!running.empty()) term_line("   SUBJ  " + name, running);
}

void SplitRun::tr_lines() {
  for (int32_t r = 1; r <= n(); ++r) {
    const int32_t t = list[static_cast<size_t>(r - 1)];
    // Maps the code in the data to the new running number: the subset 2, 5 without codes of its
    // own gives "2"->1 and "5"->2.
    line("   TR   " + padto(model.trait(t), 20) + "  \"" + num12(data_code(t)) + "\"->" + num12(r) +
         fmt_i(datafile.missvalue(t), 12));
  }
}

// Matrix 0 is the residual, the others belong to the random effects. Each is cut down to the
// traits of the subset.
void SplitRun::wr39_varcomps() {
  for (int32_t k = 0; k <= numbers.krand; ++k) {
    const std::string head = "VAR  " + padto(model.krandom(k), 20);
    if (model.diagonal(k)) {
      line(head + fmt_i(n(), 3) + fmt_i(n(), 3) + "  DIAG");
      // A diagonal matrix is indexed by the trait itself, not through a packed position.
      for (int32_t t : list) line(ff(model.cov(t, k)));
      continue;
    }
    // The packed position depends on the order of the full matrix; the order of the cut one would
    // pick wrong elements.
    const int32_t order = k == 0 ? numbers.nq : model.nnq(k);
    // Positions are gathered in the order of the subset, which also reorders the matrix. For a
    // matrix on traits 1, 3, 5 and the subset 5, 2, 1 they are 3 and 1, giving a matrix of order
    // 2.
    std::vector<int32_t> pos;
    for (int32_t t : list)
      if (const int32_t p = position_in(t, k); p > 0) pos.push_back(p);
    // An effect fitted for none of the chosen traits gets no VAR section.
    if (pos.empty()) continue;
    const int32_t c = static_cast<int32_t>(pos.size());
    line(head + fmt_i(c, 3) + fmt_i(c, 3));
    // The upper triangle goes out row by row, one value to a line: order 2 gives (1,1), (1,2),
    // (2,2).
    for (int32_t i = 0; i < c; ++i)
      for (int32_t j = i; j < c; ++j)
        line(ff(model.cov(ihmssf(pos[static_cast<size_t>(i)], pos[static_cast<size_t>(j)], order), k)));
  }
}

void SplitRun::wr39_addzer() {
  const auto& m = mmequations;
  // Lines are gathered first so that a section without entries is left out, heading included.
  std::vector<std::string> lines;
  for (int32_t e = 1; e <= m.naddzer; ++e)
    for (int32_t p = 1; p <= n(); ++p)
      if (list[static_cast<size_t>(p - 1)] == m.iaddzer(2, e))
        lines.push_back("   " + padto(m.addzername(e), 20) + fmt_i(m.iaddzer(1, e), 6) + fmt_i(p, 3));
  if (lines.empty()) return;
  line("ZEROUT");
  for (const auto& l : lines) line(l);
  line("END");
}

void SplitRun::pseudofx() {
  const auto& r = randasfix;
  std::vector<std::string> lines;
  for (int32_t e = 1; e <= r.npsfix; ++e) {
    bool belongs = false;
    // The test on belongs in the inner loop keeps a match from being overwritten by a later term.
    for (int32_t t : list)
      for (int32_t j = 1; j <= numbers.nrand(t) && !belongs; ++j)
        belongs = padto(model.random(j, t), 20) == padto(r.psfixname(e), 20);
    if (belongs) lines.push_back("   " + padto(r.psfixname(e), 20) + fmt_i(r.psfixcode(e), 15));
  }
  if (lines.empty()) return;
  line("PSEUDOFX" + fmt_g(r.psfixfact, 16, 8));
  for (const auto& l : lines) line(l);
  line("END");
}

// This section is not held in memory, so the parameter file is read a second time.
void SplitRun::wr39_special() {
  std::ifstream in(rtrim(filenames.parfile));
  std::string l;
  int64_t no = 0;
  auto next = [&] {
    if (!read_text_line(in, l, rtrim(filenames.parfile), no)) return false;
    ++no;
    // The cut at 90 columns comes before the leading blanks go, so the limit counts columns of the
    // file. Without the blanks the keyword tests can look at the start of the line.
    l = ladj(l.substr(0, std::min<size_t>(l.size(), 90)));
    return true;
  };
  bool found = false;
  while (!found && next()) found = upper(l, 4).starts_with("SPEC");
  if (!found) return;
  // Added directly, because line() would trim the blank away.
  text += " \n";
  line("# SPECIAL section copied from *.par file WITHOUT adjustments!");
  line(upper(l, 4));
  while (next()) {
    if (l.starts_with("#") || l.starts_with("END")) line(l);
    else line("   " + l);
    // Tested after the copy, so the END line itself is written. A lower-case end is indented like
    // other lines but still stops the copy; so does the end of the file.
    if (upper(l, 3).starts_with("END")) break;
  }
}

void SplitRun::extra_and_random() {
  terms("EXT");
  wr39_random();
}

// Builds the whole file in text and writes it in one go at the end. The text is cleared first
// because one SplitRun writes many files.
void SplitRun::write_file(const std::string& name) {
  text.clear();
  head_lines();
  wr39_peds();
  wr39_data();
  line("MODEL");
  if (form == Form::chosen) line("# You may need to edit  the MODEL section manually !");
  wr39_covs();
  wr39_fixed();
  if (form == Form::univariate) {
    if (model.mean(list[0])) line("   MEAN");
  } else if (form == Form::bivariate) {
    const bool m1 = model.mean(list[0]), m2 = model.mean(list[1]);
    if (m1 && m2) line("   MEAN");
    else if (m1 || m2) line("   MEAN" + fmt_i(m1 ? 1 : 2, 3));
  }
  wr39_subj();
  extra_and_random();
  tr_lines();
  line("END");
  wr39_varcomps();
  wr39_addzer();
  pseudofx();
  wr39_special();
  replace_text_file(name, text);
}

std::string SplitRun::wr35_all(int32_t nq) {
  // The loop limits follow the pair loop of split_analyses: for 4 traits i runs to 3 and j to 4,
  // six runs in all. The leading blanks of the numbers do no harm inside (( )).
  const std::string N = fmt_i(nq - 1, 3), M = fmt_i(nq, 3);
  return "#!/usr/bin/env bash\n"
         "## script to run all biv. analyses in loop  -- use bash\n"
         "## ... delete *.par files for unnecessary runs\n"
         "\n"
         "for ((  i = 1 ;  i <=" + N + ";  i++  ))\n"
         "    do\n"
         "    for (( j = i+1 ;  j <=" + M + ";  j++  ))\n"
         "       do\n"
         "         printf -v parfile 'biv_%02d+%02d.par' \"$i\" \"$j\"\n"
         "         if [ -f \"$parfile\" ] \n"
         "         then                        \n"
         "             tavrin \"$parfile\" \n"
         "##           uncomment following line(s) to rename Av* files\n"
         "##           mv -f AvInfoParms AvInfoParms${i}+${j} \n"
         "##           mv -f AvInfoCovs AvInfoCovs${i}+${j} \n"
         "         else                         \n"
         "             echo \"*** $parfile *** not found - skipping analysis\" \n"
         "         fi  \n"
         "       done\n"
         "    done \n"
         "\n"
         "## replace \"tavrin\" with full path name where needed\n";
}

}  // namespace tvn::split_analyses_detail
