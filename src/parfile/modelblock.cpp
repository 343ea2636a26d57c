// The MODEL block: the terms of the model of each trait, the trait columns
// with their missing-value codes and the control variables of random
// regression.
#include <string>

#include "common/datafile.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/ppline.h"
#include "common/units.h"
#include "parfile/parfile.h"
#include "parfile/reader.h"

namespace tvn {

namespace {

// Works on its own copy, so the caller's text keeps its case; text shorter than three characters
// comes back short.
std::string upper3(std::string s) {
  capitalise(s, 3);
  return s.substr(0, std::min<size_t>(3, s.size()));
}

}  // namespace

// For an equal model the list is all traits and nothing is read from the line. Otherwise the
// numbers are taken from behind the current span, so callers must leave i1 and i2 on the word
// before the list.
void ParfileReader::trait_list() {
  if (options.equal_model) all_traits();
  else get_traitnos();
}

void ParfileReader::model_block() {
  if (!anal_given) rdpar_err("Specify analysis type before model !");
  // the counts of a second block would run on from the first
  if (model_complete) rdpar_err("MODEL block given more than once");
  // The arrays must exist before the fills below. From here on, OVERRIDE refuses the limits that
  // size them.
  ensure_alloc();
  // This code stays in force for a trait whose line gives no missing value.
  datafile.missvalue.fill(-123456789);
  mudmap.trno_pos.fill(1);
  numbers.nreff.fill(0);
  numbers.nfr.fill(0);
  numbers.n2fr.fill(0);
  numbers.nsemip.fill(0);
  datafile.iq_newno.fill(-1);
  datafile.iq_oldno.fill(-1);
  datafile.renumber_iq = false;
  model.covcov.fill("XXX");
  model.subject_set.fill(false);
  // With a single trait, model lines need no trait numbers. With more, the word after the keyword
  // on the current line decides, by its first two letters.
  if (numbers.nq < 2) {
    options.equal_model = true;
  } else {
    ppline.i1 = 1;
    ppline.i2 = last_char(1);
    next_var(ppline.i1, ppline.i2);
    const std::string q = ppline.i2 <= 90 ? pline_text(ppline.i1, ppline.i1 + 1) : "";
    if (q == "EQ" || q == "eq" || q == "Eq") options.equal_model = true;
  }
  // Must be set before the next read: the reader then upper-cases the first three characters of a
  // line, which the tests for END and for the line codes rely on.
  ppline.capital = true;
  ppline.block_mode = true;
  get_pline(status);
  while (status == 0 && ppline.pline.compare(0, 3, "END") != 0) {
    model_line();
    get_pline(status);
  }
  if (status != 0) {  // end of file: the model stays incomplete
    eof = true;
    return;
  }
  model_complete = true;
  // A repeated trait line is an error, so a count equal to nq means that each trait has its line.
  if (ntrline == numbers.nq) traits_complete = true;
  alloc_kkfit();
}

// Handles one line of the block. The references i1 and i2 alias the shared span in ppline, so the
// token and trait-list routines move them as they read.
void ParfileReader::model_line() {
  const std::string c3 = ppline.pline.substr(0, 3), c2 = ppline.pline.substr(0, 2);
  const int L = static_cast<int>(rtrim(ppline.pline).size());
  int32_t& i1 = ppline.i1;
  int32_t& i2 = ppline.i2;
  i1 = 1;
  i2 = last_char(1);
  // Kept because the span moves on, while NUM and ME lines read their numbers from directly behind
  // the keyword.
  const int32_t kw_end = i2;
  // Cleared so that a line without a name cannot take over the name of the line before; need_name
  // then reports it.
  effname.clear();
  const bool meanline = c2 == "ME";
  if (L >= 4) {
    next_var(i1, i2);
    if (i2 <= 90 && c2 != "ME") effname = name20(pline_text(i1, i2));
  }
  auto need_name = [&] {
    if (effname.empty()) rdpar_err("Name of model term missing");
  };

  if (c3 == "FIX") {
    need_name();
    trait_list();
    // A bracket anywhere from column 4 on makes the term a covariable: "FIX age(2)" is counted in
    // ncov, not in nfix.
    const bool covariable = find_char('(') > 0;
    for (int j = 1; j <= ntl; ++j) {
      const int32_t t = traitlist(j);
      if (covariable) {
        const int32_t k = ++numbers.ncov(t);
        check_limit(t, "MAXCOV");
        model.covar(k, t) = effname;
        model.covcov(k, t) = "XXX";
      } else {
        const int32_t k = ++numbers.nfix(t);
        check_limit(t, "MAXFIX");
        model.fixed(k, t) = effname;
      }
    }
  } else if (c3 == "COV") {
    need_name();
    const int comma = find_char(',');
    const bool psp = comma > 0 && upper3(pline_text(comma + 1, comma + 3)) == "PSP";
    // the code of a penalised spline follows its trait numbers
    if (options.equal_model) all_traits();
    else get_traitnos(psp);
    // "XXX" stands for no covariance code. Only a spline term replaces it, with up to three
    // characters of the word after its trait numbers: "COV age(3,PSP) 1 2 abc" gives "ABC".
    std::string cc = "XXX";
    if (find_char('(') == 0) rdpar_err("Missing \"(\" in covariable");
    if (i2 <= 90 && i2 < L) {
      if (psp) {
        next_var(i1, i2);
        if (i2 <= 90) {
          cc = upper3(pline_text(i1, i2));
          options.semipar = true;
        }
      }
    }
    if (find_char(')') == 0) rdpar_err("Missing \")\" in covariable");
    for (int j = 1; j <= ntl; ++j) {
      const int32_t t = traitlist(j);
      const int32_t k = ++numbers.ncov(t);
      check_limit(t, "MAXCOV");
      model.covar(k, t) = effname;
      model.covcov(k, t) = cc;
      if (options.semipar && cc != "XXX") ++numbers.nsemip(t);
    }
  } else if (c3 == "RAN") {
    need_name();
    // Without random regression a term has order 1 and so adds one to nreff.
    int32_t order = 1;
    if (options.randreg) {
      const int p = find_char('(');
      if (p == 0) rdpar_err("RR analysis - no \"(\" in name");
      const int q = find_char(',');
      if (q == 0) rdpar_err("RR analysis - no \",\" in name");
      // The order stands between the bracket and the comma: "animal(3,age)" gives 3.
      if (free_int(pline_text(p + 1, q - 1), order) != NumStatus::ok || order < 1)
        rdpar_err("Failed reading order of RR");
      if (order > max_cov_order)
        rdpar_err("Order of RR" + fmt_i(order, 11) + " above the largest order of a covariance matrix," +
                  fmt_i(max_cov_order, 6));
    } else if (find_char('(') > 0) {
      rdpar_err("\"(\" in name only allowed with RR analyses");
    }
    optcode = "IDE";
    const int32_t n1 = i1, n2 = i2;
    next_var(i1, i2);
    // A word that starts with a digit belongs to the trait list, any other is the covariance
    // option. In "RAN litter 1 2" the word is "1", so the span goes back to the name and "IDE"
    // stays.
    if (i2 <= 90 && !is_digit(ppline.col(i1))) {
      if (i2 - i1 + 1 < 3) rdpar_err("cov. option too short");
      optcode = pline_text(i1, i1 + 2);
      check_nrmopt();
    } else {
      i1 = n1;  // no option: the list starts after the name
      i2 = n2;
    }
    trait_list();
    // a second term of the same name in a trait would belong to no covariance
    // matrix, and every later pass takes each term to have one
    const std::string base = effname.substr(0, effname.find('('));
    // Names are compared up to the bracket, so "animal(3,age)" and "animal(2,time)" count as the
    // same effect. The whole list is checked before any count is raised.
    for (int j = 1; j <= ntl; ++j) {
      const int32_t t = traitlist(j);
      for (int i = 1; i <= numbers.nrand(t); ++i) {
        const std::string& r = model.random(i, t);
        if (r.substr(0, r.find('(')) == base) rdpar_err("Random effect given twice for the same trait");
      }
    }
    // krand goes up once per line, however many traits are listed, while nrand goes up for each
    // trait.
    ++numbers.krand;
    for (int j = 1; j <= ntl; ++j) {
      const int32_t t = traitlist(j);
      const int32_t i = ++numbers.nrand(t);
      check_limit(t, "MAXRAND");
      model.random(i, t) = effname;
      model.covrand(i, t) = optcode;
      if (options.randreg) {
        // The sum is formed in 64 bits so that it cannot overflow before it is compared.
        if (int64_t{orderfit(i, t)} + order > max_cov_order)
          rdpar_err("Orders of RR of one effect add up to more than" + fmt_i(max_cov_order, 6));
        orderfit(i, t) += order;
      }
      numbers.nreff(t) += order;
      // The two arrays are inverse to each other: for the list 1 and 3, with i = 1 in both traits,
      // iqrun(3,1) = 2 and jqrun(2,1) = 3.
      model.iqrun(t, i) = j;
      model.jqrun(j, i) = t;
    }
    random_given = true;
  } else if (c2 == "TR") {
    need_name();
    // Marks where the search for a decimal point starts, so that a dot within the name is
    // accepted.
    const int32_t name_end = i2;
    next_var(i1, i2);
    if (numbers.nq >= 2 && i2 > 90) rdpar_err("Trait no. missing ?");
    int32_t t = 1;
    // With one trait, an unquoted word after the name is the missing value code, not a trait
    // number: "TRAIT weight 1" sets the code to 1, which brings the warning below.
    if (numbers.nq == 1) {
      if (i2 <= 90 && ppline.col(i1) == '"') {
        get_iqnew();
        t = itrait;
        next_var(i1, i2);
      } else {
        datafile.iq_newno(1) = 1;
      }
    } else {
      if (ppline.col(i1) == '"') {
        get_iqnew();
        t = itrait;
      } else {
        if (free_int(pline_text(i1, i2), t) != NumStatus::ok || t < 1 || t > numbers.nq)
          rdpar_err("Invalid trait no. ?");
        datafile.iq_newno(t) = t;
      }
      next_var(i1, i2);
    }
    // a second line for the same trait would leave another trait unnamed
    if (!model.trait(t).empty()) rdpar_err("Trait line for this trait no. given before");
    if (i2 <= 90) {
      if (ppline.pline.find('.', static_cast<size_t>(name_end)) != std::string::npos)
        rdpar_err("Decimal point in missing value code ?");
      int32_t mv = 0;
      if (free_int(pline_text(i1, i2), mv) != NumStatus::ok)
        rdpar_err("Missing value code is not an integer");
      datafile.missvalue(t) = mv;
      if (numbers.nq == 1 && mv == 1) {
        errl(1, ff("WARNING: univariate analysis - ", "no trait no. to be given "));
        errl(2, ff("\"", rtrim(ppline.pline), "\""));
        errl(3, ff("Missing value code is equal to trait no."));
        errl(4, ff(" -> remove if this is not as intended!"));
        write_errlines(1, 4, false);
      }
    }
    model.trait(t) = effname;
    ++ntrline;
    if (options.verbose)
      screen() << ff("Trait no.", t, "  \"", effname, "\"  Missing value", datafile.missvalue(t)) << '\n';
  } else if (c3 == "RRC") {
    need_name();
    trait_list();
    if (model.anal_type != 3 && model.anal_type != 4) rdpar_err("Code only valid with RR analysis !");
    std::string nm = effname;
    const size_t p = nm.find('(');
    if (p != std::string::npos) {
      // A range is accepted only while no control variable is known, that is, on the first RRC
      // line.
      if (numbers.mmeta >= 1) {
        screen() << ff("Error: range restrictions allowed for 1st") << '\n'
                 << ff(" control variable only") << '\n';
        stoptavrin();
      }
      const size_t q = nm.find(')');
      if (q == std::string::npos) rdpar_err("Missing bracket \")\" ?");
      // The first hyphen after the bracket separates the bounds: "age(10-200)" gives 10 and 200. A
      // negative lower bound is therefore rejected, as its sign would be taken for the separator.
      const size_t m = nm.find('-', p);
      if (m == std::string::npos) rdpar_err("Missing symbol \"-\" ?");
      if (m == p + 1) rdpar_err("1st no. in RRC range");
      if (q <= m + 1) rdpar_err("2nd no. in RRC range");
      int32_t lo = 0, hi = 0;
      if (free_int(nm.substr(p + 1, m - p - 1), lo) != NumStatus::ok) rdpar_err("1st no. in RRC range");
      if (free_int(nm.substr(m + 1, q - m - 1), hi) != NumStatus::ok) rdpar_err("2nd no. in RRC range");
      datafile.rrc_minval = lo;
      datafile.rrc_maxval = hi;
      screen() << ff("subset of RRC values: range", lo, hi) << '\n';
      options.limit_rrc = true;
      // The range is cut off so that later lines giving the plain name match this control
      // variable.
      nm = nm.substr(0, p);
    }
    for (int j = 1; j <= ntl; ++j) {
      const int32_t t = traitlist(j);
      const int32_t k = ++numbers.nmeta(t);
      check_limit(t, "MAXMETA");
      model.rricontrol(k, t) = nm;
    }
    // nmeta counts control variables per trait, mmeta the distinct names over all traits: "age"
    // given for trait 1 and again for trait 2 raises mmeta once.
    bool known = false;
    for (int m = 1; m <= numbers.mmeta; ++m) known = known || model.rrcontrol(m) == nm;
    if (!known) {
      ++numbers.mmeta;
      check_limit(0, "MAXMETA");
      model.rrcontrol(numbers.mmeta) = nm;
    }
  } else if (c3 == "NUM") {
    if (options.equal_model) rdpar_err("Invalid for \"equal model\" opt.");
    int32_t v[2] = {0, 0};
    if (free_ints(pline_text(kw_end + 1, 90), v, 2) != NumStatus::ok)
      rdpar_err("NUM line: two integers expected");
    if (v[1] < 1 || v[1] > numbers.nq) rdpar_err("Invalid trait no. specified");
    // The position comes first on the line, then the trait: "NUM 3 2" sets trno_pos(2) to 3.
    mudmap.trno_pos(v[1]) = v[0];
  } else if (meanline) {
    // There is no name on this line, and the span has already moved to the first trait number;
    // without going back to the keyword that number would be skipped.
    i1 = 1;
    i2 = kw_end;
    trait_list();
    for (int j = 1; j <= ntl; ++j) model.mean(traitlist(j)) = true;
  } else if (c3 == "EXT") {
    need_name();
    trait_list();
    for (int j = 1; j <= ntl; ++j) {
      const int32_t t = traitlist(j);
      const int32_t k = ++numbers.next(t);
      check_limit(t, "MAXEXT");
      model.extra(k, t) = effname;
    }
  } else if (c3 == "SUB") {
    need_name();
    trait_list();
    for (int j = 1; j <= ntl; ++j) {
      const int32_t t = traitlist(j);
      // A trait holds one subject name, so a later SUB line for the same trait replaces it.
      model.subjname(t) = effname;
      model.subject_set(t) = true;
    }
  } else {
    rdpar_err("Invalid code in model specification");
  }
}

}  // namespace tvn
