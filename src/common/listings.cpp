// Information listings asked for by run options: the run options, a recipe
// and the compiled limits. Each goes to the screen only and ends the run.
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/filenames.h"
#include "common/messages.h"
#include "common/parameters.h"
#include "common/runoptions.h"
#include "common/units.h"
#include "common/version_stamp.h"

namespace tvn {

namespace {

// Every row of the three listings passes through this helper to screen(), so a change of
// destination or line ending is made here alone. The option listing takes its rows from
// run_option_table(), the recipe from a local array, and the limits from the global parameters as
// they stand at the call, next to some literal figures. Each listing flushes the screen before it
// ends the run: the options by closing the units and throwing tavrin_exit, the other two through
// tavrindone().
void line(const std::string& s) { screen() << s << '\n'; }

}  // namespace

void print_runopts() {
  const std::string stars(19, '*');
  line(ff(""));
  line(stars + "  Run time options recognised by TAVRIN  " + stars);
  line(ff(""));
  // A fresh filenames_t supplies the default name, so the usage text shows it even when the run
  // has already been given another parameter file.
  const std::string par = filenames_t{}.parfile;
  line(" Usage: tavrin [run options] [parameter file]");
  line("   The run options come before the parameter file, the last argument; without it");
  line("   the file is \"" + par + "\" (a short name without \".par\" is given it: job reads job.par).");
  line("   A number follows its option without a blank: --threads4, --aireml100,1e-6.");
  line("   Below, N stands for a whole number, X for any number, FILE for the argument");
  line("   after the option and [..] for what may be left out; numbers may be left out");
  line("   from the end. Run options may also stand in the file \"RunOptions\" (one a");
  line("   line) and on a RUNOPTIONS line that opens the parameter file; the command");
  line("   line is read last and overrides them.");
  line(ff(""));
  for (const run_option& e : run_option_table()) {
    // An entry with a null help stays in the table but is left out of the listing.
    if (!e.help) continue;
    // one-dash options one column in, so that the dashes before the names line up
    const std::string opt = (e.word[1] == '-' ? "" : " ") + std::string(e.form ? e.form : e.word);
    // The form, where an entry has one, stands in place of the bare word.
    line(" " + padto(opt, 18) + e.help);
  }
  line(std::string(72, '*'));
  line(ff(""));
  screen().flush();
  // a listing is no run: it ends without the lines of a run's end
  unit_close_all(true);
  // The throw unwinds the callers, so their local objects are destroyed on the way out; a handler
  // in between that swallowed it would let the run go on.
  throw tavrin_exit{0};
}

void print_lemon() {
  // The title is 19 characters long with its blanks, so 26 stars on either side give 71, the
  // length of the closing row.
  const std::string stars(26, '*');
  const char* recipe[] = {
      "Ingredients:",
      "   60 g  butter, softened",
      "  220 g  caster sugar",
      "    3    eggs, separated",
      "    2    lemons, grated rind and 1/3 cup of juice",
      "   50 g  self-raising flour",
      "  1 1/4  cups of milk",
      "",
      "Method:",
      "  Beat butter, sugar and lemon rind until creamy; add the egg yolks",
      "  one at a time. Fold in the sifted flour, then milk and lemon juice.",
      "  Whisk the egg whites until soft peaks form and fold them in.",
      "  Pour into a greased ovenproof dish, stand it in a baking tray with",
      "  hot water halfway up its side and bake at 180 C for about 45",
      "  minutes, until firm to touch on top. Serve warm with cream.",
  };
  line(ff(""));
  line(ff(stars, "  LEMON DELICIOUS  ", stars));
  line(ff(""));
  // The loop takes its length from the array, so recipe lines can be added or removed without a
  // count to adjust.
  for (const char* r : recipe) line(ff(r));
  line(ff(""));
  line(ff(std::string(71, '*')));
  line(ff(""));
  screen().flush();
  tavrindone();
}

void print_param_limits() {
  // An empty name leaves the last column off; name is dereferenced, so a row without one passes ""
  // and not a null pointer.
  auto row = [](const char* label, int64_t value, const char* name) {
    std::string s = " " + padto(label, 52) + "=" + fmt_i(value, 20);
    if (*name) s += "    " + std::string(name);
    line(s);
  };
  // The product is formed in 64 bits: a limit of 2147483647 gives 53687091175, past the 32-bit
  // range. A limit of zero or below gives a product under 1, and maxzhz is shown instead.
  auto times25 = [](int64_t limit) {
    const int64_t p = 25 * limit;
    return p < 1 ? parameters.maxzhz : p;
  };
  const auto& p = parameters;
  line(ff("*********  Hard-coded program limits for \"TAVRIN\"     ***********"));
  row("Maximum INTEGER permissible", 2147483647, "");
  row("Maximum number of traits", p.maxnq, "MAXTRAIT");
  row("Maximum number of covariables", p.maxcov, "MAXCOV");
  row("Maximum number of fixed effects", p.maxfix, "MAXFIX");
  row("Maximum number of random effects", p.maxrand, "MAXRAND");
  row("Maximum number of extra effects", p.maxext, "MAXEXTRA");
  row("Maximum number of RR control variables", p.maxmeta, "MAXMETA");
  row("Maximum number of columns in data file", p.maxcols, "MAXCOLS");
  row("Maximum number of combinations of records/animal", p.maxcombi, "MAXCOMBI");
  row("Maximum number of values of control variables", 9999, "");
  row("Maximum number of animals", p.maxan, "MAXANIS");
  row("Maximum number of equations in MMM", p.maxeqns, "MAXEQNS");
  row("Maximum number of non-zero elements in MMM", p.maxzhz, "");
  row("Maximum number of equations for iterative solution", times25(p.maxeqns), "");
  row("Maximum number of animals for iterative solution", times25(p.maxan), "");
  // The figures from here to the last row are literals, so they do not follow a change to
  // parameters and have to be kept in step by hand.
  row("Maximum number of additonal covariance components", 40, "");
  row("Maximum number of additonal genetic parameters", 120, "");
  row("Maximum number of \"pseudofix\" effect levels", 399, "");
  row("Maximum number of add. fixed effect dependencies", 499, "");
  row("Maximum number of rows in dense matrix inversion", 190000, "");
  line("");
  line(ff("All other limits on variables are set dynamically & essentially"));
  line(ff("only limited by the amount of memory available."));
  line(ff("Selected limits can be overridden by specifying new values in the"));
  line(ff("parameter file - see manual for syntax."));
  const auto& v = version_stamp.version;
  char date[16];
  // The three numbers are printed last to first: 2031, 4, 9 gives 09-04-2031. The remainders bound
  // each field, so the text and its terminating null fit the 16 bytes whatever the values.
  std::snprintf(date, sizeof date, "%02d-%02d-%04d", v[2] % 100, v[1] % 100, v[0] % 10000);
  line(ff(std::string(23, '*'), " TAVRIN version ", date, " ", std::string(16, '*')));
  line("");
  screen().flush();
  tavrindone();
}

}  // namespace tvn
