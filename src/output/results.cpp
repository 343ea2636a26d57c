// The result files a run writes, and their removal at its start: a run that
// is killed before its end must not leave its results beside those of an
// earlier run in the same directory.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/datafile.h"
#include "common/filenames.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "output/fixsoln.h"
#include "output/output.h"
#include "output/sidefiles.h"

namespace tvn {

namespace {

namespace fs = std::filesystem;

// Name prefixes of result families whose members the run names as it goes
// (a covariable's curves, the totals of two effects), with the end they carry.
struct family_t {
  std::string prefix, suffix;
};

void named_results(std::vector<std::string>& names, std::vector<family_t>& families) {
  const auto add = [&](const std::string& n) { names.push_back(rtrim(n)); };
  // the set-up
  for (const std::string* f : {&filenames.sumpedfile, &filenames.newpedfile, &filenames.summodfile,
                               &filenames.summod2file, &filenames.repeatcounts, &filenames.covlstfile})
    add(*f);
  add("model.tex");
  // the estimation: a continuation run starts from the best point of the
  // earlier one and adds its iterates to the earlier ones; a new estimating
  // run starts "Iterates" afresh
  if (!options.continew) add(filenames.bestfile);
  if (!options.continew && options.estimate) add(filenames.iterates);
  add(filenames.loglikefile);
  add(filenames.aiparsfile);
  add(filenames.aicovsfile);
  // the summary and its side files
  for (const std::string* f : {&filenames.estfile, &filenames.best3file, &filenames.rrvarsfile,
                               &filenames.rrratiosfile, &filenames.rrcorrelfile, &filenames.rrcorallfile})
    add(*f);
  add("ests.tex");
  if (datafile.renumber_iq && datafile.iq_oldno.allocated()) add(subset_file_name());
  // solutions and residuals
  for (const std::string* f : {&filenames.fixsolfile, &filenames.residsfile, &filenames.coeffmatfile,
                               &filenames.eqnosfile})
    add(*f);
  add(rtrim(filenames.coeffmatfile) + ".inv");
  for (const char* f : {"covar.tex", "fixed.tex", "AllSolutions.dat", "AllSolutions.BIN",
                        "RnSoln_MarkerEffects.dat", "RnSoln_MarkerEffects-tr.dat"})
    add(f);
  // the files of the random effects (their solutions, the totals of a pair
  // of effects, the coefficients of random regressions) and of the
  // covariables' curves, whatever their names: a run whose model renames or
  // drops an effect or a covariable leaves none of an earlier run
  families.push_back({"RnSoln_", ".dat"});
  families.push_back({"RRCovars_", ".dat"});
  families.push_back({fixsoln::curve_stem_prefix, ".dat"});
}

// The files the run reads: never taken for results of an earlier run.
bool input_file(const std::string& f) {
  std::error_code ec;
  for (const std::string* in : {&filenames.parfile, &filenames.runopfile, &filenames.datfile, &filenames.pedfile,
                                &filenames.stvalfile, &filenames.gammafile, &filenames.me_varfile,
                                &filenames.ptunefile, &filenames.ptargetfile, &filenames.hmmarkerfile}) {
    const std::string n = rtrim(*in);
    if (!n.empty() && (n == f || fs::equivalent(n, f, ec))) return true;
  }
  return false;
}

bool member(const std::string& file, const family_t& f) {
  if (file.size() < f.prefix.size() + f.suffix.size()) return false;
  if (file.compare(0, f.prefix.size(), f.prefix) != 0) return false;
  return file.compare(file.size() - f.suffix.size(), f.suffix.size(), f.suffix) == 0;
}

// A result the run may not write (a read-only file) is not removed either:
// the run stops as the writing would.
void remove_file(const std::string& name) {
  if (const int err = may_write(name); err != 0 && err != ENOENT) file_open_failed(name, err, true, "file");
  if (::unlink(name.c_str()) == 0 || errno == ENOENT) return;
  const int err = errno;
  errl(1, ff("Result file \"" + name + "\" of an earlier run cannot be removed"));
  errl(2, "   -> " + std::string(std::strerror(err)));
  write_errlines(1, 2, true);
}

// The regular files of names and families (with their ".part") that the run
// does not read.
std::vector<std::string> found_results(const std::vector<std::string>& names, const std::vector<family_t>& families) {
  std::set<std::string> found;
  std::error_code ec;
  for (const std::string& n : names)
    for (const std::string& f : {n, n + ".part"})
      if (fs::is_regular_file(fs::symlink_status(f, ec)) && !input_file(f)) found.insert(f);
  for (const auto& e : fs::directory_iterator(".", ec)) {
    if (families.empty()) break;
    if (!e.is_regular_file(ec) || e.is_symlink(ec)) continue;
    std::string f = e.path().filename().string();
    const std::string base = f.ends_with(".part") ? f.substr(0, f.size() - 5) : f;
    for (const family_t& fam : families)
      if (member(base, fam) && !input_file(f)) found.insert(f);
  }
  return {found.begin(), found.end()};
}

void remove_found(const std::vector<std::string>& files) {
  for (const std::string& f : files) remove_file(f);
  if (!files.empty() && options.verbose)
    screen() << ff(" Result files of an earlier run removed:", static_cast<int32_t>(files.size())) << '\n';
}

// The iterates of a continuation run follow a line that marks them off from
// those of the earlier run, which may have been killed mid-line.
void mark_continued_iterates() {
  const std::string it = rtrim(filenames.iterates);
  std::error_code ec;
  if (options.continew && options.estimate && fs::is_regular_file(it, ec)) {
    std::string mark = " Continuation run: its iterates follow\n";
    std::ifstream in(it, std::ios::binary | std::ios::ate);
    const auto size = in.tellg();
    if (size > 0) {
      in.seekg(size - std::streamoff{1});
      if (in.get() != '\n') mark = "\n" + mark;
    }
    append_text_file(it, mark);
  }
}

}  // namespace

std::vector<std::string> earlier_results() {
  std::vector<std::string> names;
  std::vector<family_t> families;
  named_results(names, families);
  return found_results(names, families);
}

void remove_earlier_results() {
  remove_found(earlier_results());
  mark_continued_iterates();
}

void remove_results(const std::vector<std::string>& names) {
  std::vector<std::string> n;
  for (const std::string& f : names)
    if (!rtrim(f).empty()) n.push_back(rtrim(f));
  remove_found(found_results(n, {}));
}

}  // namespace tvn
