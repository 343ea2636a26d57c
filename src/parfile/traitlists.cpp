// Trait lists of model lines, the renumbering of trait codes, the effect
// carrying genetic groups, and small searches in names.
#include <algorithm>
#include <string>
#include <vector>

#include "common/datafile.h"
#include "common/geneticgroups.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/parameters.h"
#include "common/ppline.h"
#include "common/units.h"
#include "parfile/parfile.h"
#include "parfile/reader.h"

namespace tvn {

void ParfileReader::all_traits() {
  for (int t = 1; t <= numbers.nq; ++t) traitlist(t) = t;
  ntl = numbers.nq;
}

// Fills traitlist and ntl from the tokens after the current one, and stops the run on a number
// that is no integer, outside 1 to nq, or repeated. An empty rest of the line stands for all
// traits.
void ParfileReader::get_traitnos(bool code_follows) {
  int32_t& i1 = ppline.i1;
  int32_t& i2 = ppline.i2;
  if (i2 >= static_cast<int32_t>(rtrim(ppline.pline).size())) {
    all_traits();
    return;
  }
  ntl = 0;
  int32_t p1 = i1, p2 = i2;  // the token before the current one
  next_var(i1, i2);
  while (i2 <= 90) {
    while (i2 <= 90 && ppline.col(i1) == parameters.contsymbol[0]) conti_line();
    // Stepping back to the previous token lets the caller's next next_var find the code again.
    // With 1 3 and then a code, the list is 1, 3 and the current token is the 3.
    if (code_follows && i2 <= 90 && !is_digit(ppline.col(i1))) {
      // the code: the list ends before it (no number, all traits)
      i1 = p1;
      i2 = p2;
      if (ntl == 0) all_traits();
      return;
    }
    // Counted before the store, so traitlist gets no entry beyond nq.
    if (++ntl > numbers.nq) rdpar_err("Invalid no. of traits");
    int32_t t = 0;
    if (free_int(pline_text(i1, i2), t) != NumStatus::ok) rdpar_err("Trait no. is not an integer");
    if (t < 1 || t > numbers.nq) rdpar_err("Invalid trait no. specified");
    for (int j = 1; j < ntl; ++j)
      if (traitlist(j) == t) rdpar_err("Duplicate trait no. found");
    traitlist(ntl) = t;
    p1 = i1;
    p2 = i2;
    next_var(i1, i2);
  }
}

// The current token has the form "12"->3, with ppline.i1 on the opening quote. A closing quote two
// or three columns further on tells a one-digit from a two-digit code. Here old = 10*1 + 2 = 12,
// pos lands on the minus sign and the new number 3 starts at pos + 2.
void ParfileReader::get_iqnew() {
  const int c = ppline.i1;
  auto at = [&](int k) { return k <= 90 ? ppline.col(k) : ' '; };
  int pos = 0, old = -1;
  if (at(c + 2) == '"') {
    if (!is_digit(at(c + 1))) iqnew_wrong();
    old = at(c + 1) - '0';
    pos = c + 3;
  } else if (at(c + 3) == '"') {
    if (!is_digit(at(c + 1)) || !is_digit(at(c + 2))) iqnew_wrong();
    old = 10 * (at(c + 1) - '0') + (at(c + 2) - '0');
    pos = c + 4;
  } else {
    iqnew_wrong();
  }
  if (at(pos) != '-' || at(pos + 1) != '>') iqnew_wrong();
  int32_t nw = 0;
  if (pos + 2 > ppline.i2 || free_int(pline_text(pos + 2, ppline.i2), nw) != NumStatus::ok)
    iqnew_wrong();
  // old indexes iq_newno, whose upper bound is maxnq, so it is held to that limit and not to nq.
  if (old < 1 || old > parameters.maxnq)
    rdpar_err("Trait code to be renumbered must lie between 1 and MAXTRAIT");
  if (nw < 1 || nw > numbers.nq) rdpar_err("New trait no. of renumbering out of range");
  datafile.iq_newno(old) = nw;
  datafile.iq_oldno(nw) = old;
  datafile.renumber_iq = true;
  itrait = nw;
}

// get_iqnew relies on this not returning: after a syntax error its pos and old can still hold 0
// and -1.
void ParfileReader::iqnew_wrong() {
  errl(1, ff("Invalid syntax for renumbering of traits "));
  errl(2, ff(rtrim(ppline.pline), ppline.i1, ppline.i2, pline_text(ppline.i1, ppline.i2)));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

void ParfileReader::find_gkrand() {
  if (status != 0) rdpar_err("Reading name of animal effect corresp. to gen. groups");
  const std::string want = rtrim(geneticgroups.rr_gkrand);
  for (int k = 1; k <= numbers.krand; ++k)
    if (rtrim(model.krandom(k)) == want) {
      geneticgroups.gkrand = k;
      return;
    }
}

// Counts the distinct covariable names over all traits and prints them. A name is cut at its first
// opening parenthesis, so age(3) and age are one.
void cov_count(int32_t& count) {
  std::vector<std::string> names;
  count = 0;
  for (int t = 1; t <= numbers.nq; ++t)
    for (int k = 1; k <= numbers.ncov(t); ++k) {
      std::string n = rtrim(model.covar(k, t));
      const size_t p = n.find('(');
      if (p != std::string::npos) n = n.substr(0, p);
      const size_t a = n.find_first_not_of(' ');
      n = a == std::string::npos ? "" : n.substr(a);
      if (std::find(names.begin(), names.end(), n) == names.end()) {
        names.push_back(n);
        ++count;
      }
    }
  std::string l = " ";
  for (const auto& n : names) l += padto(n, 20);
  screen() << l << '\n';
}

// The result is 1-based, with 0 for not found. Trailing blanks are cut first, so a blank x is
// found only inside the text.
int findsym(std::string_view text, int n, char x) {
  const std::string t = rtrim(text.substr(0, std::min<size_t>(text.size(), static_cast<size_t>(std::max(n, 0)))));
  const size_t p = t.find(x);
  return p == std::string::npos ? 0 : static_cast<int>(p) + 1;
}

// y is looked for only after x: a(b) with ( and ) gives p = 2 and q = 4. Without x, or with x as
// the last character, q is 0.
void find2sym(std::string_view text, int n, char x, char y, int& p, int& q) {
  const std::string t = rtrim(text.substr(0, std::min<size_t>(text.size(), static_cast<size_t>(std::max(n, 0)))));
  p = findsym(t, static_cast<int>(t.size()), x);
  q = 0;
  if (p == 0 || p >= static_cast<int>(t.size())) return;
  const size_t r = t.find(y, static_cast<size_t>(p));
  q = r == std::string::npos ? 0 : static_cast<int>(r) + 1;
}

}  // namespace tvn
