// The run mode that writes parameter files for analyses of subsets of the
// traits: the choice of files, the refusals, the file names, the dialogue
// of a chosen subset and the closing lines.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "common/freefmt.h"
#include "common/freeread.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "runmodes/runmodes.h"
#include "runmodes/splits.h"

namespace tvn {

namespace split_analyses_detail {

namespace {

// Pads with a leading zero, so trait 3 gives "03". The script from wr35_all builds its names with
// the same "%02d"; both must change together or the script finds no file.
std::string two(int32_t t) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d", static_cast<int>(t));
  return b;
}

[[noreturn]] void splits_stop(const std::string& text) {
  screen() << text << '\n';
  stoptavrin();
}

// Puts the two lines in slots 1 and 2 of the error lines and reports them. The first line may be
// the text already in slot 1, as in the option checks of split_analyses.
[[noreturn]] void refuse(const std::string& line1, const std::string& line2) {
  errl(1, line1);
  errl(2, line2);
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

// The subset typed at the terminal: n trait numbers of the full analysis,
// each in range and each once.
std::vector<int32_t> typed_subset(int32_t n) {
  screen() << ff("Want to write out parameter file for subset of") << fmt_i(n, 3) << " traits" << '\n';
  screen() << ff("Give (running) trait no.s") << '\n';
  std::vector<int32_t> list;
  std::string l;
  // The numbers may be spread over several input lines. Reading ends as soon as n are held, so
  // further numbers on the last line are ignored.
  while (static_cast<int32_t>(list.size()) < n) {
    // End of input before n numbers are held ends the run; without this the loop would never
    // finish.
    if (!std::getline(std::cin, l)) stoptavrin();
    FreeReader r(l);
    int32_t v = 0;
    ReadStatus s;
    while (static_cast<int32_t>(list.size()) < n && (s = r.next(v)) == ReadStatus::ok) list.push_back(v);
    if (static_cast<int32_t>(list.size()) < n && s != ReadStatus::end) stoptavrin();
  }
  // The range is checked before any number is used as an index into the trait names below.
  for (size_t i = 0; i < list.size(); ++i) {
    const int32_t t = list[i];
    if (t < 1 || t > numbers.nq)
      refuse(ff("SPLITS : trait no.", t, " not between 1 and", numbers.nq),
             ff("... give the running numbers of the traits of the parameter file"));
    // Comparing with the earlier entries alone is enough, since a pair is met when its later
    // member is reached.
    for (size_t j = 0; j < i; ++j)
      if (list[j] == t) refuse(ff("SPLITS : trait no.", t, " given twice"), ff("... give each trait once"));
  }
  screen() << ff("Traits selected:") << '\n';
  for (size_t k = 0; k < list.size(); ++k)
    screen() << fmt_i(static_cast<int64_t>(k) + 1, 3) << "  " << padto(model.trait(list[k]), 20)
             << fmt_i(list[k], 3) << '\n';
  return list;
}

}  // namespace

}  // namespace split_analyses_detail

void split_analyses() {
  using namespace split_analyses_detail;
  errl(1, ff("Run to set up parameter file(s) for subsets of traits only"));
  if (options.sigam) refuse(errorlines.errl(1), ff("This option is not valid for correlated random effects"));
  if (options.randreg) refuse(errorlines.errl(1), ff("This option is not valid for random regression models"));
  write_errlines(1, 1, false);

  const int32_t type = model.subset_type, nq = numbers.nq;
  SplitRun run;
  if (type >= 1 && type <= 99) {
    // the file names hold two-digit trait numbers
    if (nq > 99)
      refuse(ff("SPLITS : at most 99 traits for subsets, this analysis has", nq),
             ff("... the names of the files hold two-digit trait numbers"));
    // A subset cannot hold more traits than the analysis has. The next check also refuses type 2
    // with two traits, where the only pair would be the whole analysis again, and type 1 with a
    // single trait.
    if (type > nq) splits_stop(ff("SPLITS : Invalid option for subsets:", type));
    if ((type == 1 && nq < 2) || (type == 2 && nq < 3))
      splits_stop(ff("SPLITS : Invalid option for subsets/no.of traits:", type, nq));
  }
  if (type == 1) {
    if (options.verbose) screen() << ff("Generate parameter files for univariate analyses ") << '\n';
    run.form = Form::univariate;
    for (int32_t k = 1; k <= nq; ++k) {
      // The same SplitRun serves every file: the list is replaced here and write_file clears the
      // text of the file before.
      run.list = {k};
      run.write_file("uni_" + two(k) + ".par");
    }
  } else if (type == 2) {
    if (options.verbose) screen() << ff("Generate parameter files for bivariate analyses ") << '\n';
    run.form = Form::bivariate;
    // Each pair is taken once with i < j, the order the script loops in: three traits give 01+02,
    // 01+03 and 02+03.
    for (int32_t i = 1; i < nq; ++i)
      for (int32_t j = i + 1; j <= nq; ++j) {
        const std::string name = "biv_" + two(i) + "+" + two(j) + ".par";
        if (options.verbose) screen() << ff(name) << '\n';
        run.list = {i, j};
        run.write_file(name);
      }
    replace_text_file("run_bivar.sh", SplitRun::wr35_all(nq));
    // a script with its interpreter line runs as a command of its own
    std::error_code ec;
    // Only execute bits are added, so the other permissions stay. A failure lands in ec and is
    // passed over, as the script can still be given to bash by name.
    std::filesystem::permissions("run_bivar.sh",
                                 std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add, ec);
  } else if (type >= 3 && type <= 99) {
    // write_file puts out a MEAN line for one or two traits only, so a mean on any trait of the
    // full analysis, chosen or not, is turned away before the dialogue starts.
    for (int32_t t = 1; t <= nq; ++t)
      if (model.mean(t)) {
        screen() << ff(" no means options for subsets >2") << '\n';
        tvn_notyet();
      }
    run.form = Form::chosen;
    run.list = typed_subset(type);
    std::string name = "subset_";
    // Every number brings its own "+", and the last one then becomes the dot of the extension:
    // traits 1, 3 and 5 give "subset_01+03+05+", then "subset_01+03+05.par".
    for (int32_t t : run.list) name += two(t) + "+";
    name.back() = '.';
    run.write_file(name + "par");
  }
  screen() << ff("Parameter file(s) for analyses of subsets have been set up ") << '\n';
  screen() << ff("-- Check them carefully - this option  does NOT work 100\\%!") << '\n';
  tavrindone();
}

}  // namespace tvn
