// Stops for faulty inputs, on the inputs of the guides in examples/: each
// says in the user's terms what is wrong and what to change, ends the run
// with status 1 and leaves no result file; a refusal that depends only on
// the options comes before the markers are read. The forms the stops point
// to give the results of the forms they replace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/cases.h"
#include "support/run_tavrin.h"

namespace tvn::test {
namespace {

// Runs programs in directories copied from the guides and compares exit status, printed text, log
// and files left behind with what is expected. Most cases are table rows: a StopCase names a
// guide, a function that damages the copy, the arguments and the message, and one parameterised
// body copies, damages, runs and checks. The damaging functions are closures made with the table,
// before a directory exists, so they hold copies of their arguments. Some run the program first,
// because the file they change is one it writes. Plain tests cover runs that succeed, and
// CopiedGuide tries the guides' scripts in four environments.
const std::string examples = std::string(TVN_SOURCE_DIR) + "/examples";

// One row of a table. The rows fill the fields by position, so a field added or moved in the
// middle shifts the meaning of the rows below; a new one belongs at the end with a default, as
// "program" has, which lets most rows leave it out.
struct StopCase {
  // It becomes the last part of the test name, so it takes letters, digits and underscores only
  // and must be unique within its suite; gtest refuses other names when it registers the tests.
  const char* label;
  const char* example;                        // inputs copied from examples/<example>
  std::vector<std::string> args;              // the run
  // Called with the copied directory before the run under test. It may do more than edit a file:
  // some of these functions run the program once to get the file that they then damage. A row
  // without a faulty file passes an empty function, since the body calls it without asking.
  std::function<void(const RunDir&)> change;  // the fault
  // For a run of the program itself the first entry is also looked up in the log, so it must exist
  // and hold something other than blanks. Entries may be parts of a line, which lets a row step
  // over numbers or text that it does not want to pin down.
  std::vector<std::string> message;           // lines of the stop, in order
  // The check is that this file is absent after the stop, so it has to be one that neither the
  // guide's inputs nor the row's own preparation leaves in the directory. A row that first makes
  // an H-inverse, for example, names a solution file and not "animal.gin".
  const char* result;                         // the file the run would have written
  // True adds a check that the reading had not begun. False only leaves that check out; it does
  // not ask for the reading to have taken place, so it also suits runs that have no markers at
  // all.
  bool before_markers;                        // refused before the marker counts are read
  // When given, its first word is the command and the other words come before "args".
  // {"/usr/bin/env", "-u", "TAVRIN", "PATH=/usr/bin:/bin", "bash"} with args {"run.sh", "."} thus
  // runs the guide's script in bash, with the variable TAVRIN removed from the environment.
  std::vector<std::string> program = {};      // the run of another program (then no log)
};
// gtest finds this overload through the namespace of StopCase and uses it when it prints a
// parameter. Without it a failure would show the bytes of the struct, which say nothing about the
// row.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.label; }

// The fixture holds no state; a row arrives through GetParam(). Four suites instantiate it, and
// their prefixes stand first in the test names, so one row can be run alone with a filter such as
// "Inputs/Stops.SayWhatToChangeAndWriteNoResult/DecimalComma".
class Stops : public ::testing::TestWithParam<StopCase> {};

// The directory is created inside the body, so each row works on its own copy of the guide and no
// row sees the damage or the output of another. The checks are EXPECTs: a wrong status still lets
// the message, the log and the files be compared, which shows more of what the run did.
TEST_P(Stops, SayWhatToChangeAndWriteNoResult) {
  const StopCase& c = GetParam();
  RunDir d(examples, c.example);
  c.change(d);
  std::vector<std::string> args = c.program;
  args.insert(args.end(), c.args.begin(), c.args.end());
  // With a program, "args" holds the command line in full: its first word is what gets run and the
  // rest are the arguments. Without one, "args" equals the row's own arguments and the program
  // under test is run with them directly.
  const RunResult r = c.program.empty() ? d.run(TAVRIN_EXE, c.args) : d.run(args[0], {args.begin() + 1, args.end()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // Standard output and standard error are joined, output first, because a stop of the program and
  // a stop of a guide's script need not use the same stream. If a message spans both streams, its
  // entries must therefore list the part on standard output first.
  expect_in_order(r.out + r.err, c.message);
  // A guide's script that stops for want of a usable program never starts one, so there is no log
  // to look into.
  if (c.program.empty()) {
    // the log holds the lines too (in its own layout)
    const size_t b = c.message[0].find_first_not_of(' ');
    // Cuts the leading blanks and the closing newline, which need not stand in the log as they do
    // on the screen. For " HINV: x\n" b is 1 and the last character that is no newline is at 7, so
    // 7 + 1 - 1 = 7 characters remain: "HINV: x".
    const std::string first = c.message[0].substr(b, c.message[0].find_last_not_of('\n') + 1 - b);
    EXPECT_NE(r.log().find(first), std::string::npos) << first << "\n" << r.log();
  }
  EXPECT_FALSE(r.has(c.result)) << c.result;
  if (c.before_markers) {
    // The run prints this text when it begins the reading, so its absence shows that the refusal
    // came earlier.
    EXPECT_EQ(r.out.find("Begin: read M2"), std::string::npos) << r.out;
  }
}

// The parameter file of the H-inverse run with further "HINV" lines.
std::function<void(const RunDir&)> hinv_lines(const std::string& lines) {
  // Writes the parameter file anew instead of editing the guide's, so the run depends only on the
  // lines seen here. The added lines go in front of "END" and each must end in a newline, or "END"
  // would be joined to the last of them.
  return [lines](const RunDir& d) {
    d.write("hinv.par", "PEDS ped.dat\nSPECIAL\n  HINV SNPS 40\n  HINV OUT GIN animal\n" + lines + "END\n");
  };
}

// The marker file with the line of animal id replaced.
std::function<void(const RunDir&)> marker_line(int id, const std::string& line) {
  // Looks the animal up by its ID at the start of a line, not by line number. The replacement may
  // itself contain a newline and so become two lines, which is how a row gives one animal twice.
  // If no line has the ID, the file is written back as it was and the row has no fault to report.
  return [id, line](const RunDir& d) {
    const std::string text = file_text(d.path() / "MarkerCounts.dat");
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
      // The walk goes from newline to newline and relies on the last line of the marker file
      // ending in one too.
      const size_t e = text.find('\n', at);
      const std::string l = text.substr(at, e - at);
      // rfind with position 0 can match at the start only, so this is a "starts with" test. The
      // blank after the ID keeps 5 from matching the line of animal 50.
      out += (l.rfind(std::to_string(id) + " ", 0) == 0 ? line : l) + "\n";
      at = e + 1;
    }
    d.write("MarkerCounts.dat", out);
  };
}

// A line of a file of d replaced: line n (from 1) of name becomes text.
std::function<void(const RunDir&)> line_of(const std::string& name, int n, const std::string& text) {
  return [=](const RunDir& d) {
    std::istringstream in(file_text(d.path() / name));
    std::string out, l;
    for (int k = 1; std::getline(in, l); ++k) out += (k == n ? text : l) + "\n";
    d.write(name, out);
  };
}

// The H-inverse run of the back-solving guide done, its G-inverse file then
// changed: line n (from 1) of "GRMInv.dat" becomes text.
std::function<void(const RunDir&)> grminv_line(int n, const std::string& text) {
  return [=](const RunDir& d) {
    // The order matters: this run writes "GRMInv.dat", and the edit after it is what the run under
    // test then reads.
    d.run(TAVRIN_EXE, {"--hinv", "hinv.par"});
    line_of("GRMInv.dat", n, text)(d);
  };
}

// A text of a file of d replaced.
std::function<void(const RunDir&)> text_of(const std::string& name, const std::string& from, const std::string& to) {
  // Only the first occurrence is replaced. When "from" is not found, replace gets npos and throws
  // std::out_of_range, so a row whose guide has changed its wording fails at once instead of
  // running an undamaged input. An empty "to" deletes the text, which some rows use to drop a
  // matrix row or parameter lines.
  return [=](const RunDir& d) {
    std::string t = file_text(d.path() / name);
    t.replace(t.find(from), from.size(), to);
    d.write(name, t);
  };
}

// The H-inverse guide with two metafounders, animals 1 and 2, as the
// parents of its base animals (every animal of the guide numbered 2 on),
// and the file "MFGamma.dat" of the text gamma.
std::function<void(const RunDir&)> with_metafounders(const std::string& gamma) {
  // Rebuilds the inputs of the guide so that pedigree, markers and parameter file agree on the new
  // numbering; shifting the IDs in one of them alone would cause a different stop from the one the
  // row is after. Only the text of gamma is left to the caller, and it goes into its file
  // unchanged.
  return [gamma](const RunDir& d) {
    std::istringstream ped(file_text(d.path() / "ped.dat")), marks(file_text(d.path() / "MarkerCounts.dat"));
    // The pedigree starts with the two metafounders, which have no parents themselves. They take
    // IDs 1 and 2, below the shifted ID of any other animal, so that a parent keeps a smaller ID
    // than its offspring.
    std::string p = "1 0 0 1\n2 0 0 1\n", m, l;
    while (std::getline(ped, l)) {
      std::istringstream f(l);
      int a = 0, sire = 0, dam = 0, type = 0;
      if (!(f >> a >> sire >> dam >> type)) continue;  // the header line
      // A known parent is shifted like the animal, while an unknown sire becomes metafounder 1 and
      // an unknown dam metafounder 2. The line "5 0 3 2" turns into "7 1 5 2": animal 5 + 2, sire
      // unknown so 1, dam 3 + 2, and the type as it was.
      p += std::to_string(a + 2) + " " + std::to_string(sire > 0 ? sire + 2 : 1) + " " +
           std::to_string(dam > 0 ? dam + 2 : 2) + " " + std::to_string(type) + "\n";
    }
    while (std::getline(marks, l)) {
      const size_t b = l.find(' ');
      // Only the ID in front of the first blank changes; substr(b) keeps that blank and the counts
      // behind it exactly as they were. "7 0 2 1" becomes "9 0 2 1".
      m += std::to_string(std::stoi(l.substr(0, b)) + 2) + l.substr(b) + "\n";
    }
    d.write("ped.dat", p);
    d.write("MarkerCounts.dat", m);
    d.write("hinv.par", "PEDS ped.dat\nSPECIAL\n  HINV SNPS 40\n  HINV OUT GIN animal\n  HINV METAFOUNDERS 2\nEND\n");
    d.write("MFGamma.dat", gamma);
  };
}

// The parameter file of the single-step guide with a GENGROUPS line.
std::function<void(const RunDir&)> phantom_groups_line(const std::string& line) {
  // The guide's text "  0.30" followed by a newline serves as the anchor: it is put back and a
  // SPECIAL block holding the one line is added after it. The guide must keep that text as it is,
  // and its first occurrence must be where a SPECIAL block may follow.
  return text_of("tavrin.par", "  0.30\n", "  0.30\nSPECIAL\n  " + line + "\nEND\n");
}
// The stop for phantom groups of the guide's GIN effect "animal" named on
// that line: the groups of an effect itself come from its pedigree.
std::vector<std::string> phantom_groups_stop(const std::string& line) {
  // The line is echoed as the user wrote it, so the same string has to go into the file and into
  // the expectation. The other entries do not depend on it, which is why the rows for different
  // solvers and for both spellings of the line can share this list.
  return {" Phantom genetic groups named by random effect \"animal\" with option GIN: not available\n",
          " Current line : \"" + line + "\"\n",
          "  ... groups named by the animal effect itself are the animals without parents of its pedigree\n",
          "  ... (option NRM); else name the groups, then after PHANTOM the effect whose inverse holds them:\n",
          "  ... GENGROUPS groups 3 PHANTOM animal\n"};
}

// The guide's GIN effect "animal" carrying phantom groups ("GENGROUPS
// groups 3 PHANTOM animal") of an inverse of its 12 levels (the identity)
// whose codes file gives level i the type types[i - 1].
// A working tavrin outside any checkout: a script in d that runs the one
// built here (a guide copied to d finds no run_example.sh beside it).
const char* const outside_tavrin = "a/b/c/tavrin";
// Makes a small shell script that stands in for an installed program. "exec" replaces the shell,
// so the status seen by the caller is that of the program, and the quoted "$@" hands on arguments
// with blanks unchanged.
void write_outside_tavrin(const RunDir& d) {
  std::filesystem::create_directories(d.path() / "a/b/c");
  d.write(outside_tavrin, "#!/bin/sh\nexec \"" + std::string(TAVRIN_EXE) + "\" \"$@\"\n");
  // A file that has just been written carries no execute permission. Without this step the script
  // could not be started, and the rows would fail for that reason rather than for the place where
  // the script stands.
  std::filesystem::permissions(d.path() / outside_tavrin, std::filesystem::perms::owner_all);
}
// The path appears in the message just as TAVRIN gives it, relative to the copied directory.
// Changing outside_tavrin therefore means changing this text too.
const std::string no_checkout =
    "No checkout found for the tavrin \"a/b/c/tavrin\": a copied guide runs with the tavrin a checkout built"
    " (scripts/example.sh builds build-release/src/app/tavrin), whose examples/run_example.sh it takes\n";

// Creates the parameter line, the inverse and its codes together, so that the types are the only
// thing a row varies. Level i gets the diagonal element "i i 1.0" and the codes line "i i type",
// so the number of types given is also the order of the inverse; the guide's effect needs 12.
std::function<void(const RunDir&)> groups_in_inverse(const std::vector<int>& types) {
  return [types](const RunDir& d) {
    phantom_groups_line("GENGROUPS groups 3 PHANTOM animal")(d);
    std::string gin = "0.0\n", codes;
    for (size_t i = 1; i <= types.size(); ++i) {
      gin += std::to_string(i) + " " + std::to_string(i) + " 1.0\n";
      // The index i starts at 1 like the levels, hence types[i - 1]. With the types {9, 9, 9, 1,
      // ...} three levels are marked as the line asks, but they are 1 to 3 and the last three are
      // 10 to 12, so level 10 with type 1 is the first one out of place.
      codes += std::to_string(i) + " " + std::to_string(i) + " " + std::to_string(types[i - 1]) + "\n";
    }
    d.write("animal.gin", gin);
    d.write("animal.codes", codes);
  };
}

// Shared by the rows that only need some analysis to start reading its inputs.
const std::vector<std::string> blup = {"--blup", "tavrin.par"};
// A character-for-character copy of two matrix rows and their heading in the guide's parameter
// file. text_of searches for it, so blanks and line breaks count, and an edit of the guide must be
// repeated here.
const std::string sampling_animal = "VAR animal 2\n  2.0 0.5\n  1.0\n";

INSTANTIATE_TEST_SUITE_P(
    Inputs, Stops,
    ::testing::Values(
        StopCase{"DataLineShortOfAValue", "sampling", blup, line_of("data.dat", 100, "2 5.51 70"),
                 {" Data file \"data.dat\", lines 100 to 101: a record of trait 2 takes 4 values,\n",
                  " ... line 100 holds 3 and line 101 holds 4: 3 of them are left over\n",
                  " ... give every record its values in full: a record may go on over the next line,\n",
                  " ***** ERROR : reading data file *****\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"DecimalComma", "sampling", blup, line_of("data.dat", 100, "2 5,51 70 3"),
                 {" Data file \"data.dat\", line 100: a record of trait 2 takes 4 values, the line holds 5\n",
                  "(a decimal comma, as in \"131,76\", makes two)\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"MatrixWithMoreValuesThanItsTriangle", "sampling", blup,
                 text_of("tavrin.par", sampling_animal, "VAR animal 2\n  2.0 0.5\n  0.4 1.0\n"),
                 {" ***** ERROR reading parameter file \"tavrin.par\", lines 24 to 25:\n",
                  " VAR \"animal\" of order 2 holds more values than its upper triangle\n",
                  " ... a matrix of order 2 takes the 3 values of its upper triangle, row by row\n",
                  "     (2 on the first row, 1 on the last), or the 4 values of the full symmetric matrix\n",
                  " ... the 4 values given are not symmetric: element 1,2 is 0.5, element 2,1 is 0.4\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"MisspeltRunOption", "sampling", {"--blpu", "tavrin.par"}, [](const RunDir&) {},
                 {" Run option \"--blpu\" (command line, argument 1) is not recognised\n",
                  " ... the nearest known options: \"--blup\"", " ... \"tavrin --help\" lists them all\n"},
                 "Iterates", true},
        StopCase{"NumberOfThreadsApartFromItsOption", "sampling", {"--threads", "4", "tavrin.par"},
                 [](const RunDir&) {},
                 {" Run option \"--threads\" (command line): no number of threads after \"--threads\"\n",
                  " ... write the number right after the option, as in --threads4\n"},
                 "Iterates", true},
        StopCase{"MisspeltSpecialWord", "backsolve", blup, text_of("tavrin.par", "BSOLVE-SNP", "BSOLVE-SPN"),
                 {" ***** ERROR reading parameter file \"tavrin.par\", line 19: SPECIAL option \"BSOLVE-SPN\" not"
                  " recognised\n",
                  " ... the nearest known words: \"BSOLVE-SNP\"", " Current line : \"BSOLVE-SPN animal\"\n"},
                 "BackSoln_SNPeffects.dat", true},
        StopCase{"CopiedExampleWithoutATavrin", "invert", {"run.sh", "."}, [](const RunDir&) {},
                 {"No tavrin found: set TAVRIN to the one a checkout built (scripts/example.sh builds "
                  "build-release/src/app/tavrin) or put it on PATH\n"},
                 "matrix.dat.inv", true, {"/usr/bin/env", "-u", "TAVRIN", "PATH=/usr/bin:/bin", "bash"}},
        // TAVRIN names a working executable, but no checkout holds it
        StopCase{"CopiedExampleWithATavrinOutsideACheckout", "invert", {"run.sh", "."}, write_outside_tavrin,
                 {no_checkout}, "matrix.dat.inv", true,
                 {"/usr/bin/env", std::string("TAVRIN=") + outside_tavrin, "PATH=/usr/bin:/bin", "bash"}},
        StopCase{"ParentNumberedAboveItsOffspring", "sampling", blup, line_of("ped.dat", 20, "20 1 60"),
                 {" ***** ERROR(S) in pedigree file \"ped.dat\", line 20\n",
                  " Animal ID smaller than parent ID          20           1          60\n",
                  " ... animal IDs are whole numbers, every parent's ID smaller than its offspring's:\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"LoopInThePedigree", "sampling", blup, line_of("ped.dat", 20, "20 1 38"),
                 {" ***** ERROR(S) in pedigree file \"ped.dat\", line 20\n",
                  " ... a loop in the pedigree: 20 -> 38 -> 20 (each ID followed by one of its parents)\n"},
                 "RnSoln_animal.dat", true},
        // a value of a data record that is not a number: the file, the line, the value and what the column takes
        StopCase{"DataFileHeaderLineWithoutItsMark", "sampling", blup, line_of("data.dat", 1, "trait y animal herd"),
                 {" Data file \"data.dat\", line 1: \"trait\" is not a whole number\n",
                  " ... value 1 of a record is its trait number (a header line begins with \"#\")\n",
                  "      -- the problem is most likely at record =       1\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"DataRecordNA", "sampling", blup, line_of("data.dat", 100, "2 NA 70 3"),
                 {" Data file \"data.dat\", line 100: \"NA\" is not a number\n",
                  " ... value 2 of a record, column \"y2\", is the record of trait 2: a number, or its missing-value"
                  " code -9\n",
                  "      -- the problem is most likely at record =     100\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"DataRecordEmptyField", "sampling", blup, line_of("data.dat", 100, "2,,70,3"),
                 {" Data file \"data.dat\", line 100: an empty field (two commas in a row) where value 2 of a record"
                  " is expected\n",
                  " ... value 2 of a record, column \"y2\", is the record of trait 2: a number, or its missing-value"
                  " code -9\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"DataRecordCodeOfLetters", "sampling", blup, line_of("data.dat", 100, "2 5.51 70 H24"),
                 {" Data file \"data.dat\", line 100: \"H24\" is not a number\n",
                  " ... value 4 of a record, column \"herd\", takes a number\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"DataRecordNan", "sampling", blup, line_of("data.dat", 7, "1 nan 10 1"),
                 {" Data file \"data.dat\", line 7: \"nan\" is not a number\n",
                  " ... value 2 of a record, column \"y1\", is the record of trait 1: a number, or its missing-value"
                  " code -9\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"DataRecordInf", "sampling", blup, line_of("data.dat", 7, "1 inf 10 1"),
                 {" Data file \"data.dat\", line 7: \"inf\" is not a number\n"}, "RnSoln_animal.dat", true},
        // an element line of the invert-only run holds the row, the column and the value, and nothing more
        StopCase{"InvertElementLineWithMoreValues", "invert", {"--invert", "matrix.dat"},
                 line_of("matrix.dat", 2, "2 1 1.0 junk 77"),
                 {" ERROR - Reading from file: \"matrix.dat\"\n",
                  "         line 2 is not an element line (row, column, value): 2 values after the value, the first"
                  " \"junk\"\n"},
                 "matrix.dat.inv", true},
        StopCase{"InvertElementLineWithoutItsValue", "invert", {"--invert", "matrix.dat"},
                 line_of("matrix.dat", 4, "3 1"),
                 {"         line 4 is not an element line (row, column, value): it ends before the value\n"},
                 "matrix.dat.inv", true}),
    named_by([](const StopCase& c) { return c.label; }));

// Run options and covariance lines that would change the analysis without a
// word: a limit of iterates below 1 (no search, the starting values as
// estimates), letters after a key that select nothing (the default would
// run), options that exclude each other (one would be dropped), a rank
// where no rank applies (it would be ignored).
INSTANTIATE_TEST_SUITE_P(
    Options, Stops,
    ::testing::Values(
        StopCase{"NegativeLimitOfEmIterates", "sampling", {"--emalg-5", "tavrin.par"}, [](const RunDir&) {},
                 {" Run option \"--emalg-5\" (command line): -5 is no limit of iterates; give at least 1\n",
                  " ... as in --emalg500, or leave the number out for the default limit\n"},
                 "SumEstimates.out", true},
        StopCase{"NegativeLimitOfPxemIteratesInRunOptions", "sampling", {"tavrin.par"},
                 [](const RunDir& d) { d.write("RunOptions", "--batch\n--pxem-2\n"); },
                 {" Run option \"--pxem-2\" (\"RunOptions\", line 2): -2 is no limit of iterates; give at least 1\n",
                  " ... as in --pxem500, or leave the number out for the default limit\n"},
                 "SumEstimates.out", true},
        StopCase{"UnknownWordInRunOptions", "sampling", {"tavrin.par"},
                 [](const RunDir& d) { d.write("RunOptions", "--batch\n--nonsense\n"); },
                 {" Run option \"--nonsense\" (\"RunOptions\", line 2) is not recognised\n",
                  " ... \"tavrin --help\" lists them all\n"},
                 "SumEstimates.out", true},
        StopCase{"UnknownWordOnTheRunoptionsLine", "sampling", {"tavrin.par"},
                 text_of("tavrin.par", "# Animal model of two traits, records missing for either trait\n",
                         "RUNOPTIONS --batch --bogus\n"),
                 {" Run option \"--bogus\" (parameter file \"tavrin.par\", line 1) is not recognised\n"},
                 "SumEstimates.out", true},
        StopCase{"RunoptionsLineNotFirst", "sampling", {"tavrin.par"},
                 text_of("tavrin.par", "PEDS ped.dat\n", "PEDS ped.dat\nRUNOPTIONS --batch\n"),
                 {" ***** ERROR reading parameter file : Run options stand on the first line that is not a comment,",
                  " Current line : \"RUNOPTIONS --batch\"\n",
                  " ... line 4 of the parameter file \"tavrin.par\"\n"},
                 "SumEstimates.out", true},
        StopCase{"UnknownKeywordNamesItsLine", "sampling", {"tavrin.par"},
                 text_of("tavrin.par", "PEDS ped.dat\n", "PEDS ped.dat\nBOGUS line\n"),
                 {" ***** ERROR reading parameter file : Invalid descriptor !\n", " Current line : \"BOGUS line\"\n",
                  " ... line 4 of the parameter file \"tavrin.par\"\n"},
                 "SumEstimates.out", true},
        StopCase{"NegativeLimitOfAiremlIterates", "sampling", {"--aireml-9", "tavrin.par"}, [](const RunDir&) {},
                 {" Run option \"--aireml-9\" (command line): -9 is no limit of iterates; give at least 1\n"},
                 "SumEstimates.out", true},
        StopCase{"PreconditionerLetterThatSelectsNothing", "sampling", {"--s1stepz", "tavrin.par"},
                 [](const RunDir&) {},
                 {" Run option \"--s1stepz\" (command line): \"z\" after \"--s1step\" selects nothing\n",
                  " ... --s1step takes a letter a to e (its preconditioner) and then a number n (the convergence"
                  " criterion 10^-n), as in --s1stepc5\n",
                  " ... the nearest known forms: \"--s1step\" \"--s1stepa\" \"--s1stepb\"\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"SolverLetterThatSelectsNothing", "sampling", {"--solvitx", "tavrin.par"}, [](const RunDir&) {},
                 {" Run option \"--solvitx\" (command line): \"x\" after \"--solvit\" selects nothing\n",
                  " ... the nearest known forms: \"--solvit\" \"--solvita\"\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"BlupBesideEm", "sampling", {"--blup", "--emalg", "tavrin.par"}, [](const RunDir&) {},
                 {" Run options \"--blup\" (command line) and \"--emalg\" (command line) exclude each other\n",
                  " ... \"--blup\" solves the mixed model equations for the covariances of the parameter file and\n",
                  "     estimates none, while \"--emalg\" chooses how they are estimated\n",
                  " ... give one of them\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"EmBesideBlup", "sampling", {"--emalg", "--blup", "tavrin.par"}, [](const RunDir&) {},
                 {" Run options \"--blup\" (command line) and \"--emalg\" (command line) exclude each other\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"BlupBesideLogLikelihoodOnly", "sampling", {"--blup", "--like1", "tavrin.par"}, [](const RunDir&) {},
                 {" Run options \"--blup\" (command line) and \"--like1\" (command line) exclude each other\n",
                  "     estimates none, while \"--like1\" evaluates log L at them\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"BlupBesidePowell", "sampling", {"--blup", "--powell", "tavrin.par"}, [](const RunDir&) {},
                 {" Run options \"--blup\" (command line) and \"--powell\" (command line) exclude each other\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"IterativeSolutionBesideEmInRunOptions", "sampling", {"--solvit", "tavrin.par"},
                 [](const RunDir& d) { d.write("RunOptions", "--emalg\n"); },
                 {" Run options \"--solvit\" (command line) and \"--emalg\" (\"RunOptions\", line 1) exclude each"
                  " other\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"SingleStepBesidePxem", "singlestep", {"--s1step", "--pxem", "tavrin.par"}, [](const RunDir&) {},
                 {" Run options \"--s1step\" (command line) and \"--pxem\" (command line) exclude each other\n"},
                 "RnSoln_animal.dat", true},
        // phantom groups named by the GIN effect itself (no pedigree holds
        // them) by every route of the solve, and named twice
        StopCase{"PhantomGroupsOfTheGinEffectInBlup", "singlestep", blup, phantom_groups_line("GENGROUPS animal 3 PHANTOM"),
                 phantom_groups_stop("GENGROUPS animal 3 PHANTOM"), "RnSoln_animal.dat", true},
        StopCase{"PhantomGroupsOfTheGinEffectInSingleStep", "singlestep", {"--s1step", "tavrin.par"},
                 phantom_groups_line("GENGROUPS animal 3 PHANTOM"), phantom_groups_stop("GENGROUPS animal 3 PHANTOM"),
                 "RnSoln_animal.dat", true},
        StopCase{"PhantomGroupsOfTheGinEffectInIterativeSolution", "singlestep", {"--solvit", "tavrin.par"},
                 phantom_groups_line("GENGROUPS animal 3 PHANTOM"), phantom_groups_stop("GENGROUPS animal 3 PHANTOM"),
                 "RnSoln_animal.dat", true},
        StopCase{"PhantomGroupsOfTheGinEffectCarriedByItself", "singlestep", blup,
                 phantom_groups_line("GENGROUPS animal 3 PHANTOM animal"),
                 phantom_groups_stop("GENGROUPS animal 3 PHANTOM animal"), "RnSoln_animal.dat", true},
        // phantom groups in the inverse of the GIN effect: as many levels
        // of type 9 as the line gives, and they its last
        StopCase{"PhantomGroupsNotInTheInverse", "singlestep", blup, groups_in_inverse(std::vector<int>(12, 1)),
                 {" Phantom genetic groups of random effect \"animal\": the GENGROUPS line gives           3 groups\n",
                  "  ... file \"animal.codes\" marks           0 levels as groups (type 9)\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"PhantomGroupsNotTheLastLevels", "singlestep", blup,
                 groups_in_inverse({9, 9, 9, 1, 1, 1, 1, 1, 1, 1, 1, 1}),
                 {" Phantom genetic groups of random effect \"animal\": the groups must be its last           3 levels\n",
                  "  ... file \"animal.codes\" gives level          10 type           1\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"RankOutsideAReducedRankAnalysis", "sampling", blup,
                 text_of("tavrin.par", "VAR animal 2\n", "VAR animal 2 1\n"),
                 {" ***** ERROR reading parameter file \"tavrin.par\", line 23:\n",
                  " VAR \"animal\" of order 2 takes no rank: \"1\" stands after its order\n",
                  " ... a rank below the order is fitted in a reduced-rank analysis only (\"ANALYSIS MUV PC\","
                  " \"ANALYSIS RR PC\")\n",
                  "     remove the number (or give the order again, the full rank)\n",
                  " Current line : \"VAR animal 2 1\"\n"},
                 "RnSoln_animal.dat", true}),
    named_by([](const StopCase& c) { return c.label; }));

// The run with the full symmetric matrices gives the solutions of the run
// with their upper triangles, and says how it read them.
TEST(Inputs, FullSymmetricMatricesGiveTheSolutionsOfTheirTriangles) {
  // Two copies of the same guide, one left as it is and one rewritten, so that the form of the
  // matrices is the only difference between the runs.
  RunDir tri(examples, "sampling"), full(examples, "sampling");
  text_of("tavrin.par", "VAR residual 2\n  3.0 0.5\n  1.5\n" + sampling_animal,
          "VAR residual 2\n  3.0 0.5\n  0.5 1.5\nVAR animal 2\n  2.0 0.5 0.5 1.0\n")(full);
  const RunResult a = tri.run(TAVRIN_EXE, blup), b = full.run(TAVRIN_EXE, blup);
  // ASSERT rather than EXPECT: after a failed run there would be no solutions to compare, and the
  // later checks would only hide the output that explains it.
  ASSERT_EQ(a.status, 0) << a.out;
  ASSERT_EQ(b.status, 0) << b.out;
  expect_in_order(b.out, {" VAR \"residual\" of order 2: its 4 values read as the full symmetric matrix, row by row"
                          " (\"tavrin.par\", lines 21 to 22)\n",
                          " VAR \"animal\" of order 2: its 4 values read as the full symmetric matrix, row by row"
                          " (\"tavrin.par\", line 24)\n"});
  EXPECT_NE(b.log().find("VAR \"animal\" of order 2: its 4 values read as the full symmetric matrix"),
            std::string::npos);
  // Compares the files as text, so the two forms must lead to the same printed digits, not merely
  // to close values.
  EXPECT_EQ(a.file("RnSoln_animal.dat"), b.file("RnSoln_animal.dat"));
}

// The animals of the data that the pedigree file does not hold are noted
// and taken as base animals: the run goes on.
TEST(Inputs, AnimalsOfTheDataNotInThePedigreeAreNoted) {
  RunDir d(examples, "sampling");
  // Both records go to the same unknown animal, one for each trait. The note must then speak of 1
  // animal ID, which shows that it counts different IDs and not records.
  line_of("data.dat", 1, "1 14.39 9001 4")(d);
  line_of("data.dat", 2, "2 5.91 9001 4")(d);
  const RunResult r = d.run(TAVRIN_EXE, blup);
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string note =
      " Note: 1 animal ID of the data is not in the pedigree file \"ped.dat\": each is taken as a base animal\n"
      " ... it is 9001\n";
  EXPECT_NE(r.out.find(note), std::string::npos) << r.out;
  EXPECT_NE(r.log().find(" ... it is 9001"), std::string::npos);
  // The blanks on both sides make sure that 9001 is found as a number of its own and not as part
  // of a longer one. Its presence shows that the animal received a solution.
  EXPECT_NE(r.file("RnSoln_animal.dat").find(" 9001 "), std::string::npos);
}

// When most animal IDs of the data are not in the pedigree file (IDs coded
// otherwise than there) the run goes on with a WARNING that names their
// share, from the reduced pedigree and from the user's file alike; half of
// them or fewer give the note.
TEST(Inputs, MostAnimalsOfTheDataNotInThePedigreeGiveAWarning) {
  // Rows with 0 move all the animals and expect the warning, once with the reduced pedigree and
  // once with "--norped". Rows with 40 and 85 move fewer; which text they expect is worked out
  // from the data below and not written down here.
  struct Case {
    int from;  // animal IDs from this one on are moved out of the pedigree's range
    std::vector<std::string> args;
  } cases[] = {{0, blup}, {0, {"--blup", "--norped", "tavrin.par"}}, {40, blup}, {85, blup}};
  for (const Case& c : cases) {
    RunDir d(examples, "sampling");
    std::istringstream in(file_text(d.path() / "data.dat"));
    std::string out;
    // Sets, because an animal may have several records and the message counts IDs. "all" takes the
    // ID before it is shifted, so its size is the number of different animals in the guide's data.
    std::set<int> all, moved;
    for (std::string line; std::getline(in, line);) {
      std::istringstream w(line);
      // The record value is kept as text, so that it is written back with the digits it had and
      // only the ID changes.
      std::string trait, y;
      int id = 0, herd = 0;
      w >> trait >> y >> id >> herd;
      all.insert(id);
      // The assignment inside the call does two things: the shifted ID goes into the set, and id
      // itself changes for the line written next. Animal 12 becomes 10012, while an animal below
      // c.from keeps its number.
      if (id >= c.from) moved.insert(id += 10000);
      out += trait + " " + y + " " + std::to_string(id) + " " + std::to_string(herd) + "\n";
    }
    d.write("data.dat", out);
    // args[1] tells the two rows that start from 0 apart: it is "tavrin.par" for the plain run and
    // "--norped" for the other.
    SCOPED_TRACE(std::to_string(moved.size()) + " of " + std::to_string(all.size()) + " " + c.args[1]);
    const RunResult r = d.run(TAVRIN_EXE, c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    char share[16];
    // Computes the share as the message prints it, with one decimal: 3 of 4 gives "75.0" and all
    // of them "100.0". The factor 100.0 and the casts keep the division out of integer arithmetic,
    // which would give 0 for any share below one.
    std::snprintf(share, sizeof share, "%.1f", 100.0 * static_cast<double>(moved.size()) / static_cast<double>(all.size()));
    const std::string warning = " WARNING: " + std::to_string(moved.size()) + " of the " + std::to_string(all.size()) +
                                " animal IDs of the data (" + share + " %) are not in the pedigree file \"ped.dat\"\n";
    // Strictly more than half, tested in whole numbers to avoid rounding. 50 of 100 gives 100 >
    // 100, which is false, so exactly half still belongs to the note.
    const bool most = 2 * moved.size() > all.size();
    // Comparing the result of the search with "most" checks both directions: the warning must be
    // there when most IDs are unknown and must be missing otherwise.
    EXPECT_EQ(r.out.find(warning) != std::string::npos, most) << r.out;
    // Leaves out the leading blank and the final newline of the warning, since the log arranges
    // its lines in its own way.
    EXPECT_EQ(r.log().find(warning.substr(1, warning.size() - 2)) != std::string::npos, most);
    // The counterpart of the warning: exactly one of the two texts is expected in a run. The
    // wording is the plural one, so a row added to the table has to move at least two animals.
    EXPECT_EQ(r.out.find(" Note: " + std::to_string(moved.size()) + " animal IDs of the data are not in the pedigree") !=
                  std::string::npos,
              !most)
        << r.out;
    if (most) {
      EXPECT_NE(r.out.find(" ... each is taken as a base animal, without relationships: do the data and the pedigree"
                           " file give\n     the animals the same IDs?\n"),
                std::string::npos);
    }
  }
}

// A copy of a guide's directory runs with the tavrin that TAVRIN names.
TEST(Inputs, CopiedExampleRunsWithTheTavrinOfTAVRIN) {
  // env sets the variable for this one command, so the environment of the test process stays as it
  // is and the next test is not affected.
  RunDir d(examples, "invert");
  const RunResult r = d.run("/usr/bin/env", {"TAVRIN=" + std::string(TAVRIN_EXE), "bash", "run.sh", "."});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.has("matrix.dat.inv"));
  EXPECT_NE(r.out.find("Written: matrix.dat.inv"), std::string::npos) << r.out;
  // the tavrin outside a checkout that the copied guides refuse works: only its place is refused
  write_outside_tavrin(d);
  const RunResult h = d.run((d.path() / outside_tavrin).string(), {"--help"});
  EXPECT_EQ(h.status, 0) << h.out << h.err;
  EXPECT_NE(h.out.find(" Usage: tavrin [run options] [parameter file]\n"), std::string::npos) << h.out;
}

// The guides of examples/, each directory with a run.sh.
std::vector<std::string> guides() {
  // Reads the list from the directory instead of naming the guides, so a guide added with a
  // "run.sh" is tested without a change here. Directories without the script are passed over. A
  // missing examples directory makes the iterator throw.
  std::vector<std::string> v;
  for (const auto& e : std::filesystem::directory_iterator(examples))
    if (std::filesystem::exists(e.path() / "run.sh")) v.push_back(e.path().filename().string());
  // directory_iterator promises no order; sorting keeps the tests in the same order from one
  // machine to the next.
  std::sort(v.begin(), v.end());
  return v;
}

// The files with an extension that the "Written:" line of a guide's run.sh names.
std::vector<std::string> written_by(const std::string& guide) {
  // Takes the expected files from the guide's own script, so that what the script tells its reader
  // and what the test checks cannot drift apart. The original under examples is read, not the copy
  // in which the script runs.
  const std::string sh = file_text(std::filesystem::path(examples) / guide / "run.sh");
  const size_t at = sh.find("echo \"Written:");
  std::vector<std::string> v;
  // An empty list means that the script has no such line. The caller asserts that the list is not
  // empty, so this shows up as a failure and not as a test without checks.
  if (at == std::string::npos) return v;
  // The text runs from the echo to the end of the script. The echo must stay the last command,
  // because a file name in anything after it would be counted as written too.
  const std::string text = sh.substr(at);  // the guide's last command, over its continuation lines
  // A name starts with a letter, has at least two characters before the first dot and one or more
  // extensions of at least two letters. "matrix.dat.inv" matches as a whole, "matrix" with ".dat"
  // and ".inv". A word without an extension, such as "Iterates", is passed over, and a full stop
  // at the end of a sentence is not taken along, since no letters follow it.
  static const std::regex file(R"([A-Za-z][A-Za-z0-9_+-]+(\.[A-Za-z]{2,})+)");
  for (std::sregex_iterator m(text.begin(), text.end(), file), e; m != e; ++m) v.push_back(m->str());
  return v;
}

// The parameter is the name of a directory under examples, and it serves as guide, as key for its
// expected files and as test name.
class CopiedGuide : public ::testing::TestWithParam<std::string> {};

// A copy of a guide's directory made elsewhere runs with the tavrin that
// TAVRIN names, or that PATH holds, and writes every file its "Written:"
// line names; without either, or with a tavrin outside a checkout (whose
// helper it cannot take), it stops with status 1 saying which and writes
// none.
TEST_P(CopiedGuide, RunsWithTheTavrinOfTAVRINOrPATHOrStops) {
  const std::string& g = GetParam();
  const std::vector<std::string> files = written_by(g);
  // Stops here when no names were found; the loop over the files at the end would otherwise have
  // nothing to compare and the test would pass without having looked at any output.
  ASSERT_FALSE(files.empty()) << g;
  // The directory that holds the built program, put in front of PATH in the second environment so
  // that the script can find the program by name.
  const std::string bin = std::filesystem::path(TAVRIN_EXE).parent_path().string();
  // The strings in "env" are arguments of /usr/bin/env: "-u TAVRIN" removes a value inherited from
  // whoever started the tests, and "NAME=value" sets one. Each entry states PATH in full, because
  // an inherited one could hold a tavrin and turn the "neither" case into a successful run.
  struct Env {
    const char* label;
    std::vector<std::string> env;
    int status;
    std::string message;  // of the stop
  } envs[] = {{"TAVRIN", {"TAVRIN=" + std::string(TAVRIN_EXE), "PATH=/usr/bin:/bin"}, 0, ""},
              {"PATH", {"-u", "TAVRIN", "PATH=" + bin + ":/usr/bin:/bin"}, 0, ""},
              {"neither", {"-u", "TAVRIN", "PATH=/usr/bin:/bin"}, 1, "No tavrin found: set TAVRIN"},
              {"TAVRIN outside a checkout", {std::string("TAVRIN=") + outside_tavrin, "PATH=/usr/bin:/bin"}, 1,
               no_checkout}};
  for (const Env& e : envs) {
    SCOPED_TRACE(e.label);
    // A new copy for each environment. The first two runs write the result files, and in a shared
    // directory those would still be there when the last two are checked for having written none.
    RunDir d(examples, g);
    // Written in all four environments, though only the last one points to it. In the others it
    // shows that a program lying somewhere below the guide is not picked up unless TAVRIN or PATH
    // names it.
    write_outside_tavrin(d);
    std::vector<std::string> args = e.env;
    args.insert(args.end(), {"bash", "run.sh", "."});
    const RunResult r = d.run("/usr/bin/env", args);
    // The failure text also shows "run.out", a file in the run directory, since what the script
    // prints may not be enough to tell why it ended.
    EXPECT_EQ(r.status, e.status) << r.out << r.err << r.file("run.out");
    if (e.status != 0) {
      EXPECT_NE(r.err.find(e.message), std::string::npos) << r.err;
    }
    // Holds for the stops as well: the script must end with its own message and not because the
    // shell failed to find a command.
    EXPECT_EQ(r.err.find("command not found"), std::string::npos) << r.err;
    // One comparison for both outcomes: after status 0 each listed file must exist, after a stop
    // none of them may.
    for (const std::string& f : files) EXPECT_EQ(r.has(f), e.status == 0) << f;
  }
}

// gtest calls guides() when it registers the tests, before the first one runs. The directory name
// is used as the test name, so a guide's directory may contain only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Examples, CopiedGuide, ::testing::ValuesIn(guides()),
                         [](const auto& i) { return i.param; });

INSTANTIATE_TEST_SUITE_P(
    Table, Stops,
    ::testing::Values(
        StopCase{"WoodburyWithAlpha", "hinverse", {"--hinv", "hinv.par"},
                 hinv_lines("  HINV WOODBURY\n  HINV ALPHA 0.05\n"),
                 {" HINV: the Woodbury form of the G-inverse with lambda 1 and epsilon above 0 takes no alpha\n",
                  " ... alpha =", "5.0000000000000003E-002  epsilon =", "1.0000000000000000E-002\n",
                  " ... set \"HINV ALPHA 0\", or blend G with A22 (\"HINV LAMBDA\" below 1 with \"HINV EPSILON 0\")\n"},
                 "animal.gin", true},
        StopCase{"AlphaAfterTheBlend", "hinverse", {"--hinv", "hinv.par"},
                 [](const RunDir& d) {
                   // Two files take part in this fault: the parameter file asks for alpha and a
                   // blend, and "HinvOverride" moves alpha behind the blend. Neither would bring
                   // about this stop alone, so the function writes both.
                   hinv_lines("  HINV ALPHA 0.05\n  HINV LAMBDA 0.9\n")(d);
                   d.write("HinvOverride", "POSTLAMBDA\n");
                 },
                 {" HINV: alpha added after the blend of G with A22 (\"POSTLAMBDA\" in \"HinvOverride\") is not available\n",
                  " ... remove the \"POSTLAMBDA\" line of \"HinvOverride\" (alpha is then added before the blend),\n"},
                 "animal.gin", true},
        StopCase{"DiagonalOfHWithTheYangForm", "hinverse", {"--hinv", "hinv.par"},
                 hinv_lines("  HINV HOW YANG\n  HINV DIAG ONLY\n"),
                 {"Calculation of HDIAG not yet available for Yang form of GRM\n", " *** TAVRIN is work in progress !"},
                 "animal.gin", true},
        StopCase{"CountsAsOneStringOfDigits", "hinverse", {"--hinv", "hinv.par"},
                 marker_line(5, "5 2200221111001201000120202020210222001111"),
                 {" Error reading marker counts from \"MarkerCounts.dat\"\n",
                  " -> record no.           3: animal           5 has its counts as one word of          40 digits"
                  " \"220022111100...\"\n",
                  " ... write the animal ID and then its          40 counts (0, 1 or 2) separated by blanks\n"},
                 "animal.gin", false},
        StopCase{"MarkerLineOfAnAnimalNotInThePedigree", "hinverse", {"--hinv", "hinv.par"},
                 marker_line(7, "77 0 2 0 1 0 2 0 0 1 2 1 0 2 1 1 0 0 0 1 0 0 0 2 2 2 0 2 2 0 1 2 0 0 1 2 2 1 1 2 1"),
                 {" Marker file \"MarkerCounts.dat\": animal          77 of record no.           4 is not in the pedigree\n",
                  " ... every animal with marker counts needs a line in the pedigree file \"ped.dat\"\n",
                  "     with type 2 (genotyped) or 3 (genotyped, in the core of an APY inverse)\n"},
                 "animal.gin", false},
        // one count short: the record runs on into the next animal's line
        StopCase{"MarkerLineOneCountShort", "hinverse", {"--hinv", "hinv.par"},
                 marker_line(5, "5 2 2 0 0 2 2 1 1 1 1 0 0 1 2 0 1 0 0 0 1 2 0 2 0 2 0 2 1 0 2 2 2 0 0 1 1 1 1 2"),
                 {" Error reading marker counts from \"MarkerCounts.dat\"\n",
                  " -> record no.           3: line 3 holds 39 of the 40 counts of animal 5; read on, line 4 holds"
                  " more than the rest of them (\"0\" follows)\n"},
                 "animal.gin", false},
        StopCase{"MarkerLineGivenTwice", "hinverse", {"--hinv", "hinv.par"},
                 marker_line(5, "5 2 2 0 0 2 2 1 1 1 1 0 0 1 2 0 1 0 0 0 1 2 0 2 0 2 0 2 1 0 2 2 2 0 0 1 1 1 1 2 1\n"
                                "5 2 2 0 0 2 2 1 1 1 1 0 0 1 2 0 1 0 0 0 1 2 0 2 0 2 0 2 1 0 2 2 2 0 0 1 1 1 1 2 1"),
                 {" Marker file \"MarkerCounts.dat\": animal ID           5 is given twice\n",
                  " ... on line 3 (record no. 3) and on line 4 (record no. 4)\n"},
                 "animal.gin", false},
        StopCase{"PartMatrixNameNotInTheModel", "pool", {"--itsum", "tavrin.par"},
                 [](const RunDir& d) {
                   std::string t = file_text(d.path() / "EstimSubSet01+03.dat");
                   // The changed name has the same width as the old one, 8 characters with its
                   // blanks, so the rest of the line stays in its columns and the name is the only
                   // fault.
                   t.replace(t.find("animal  "), 8, "anima1  ");
                   d.write("EstimSubSet01+03.dat", t);
                 },
                 {" ITSUMCOV: part file \"EstimSubSet01+03.dat\"\n",
                  " ... matrix no.           2: name \"anima1\" is not a matrix of the model\n",
                  " ... the matrices of the parameter file are \"residual\" \"animal\"\n"},
                 "PDMatrix.dat", false},
        StopCase{"PartTraitOutOfRange", "pool", {"--pool", "tavrin.par"},
                 line_of("EstimSubSet01+03.dat", 2, "   1   9"),
                 {" Error: *trait no.* out of range in file \"EstimSubSet01+03.dat\"\n",
                  "  ... value found =           9  allowed are 1 to           3\n",
                  "  ... part no.           2\n"},
                 "PoolEstimates.out", false},
        // a part's matrix is a covariance matrix, read whole, and every part is listed once
        StopCase{"PartResidualNotSymmetric", "pool", {"--itsum", "tavrin.par"},
                 line_of("EstimSubSet01+03.dat", 4, "      3.00000000      0.00000000"),
                 {" Error: Covariance matrix for \"residual\" is not symmetric\n",
                  " File: \"EstimSubSet01+03.dat\"           2\n", " ... element 1,2 is 0, element 2,1 is 0.4\n"},
                 "PDMatrix.dat", false},
        StopCase{"PartResidualNotSymmetricPooled", "pool", {"--pool", "tavrin.par"},
                 line_of("EstimSubSet01+03.dat", 4, "      3.00000000      0.00000000"),
                 {" Error: Covariance matrix for \"residual\" is not symmetric\n",
                  " File: \"EstimSubSet01+03.dat\"           2\n", " ... element 1,2 is 0, element 2,1 is 0.4\n"},
                 "PoolEstimates.out", false},
        StopCase{"PartMatrixNotPositiveSemiDefinite", "pool", {"--pool", "tavrin.par"},
                 [](const RunDir& d) {
                   // The two edits belong together: with 3 in both off-diagonal places the matrix
                   // stays symmetric and only its definiteness is at fault. The correlation is 3 /
                   // sqrt(3 * 2) = 1.2247, so the smallest eigenvalue of the correlation matrix is
                   // 1 - 1.2247 = -0.2247, the number that the message starts with.
                   line_of("EstimSubSet01+02.dat", 4, "      3.00000000      3.00000000")(d);
                   line_of("EstimSubSet01+02.dat", 5, "      3.00000000      2.00000000")(d);
                 },
                 {" Error: Covariance matrix for \"residual\" is not positive semi-definite\n",
                  " File: \"EstimSubSet01+02.dat\"           1\n",
                  " ... the smallest eigenvalue of its correlation matrix is -0.2247448713915", ", below 0\n"},
                 "PoolEstimates.out", false},
        // the floor of the pooled matrices' eigenvalues holds on the scale
        // of their variances, where 1 leaves no matrix with a correlation
        StopCase{"PoolEigenvalueLimitOfOne", "pool", {"--pool", "tavrin.par"},
                 [](const RunDir& d) { d.write("tavrin.par", file_text(d.path() / "tavrin.par") + "POOL\n  SMALL 1\nEND\n"); },
                 {" Error: limit for smallest eigenvalue of 1: it must be below 1\n",
                  "  ... it holds for each pooled matrix on the scale of its variances (its correlations),\n",
                  "  ... where every matrix with a correlation has an eigenvalue below 1\n", " SMALL 1\n"},
                 "PoolEstimates.out", false},
        StopCase{"PartMatrixRowDeleted", "pool", {"--pool", "tavrin.par"},
                 text_of("EstimSubSet01+02.dat", "      1.00000000      0.30000000\n", ""),
                 {" Error: Reading covariance matrix for \"animal\"\n", " File: \"EstimSubSet01+02.dat\"           1\n",
                  " ... line 8: 1 value after the last of row 2 of 2, \"nrec\"\n",
                  " ... each row of a matrix of order 2 holds 2 values (a row missing?)\n"},
                 "PoolEstimates.out", false},
        StopCase{"PartListedTwice", "pool", {"--pool", "tavrin.par"},
                 [](const RunDir& d) { d.write("SubSetsList", "EstimSubSet01+02.dat 1.0\nEstimSubSet01+03.dat\n"
                                                              "EstimSubSet02+03.dat\nEstimSubSet01+03.dat\n"); },
                 {" POOL/ITSUM: part file \"EstimSubSet01+03.dat\" is listed twice in \"SubSetsList\", on lines"
                  "           2 and           4\n",
                  " ... list each part analysis once: its estimates would count twice\n"},
                 "PoolEstimates.out", false},
        StopCase{"PartFileMissing", "pool", {"--pool", "tavrin.par"},
                 [](const RunDir& d) { std::filesystem::remove(d.path() / "EstimSubSet02+03.dat"); },
                 {" POOL/ITSUM: part file \"EstimSubSet02+03.dat\" listed in \"SubSetsList\", line           3, does"
                  " not exist\n"},
                 "PoolEstimates.out", false},
        // genomic inputs read whole
        StopCase{"MetafounderGammaOfMoreMetafounders", "hinverse", {"--hinv", "hinv.par"},
                 with_metafounders("0.6 0.2 0.1\n0.8 0.3\n0.7\n"),
                 {" Read error: metafounder matrix GAMMA - file \"MFGamma.dat\"\n",
                  " ... line 2: \"0.8\" after the 3 values of the upper triangle (a file of more metafounders?)\n",
                  " ... the file holds the upper triangle of Gamma for the 2 metafounders, row by row: 3 values\n"},
                 "animal.gin", false},
        StopCase{"GInverseElementGivenTwice", "backsolve", blup,
                 grminv_line(21, "            2           2   17.0                3           3"),
                 {" Backsolving for SNP effects: file \"GRMInv.dat\", line          21\n",
                  " ... element 2,2 is given twice: on line 3 (17.49987723122496) and on this line (17); each element"
                  " once\n"},
                 "BackSoln_SNPeffects.dat", false},
        StopCase{"GInverseElementOfTheOtherTriangleDiffers", "backsolve", blup,
                 grminv_line(21, "            1           2   16.0                1           3"),
                 {" Backsolving for SNP effects: file \"GRMInv.dat\", line          21\n",
                  " ... element 2,1 is 16.274426866807435 (line 2), element 1,2 is 16 (line 21): an element given in"
                  " both triangles holds the same value in both\n"},
                 "BackSoln_SNPeffects.dat", false},
        StopCase{"DataValueOfATraitWithoutMissingValueCode", "backsolve", blup, line_of("data.dat", 5, "NA 6 1"),
                 {" Data file \"data.dat\", line 5: \"NA\" is not a number\n",
                  " ... value 1 of a record, column \"weight\", is the record of trait 1: a number (the trait has no"
                  " missing-value code)\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"GInverseElementWithMoreValues", "backsolve", blup,
                 grminv_line(3, "            2           2   17.499877231224961                3           3 7"),
                 {" Backsolving for SNP effects: file \"GRMInv.dat\", line           3\n",
                  " ... values after \"row column value\" other than the two animal IDs, in \"2           2   "
                  "17.499877231224961                3           3 7\"\n"},
                 "BackSoln_SNPeffects.dat", false},
        StopCase{"SnpCountThatIsNoAlleleCount", "snap", {"--snap", "tavrin.par"},
                 line_of("SNPCounts.dat", 1, "12132211222"),
                 {" Error reading SNP allel counts for            1 SNPeffect1\n",
                  " ... line 1 of \"SNPCounts.dat\": column 4 holds \"3\" where an allele count 0, 1 or 2 is"
                  " expected\n"},
                 "SNPSolutions.dat", false},
        StopCase{"SnpCountFileWithoutASnp", "snap", {"--snap", "tavrin.par"},
                 [](const RunDir& d) { d.write("SNPCounts.dat", ""); },
                 {" SNP-by-SNP analysis: the count file \"SNPCounts.dat\" holds no SNP\n",
                  " ... each SNP takes a line of counts, one for each of the"},
                 "SNPSolutions.dat", false},
        StopCase{"TraitWithoutAPartEstimate", "pool", {"--itsum", "tavrin.par"},
                 [](const RunDir& d) { d.write("SubSetsList", "EstimSubSet01+02.dat 1.0\n"); },
                 {" ITSUMCOV: matrix           0 \"residual\" is fitted for           3 traits, the parts give"
                  " variances for           2\n",
                  " ... no part analysis gives a variance of trait(s) 3 \"y3\"\n",
                  " ... list part analyses of these traits in \"SubSetsList\""},
                 "PDMatrix.dat", false}),
    named_by([](const StopCase& c) { return c.label; }));

// ---- inputs that are not regular files (a run that read one would wait
// for ever, or never reach its end), files kept for later runs that do
// not hold what their layout allows, an order beyond a matrix file's
// elements

// A file of d turned into a named pipe, or into a link to target.
std::function<void(const RunDir&)> named_pipe(const std::string& name) {
  return [=](const RunDir& d) {
    // mkfifo fails when the name exists, so the file has to go first. Removing a name that does
    // not exist is no error, which allows the same function to be used for a file that the guide
    // may not have.
    std::filesystem::remove(d.path() / name);
    // The assertion makes sure that there really is a pipe; if it could not be made, the run would
    // meet a missing file and stop for another reason.
    ASSERT_EQ(mkfifo((d.path() / name).c_str(), 0600), 0);
  };
}
std::function<void(const RunDir&)> link_to(const std::string& name, const std::string& target) {
  return [=](const RunDir& d) {
    std::filesystem::remove(d.path() / name);
    // The target comes first and the name of the link second. The stop quotes the target, so the
    // string passed in here appears again in the expected message.
    std::filesystem::create_symlink(target, d.path() / name);
  };
}

// The bytes of a file of d changed by f.
void edit_bytes(const RunDir& d, const std::string& name, const std::function<void(std::string&)>& f) {
  // Reads the file as a whole, lets f change the string in place and writes it back. The string
  // may hold zero bytes, and f may make it shorter or longer, so whole records can be cut out as
  // well.
  std::string b = file_text(d.path() / name);
  f(b);
  d.write(name, b);
}

// The offset of the contents of record k (from 1) of a record file.
size_t record_at(const std::string& b, int k) {
  // A record is stored as a 4-byte length, its contents and the same length again, so a step to
  // the next one is the length plus 8, and the contents begin 4 bytes into the record. With a
  // first record of 20 bytes, record 1 starts at 4 and record 2 at 28 + 4 = 32. The record k must
  // exist, since the walk does not look for the end of the file.
  size_t at = 0;
  for (int r = 1; r < k; ++r) {
    int32_t len = 0;
    // Copies the bytes instead of casting the pointer, because a length may stand at an address
    // that is not aligned for an int32_t.
    std::memcpy(&len, b.data() + at, 4);
    at += static_cast<size_t>(len) + 8;
  }
  return at + 4;
}
// Overwrites 8 bytes in the byte order of the machine and leaves the size of the string alone, so
// the lengths around a record still fit. The caller must leave 8 bytes after the offset.
void put_double(std::string& b, size_t at, double v) { std::memcpy(b.data() + at, &v, 8); }

// The H-inverse run of the guide with its parameter file hinv changed by
// from -> to (nothing when from is empty), then the change f of its files.
std::function<void(const RunDir&)> after_hinv(const std::string& hinv, const std::string& from, const std::string& to,
                                             const std::function<void(const RunDir&)>& f) {
  // Prepares a run that reads what an earlier one has written: edit the parameter file, make the
  // H-inverse, damage its output. The run under test follows in the body of Stops.
  return [=](const RunDir& d) {
    // Comes before the run because it decides what is written, for example "HINV OUT BIN" in place
    // of "HINV OUT GIN" to get a binary file.
    if (!from.empty()) text_of(hinv, from, to)(d);
    const RunResult h = d.run(TAVRIN_EXE, {"--hinv", hinv});
    // A failed assertion leaves this function, so f does not try to change files that were not
    // written, and the output of the preparing run is shown.
    ASSERT_EQ(h.status, 0) << h.out;
    f(d);
  };
}

// "FullGRMInv.BIN" of the identity of order 12 (record 1: log determinant,
// order, epsilon), its rows (the bytes of each record) changed by rows.
void write_full_g_inverse(const RunDir& d, const std::function<void(std::vector<std::string>&)>& change) {
  // Puts the length in front of the contents and behind them, the layout that record_at steps
  // through. The length is taken from the bytes given, so a row that was changed in size still
  // forms a well-formed record.
  const auto record = [](const std::string& bytes) {
    const int32_t len = static_cast<int32_t>(bytes.size());
    return std::string(reinterpret_cast<const char*>(&len), 4) + bytes + std::string(reinterpret_cast<const char*>(&len), 4);
  };
  const auto num = [](double v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
  std::vector<std::string> rows;
  for (int i = 1; i <= 12; ++i) {
    std::string r;
    // Row i runs from its diagonal to column 12, so it has 13 - i values: 96 bytes for row 1 and 8
    // for row 12. Column k of row i is found at byte 8 * (k - i) of its record.
    for (int k = i; k <= 12; ++k) r += num(k == i ? 1.0 : 0.0);
    rows.push_back(r);
  }
  // The change is made on the bare rows, before they get their lengths. A repeated or shortened
  // row is therefore noticed by its content or size and not by broken record marks.
  change(rows);
  const int32_t n = 12;
  // The first record has 8 + 4 + 8 = 20 bytes. Its first number is 0 because the identity has
  // determinant 1, and n is stored in 4 bytes, not as a double.
  std::string f = record(num(0.0) + std::string(reinterpret_cast<const char*>(&n), 4) + num(0.01));
  for (const std::string& r : rows) f += record(r);
  d.write("FullGRMInv.BIN", f);
}

// The H-inverse run of the single-step guide, then that file written after
// its files (so newer than they are), its rows changed by change.
std::function<void(const RunDir&)> full_g_inverse(const std::function<void(std::vector<std::string>&)>& change) {
  // The empty "from" leaves the guide's parameter file as it is, so the file written here is the
  // only thing added to the normal output of that run.
  return after_hinv("hinv.par", "", "", [=](const RunDir& d) { write_full_g_inverse(d, change); });
}

const std::vector<std::string> s1step = {"--s1step", "tavrin.par"};
const std::vector<std::string> s2step = {"--s2step", "s2step.par"};
// Shared by the rows whose damage leaves the records readable, so that only the checksum gives it
// away.
const std::string damaged = "       the file is damaged: its contents do not give the checksum it was written with\n";
// the add-on file in full rather than in APY parts
const std::string apy_lines = "  HINV APY3 PEDFI\n  HINV A22 INDIREC\n";

// The changed rows can be checked by hand. The NaN goes to rows[2], which is row 3, at byte 16,
// the third value from the diagonal: column 5. The infinity goes to rows[11] at byte 0: row 12,
// column 12. Inserting rows[3] a second time puts the 9 values of row 4 in place 5, 72 bytes where
// 8 values are due. An index of 2147483647 stands against 9 element lines, which name at most 2
// rows each, so 18.
INSTANTIATE_TEST_SUITE_P(
    KeptFilesAndStreams, Stops,
    ::testing::Values(
        StopCase{"ParameterFileANamedPipe", "sampling", blup, named_pipe("tavrin.par"),
                 {" Parameter file \"tavrin.par\" is a named pipe, not a regular file\n",
                  " ... an input is read from a regular file: copy its contents into one\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"ParameterFileALinkToADevice", "sampling", blup, link_to("tavrin.par", "/dev/urandom"),
                 {" Parameter file \"tavrin.par\" (a link to \"/dev/urandom\") is a character device, not a regular file\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"RunOptionsANamedPipe", "sampling", blup, named_pipe("RunOptions"),
                 {" Run options file \"RunOptions\" is a named pipe, not a regular file\n"}, "RnSoln_animal.dat", true},
        StopCase{"CodesFileOfTheFullGInverseALinkToADevice", "singlestep", blup,
                 after_hinv("hinv.par", "", "",
                            [](const RunDir& d) {
                              // An unchanged identity, so that nothing is wrong with the matrix
                              // and the stop must come from the codes file. That file is replaced
                              // only now because the preparing run needs to write it as a regular
                              // file first.
                              write_full_g_inverse(d, [](std::vector<std::string>&) {});
                              link_to("animal.codes", "/dev/urandom")(d);
                            }),
                 {" Codes file \"animal.codes\" (a link to \"/dev/urandom\") is a character device, not a regular file\n"},
                 "RnSoln_animal.dat", true},
        // the other inputs named by the parameter file, the file names of
        // the effects and the command line, before any is read
        StopCase{"DataFileANamedPipe", "sampling", blup, named_pipe("data.dat"),
                 {" Data file \"data.dat\" is a named pipe, not a regular file\n",
                  " ... an input is read from a regular file: copy its contents into one\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"PedigreeFileANamedPipe", "sampling", blup, named_pipe("ped.dat"),
                 {" Pedigree file \"ped.dat\" is a named pipe, not a regular file\n"}, "RnSoln_animal.dat", true},
        StopCase{"PedigreeFileALinkToADevice", "sampling", blup, link_to("ped.dat", "/dev/urandom"),
                 {" Pedigree file \"ped.dat\" (a link to \"/dev/urandom\") is a character device, not a regular file\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"StartingValuesFileANamedPipe", "sampling", blup,
                 [](const RunDir& d) {
                   // The guide names no such file, so the line that does is added first; otherwise
                   // the pipe would lie in the directory without being read.
                   d.write("tavrin.par", file_text(d.path() / "tavrin.par") + "STARTVALUES start.dat\n");
                   named_pipe("start.dat")(d);
                 },
                 {" Starting values file \"start.dat\" is a named pipe, not a regular file\n"}, "RnSoln_animal.dat",
                 true},
        StopCase{"MarkerCountsFileALinkToADevice", "hinverse", {"--hinv", "hinv.par"},
                 link_to("MarkerCounts.dat", "/dev/urandom"),
                 {" Marker counts file \"MarkerCounts.dat\" (a link to \"/dev/urandom\") is a character device, not a"
                  " regular file\n"},
                 "animal.gin", true},
        StopCase{"GeneralInverseFileANamedPipe", "singlestep", blup,
                 after_hinv("hinv.par", "", "", named_pipe("animal.gin")),
                 {" General inverse file \"animal.gin\" is a named pipe, not a regular file\n"}, "RnSoln_animal.dat",
                 true},
        StopCase{"SnpCountsFileANamedPipe", "snap", {"--snap", "tavrin.par"}, named_pipe("SNPCounts.dat"),
                 {" SNP counts file \"SNPCounts.dat\" is a named pipe, not a regular file\n"}, "SNPSolutions.dat", false},
        StopCase{"ListOfPartAnalysesANamedPipe", "pool", {"--itsum", "tavrin.par"}, named_pipe("SubSetsList"),
                 {" List of part analyses \"SubSetsList\" is a named pipe, not a regular file\n"}, "PDMatrix.dat",
                 false},
        StopCase{"PartEstimatesFileALinkToADevice", "pool", {"--itsum", "tavrin.par"},
                 link_to("EstimSubSet01+03.dat", "/dev/urandom"),
                 {" Part estimates file \"EstimSubSet01+03.dat\" (a link to \"/dev/urandom\") is a character device,"
                  " not a regular file\n"},
                 "PDMatrix.dat", false},
        StopCase{"MatrixFileOfTheInversionANamedPipe", "invert", {"--invert", "matrix.dat"}, named_pipe("matrix.dat"),
                 {" Matrix file \"matrix.dat\" is a named pipe, not a regular file\n"}, "matrix.dat.inv", true},
        StopCase{"BinaryHInverseWithAnElementChanged", "singlestep", s1step,
                 after_hinv("hinv.par", "HINV OUT GIN", "HINV OUT BIN",
                            [](const RunDir& d) {
                              // Replaces 8 bytes in record 5 by another finite number. The record
                              // keeps its length and its value looks ordinary, so the stop
                              // expected is that of the checksum.
                              edit_bytes(d, "animal.BIN", [](std::string& b) { put_double(b, record_at(b, 5) + 8, 25.0); });
                            }),
                 {" ***** ERROR : Reading file \"animal.BIN\"\n", damaged,
                  " ... write it again (the H-inverse run, \"--hinv\"), or remove it\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"FullGInverseWithANaN", "singlestep", blup,
                 full_g_inverse([](std::vector<std::string>& rows) { put_double(rows[2], 16, std::nan("")); }),
                 {" ***** ERROR : Reading file \"FullGRMInv.BIN\"\n",
                  "       row record 3 of 12: the value in column 5 is nan, not a finite number\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"FullGInverseWithAnInfinity", "singlestep", {"--solvit", "tavrin.par"},
                 full_g_inverse([](std::vector<std::string>& rows) { put_double(rows[11], 0, HUGE_VAL); }),
                 {" ***** ERROR : Reading file \"FullGRMInv.BIN\"\n",
                  "       row record 12 of 12: the value in column 12 is inf, not a finite number\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"FullGInverseWithARowWrittenTwice", "singlestep", s1step,
                 full_g_inverse([](std::vector<std::string>& rows) { rows.insert(rows.begin() + 3, rows[3]); }),
                 {" ***** ERROR : Reading file \"FullGRMInv.BIN\"\n",
                  "       row record 5 of 12 holds 72 bytes, not the 8 values from its diagonal on\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"AddOnFileInAPYPartsWithABitFlipped", "apy", s2step,
                 after_hinv("hinv_delta.par", "", "",
                            [](const RunDir& d) {
                              // Flips a single bit in byte 13 of record 40, which lies in the
                              // second 8 bytes, where the coefficient is. The size of the file and
                              // its record lengths do not change.
                              edit_bytes(d, "Hinverse-Delta.BIN", [](std::string& b) { b[record_at(b, 40) + 13] ^= 0x10; });
                            }),
                 {" ***** ERROR : Reading file \"Hinverse-Delta.BIN\"\n", damaged},
                 "RnSoln_animal.dat", true},
        StopCase{"AddOnFileInAPYPartsWithACoefficientMoved", "apy", s2step,
                 after_hinv("hinv_delta.par", "", "",
                            [](const RunDir& d) {
                              // the coefficient of record 41 given to the pair of record 40
                              edit_bytes(d, "Hinverse-Delta.BIN", [](std::string& b) {
                                // Copies the first 8 bytes of record 40, its pair of animals, over
                                // those of record 41 and leaves the coefficient behind them alone.
                                // The first record holds no coefficient, so record 41 is
                                // coefficient 40 in the message, and the stop expected is that of
                                // the repeated pair.
                                b.replace(record_at(b, 41), 8, b.substr(record_at(b, 40), 8));
                              });
                            }),
                 {" \"S2STEP\": coefficient 40 of \"Hinverse-Delta.BIN\", animals 451 and 462: the pair is given a"
                  " second time\n",
                  " ... the add-on file holds each pair of genotyped animals once, its coefficient a number:\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"AddOnFileWithANaN", "apy", s2step,
                 after_hinv("hinv_delta.par", apy_lines, "",
                            [](const RunDir& d) {
                              // The value stands behind the 8 bytes of the pair, hence the offset
                              // of 8. Record 7 is coefficient 6 in the message, again because the
                              // first record is not one.
                              edit_bytes(d, "Hinverse-Delta.BIN", [](std::string& b) { put_double(b, record_at(b, 7) + 8, std::nan("")); });
                            }),
                 {" \"S2STEP\": coefficient 6 of \"Hinverse-Delta.BIN\", animals 451 and 456: its value nan is not a"
                  " finite number\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"AddOnFileWithACoefficientRemoved", "apy", s2step,
                 after_hinv("hinv_delta.par", apy_lines, "",
                            [](const RunDir& d) {
                              // Cuts record 9 out completely: starting 4 bytes before its
                              // contents, 4 + 16 + 4 = 24 bytes take both lengths along. The
                              // records left still follow each other correctly, so it takes the
                              // checksum to notice that one is gone.
                              edit_bytes(d, "Hinverse-Delta.BIN", [](std::string& b) { b.erase(record_at(b, 9) - 4, 24); });
                            }),
                 {" ***** ERROR : Reading file \"Hinverse-Delta.BIN\"\n", damaged},
                 "RnSoln_animal.dat", true},
        StopCase{"InvertIndexFarBeyondTheElements", "invert", {"--invspa", "matrix.dat"},
                 line_of("matrix.dat", 1, "2147483647 1 4.0"),
                 {" INVERSION: line 1 of file \"matrix.dat\" gives row 2147483647, column 1: a matrix of order 2147483647\n",
                  " ... the 9 element lines of the file fill at most 18 of its rows: the others would have no element\n"},
                 "matrix.dat.inv", true},
        StopCase{"InvertIndexFarBeyondTheElementsDense", "invert", {"--invert", "matrix.dat"},
                 line_of("matrix.dat", 1, "2147483647 1 4.0"),
                 {" INVERSION: line 1 of file \"matrix.dat\" gives row 2147483647, column 1: a matrix of order 2147483647\n",
                  " ... the 9 element lines of the file fill at most 18 of its rows: the others would have no element\n"},
                 "matrix.dat.inv", true}),
    named_by([](const StopCase& c) { return c.label; }));

}  // namespace
}  // namespace tvn::test
