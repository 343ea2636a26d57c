#include "app/driver.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>

#include "app/likebind.h"
#include "common/filenames.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/passtimes.h"
#include "common/penalties.h"
#include "common/residualvars.h"
#include "common/runoptions.h"
#include "common/singlestep.h"
#include "common/threadstart.h"
#include "common/times.h"
#include "common/units.h"
#include "common/version_stamp.h"
#include "common/worklock.h"
#include "covariance/covariance.h"
#include "data/data.h"
#include "estimation/estimation.h"
#include "genomic/genomic.h"
#include "likelihood/likelihood.h"
#include "ordering/ordering.h"
#include "output/output.h"
#include "parfile/parfile.h"
#include "pedigree/pedigree.h"
#include "penalty/penalty.h"
#include "penruns/penruns.h"
#include "pooling/pooling.h"
#include "pxem/pxem.h"
#include "recode/recode.h"
#include "relinv/relinv.h"
#include "runmodes/runmodes.h"
#include "simulation/simulation.h"
#include "snp/snp.h"
#include "hybrid/hybrid.h"
#include "s1step/s1step.h"
#include "s2step/s2step.h"
#include "solvit/solvit.h"

namespace tvn {

namespace {

// One stage of the run timed as a pass (the passes inside it count apart).
template <class F>
void timed(pass_id id, F&& f) {
  const pass_timer timing(id);
  f();
}

// The run options that give results of the model of an analysis stop when
// this run reads the parameter file without one (an H-inverse or marker
// conversion run), before any array of the model is used.
void need_model() {
  if (!options.minpar || options.poolcovs) return;
  const char* opt = options.bestonly        ? "--best"
                    : options.aisample_only ? "--sample"
                    : options.bivarsplits   ? "--subset"
                    : options.quapponly     ? "--quapp"
                                            : nullptr;
  if (!opt) return;
  const char* run = options.hinvonly ? "an H-inverse run (\"--hinv\")"
                    : options.mrk2only ? "a marker conversion run (\"--mrk2snp\")"
                                       : "this run";
  errl(1, ff("Run option \"", opt, "\" needs the model of an analysis: ", run, " reads none"));
  errl(2, ff(" ... parameter file \"", rtrim(filenames.parfile), "\"; run \"", opt,
             "\" on the parameter file of the analysis"));
  write_errlines(1, 2, true);
}

// Start-up, the special run modes and the standard chain; every branch ends
// the run through tavrindone or an error stop.
[[noreturn]] void run(WorkLock& lock) {
  // a listing run writes nothing into the directory: no lock, no log
  options.listing = listing_run();
  if (!options.listing) lock.take();
  make_version_date();
  numbers.ibig4 = numbers.ibig = 2147483647;
  parameters.maxzhzits = 2147483647;
  start_clocks();

  open_tvnlog(log_unit);
  if (unit_isopen(log_unit)) {
    unit(log_unit) << " \"TAVRIN\" started " << fmt_g(times.wtim0, 20, 8) << "  Version "
                   << version_stamp.date << '\n';
  }
  unit_close(log_unit);
  open_tvnlog(-log_unit);

  runoptions();
  if ((options.bluponly || options.estimate) && options.verbose && options.supernode) tavrin_super();
  set_threads(singlestep.nthread);
  start_threads(singlestep.nthread);
  if (options.invertonly) inverse_only();

  read_parfile();
  tweak_options();
  // features not provided: refused whichever branch the run would take
  if (options.thrmodel) stop_tag("recompile thresh");
  if (options.gibbsonly) stop_tag("recompile gibbs");
  need_model();
  if (!options.minpar) model2mudmap();

  // special run modes: the first that applies
  if (options.bestonly) {
    if (residualvars.repeat_resids != "XXXXXXX") chkdata_sorted();
    covs2parvec(true);
    write_estimates();
    tavrindone();
  }
  if (options.bivarsplits) split_analyses();
  if (options.poolcovs) {
    if (options.itsumcov) itsumcovmat();
    else if (options.penpool) {
      penpooling();
      tavrindone();
    }
  }
  if (options.aisample_only) sample_aimatrix();
  if (options.quapponly) quad_approx();
  // a validation run comes first: it evaluates the stored estimates
  if (penalties.best2phen && !options.validateonly) make_starget();
  if (options.hinvonly) {
    // as an estimating run: none of its files of an earlier run beside the new ones
    remove_results(hinv_result_files());
    hinverse();
  }
  if (options.mrk2only) convert_mrk2snp();

  // standard set-up, from valid starting matrices (a continuation run
  // starts from its best point)
  if (!options.continew) check_startcovs();
  // an estimating run starts without the results of an earlier one
  if (options.estimate && !options.setup_only && !options.validateonly) remove_earlier_results();
  timed(pass_id::data_scan, [] {
    if (options.raw_incore) read_rawdata();
    chkdata_sorted();
  });
  timed(pass_id::pedigree, [] {
    if (options.pedigrees) {
      // the passes over the pedigree records read them from memory
      hold_pedfile_text(true);
      reducepeds();
      pedigree_list();
      secateurs();
      hold_pedfile_text(false);
    } else if (options.ginfiles) {
      ginit_list();
    }
  });
  timed(pass_id::data_scan, [] {
    data_scan1st();
    check_random_levels();
  });
  timed(pass_id::relinv, [] { gen_inverses(); });
  // the runs that branch off read the data file from the file
  if (options.simulonly || options.s1step || options.s2step || options.s5step) hold_datfile_text(false);
  if (options.simulonly) simulate_data();
  if (options.s1step) single_step();
  else if (options.s2step) single_step_iod444();
  else if (options.s5step) bits4shm();
  timed(pass_id::recode, [] {
    equation_nos();
    data_recode();
    write_modelsum();
    covs2parvec(true);
    check_startparams();
  });
  if (options.solvitonly && !options.dense_mme) solvit_mme();
  timed(pass_id::recode, [] { lsq_fixed(); });
  if (!options.dense_mme) {
    timed(pass_id::equations, [] {
      eqnorders();
      new_eqnnos();
    });
  }
  if (options.setup_only || options.details) screen() << " Set-up complete\n";
  if (options.setup_only) tavrindone();
  // the passes over the data file are done: its text is not kept beside the equations
  hold_datfile_text(false);
  open_tvnlog(log_unit);
  if (unit_isopen(log_unit)) unit(log_unit) << ff("\"TAVRIN\": Pre-analysis steps completed") << '\n';
  unit_close(log_unit);
  std::optional<pass_timer> like_setup(pass_id::like_setup);
  bind_likelihood();
  if (!options.thrmodel) checkraw();
  tweak_more();
  setup4like();
  const bool pxset = options.pxem || (options.emalgorithm && options.principal);
  if (options.dense_mme) {
    setupdense();
    if (options.snipit) snp_vireri();
    if (options.bluponly || options.solvitonly) denseblup();
    if (pxset) pxem_setup();
  } else {
    if (pxset) pxem_setup();
    setup4mmm();
    if (options.snipit) snp_vireri();
    if (options.bluponly) get_ebvs();
  }
  like_setup.reset();
  // validation and penalised series run alike in either storage
  if (options.validateonly) validation();
  if (options.penalize && !penpac.pacpac) bending();

  // estimation and output
  timed(pass_id::like_setup, [] { alloc_resids(); });
  if (options.print_times) {
    write_pass_times("Time by stage of the set-up");
    pass_times_reset();
  }
  get_estimates();
  release_gradient_work(analysis_likectx().sp);
  timed(pass_id::output, [] {
    force_solerrors();
    write_fixsolns();
    write_randsolns();
    write_residuals(false);
    write_estimates();
  });
  if (options.print_times) write_pass_times("Time by pass after the last iterate");
  // after the solutions and estimates are on file, so that a stop of the
  // back-solving loses none of them
  if (options.s1step_gwas) s1sgwas();
  tavrindone();
}

}  // namespace

namespace {

// A failure the machine causes (memory, the file system) caught at the top
// ends through the normal error stop.
int stop_with(const std::function<void()>& report) {
  try {
    report();
  } catch (const tavrin_exit& e) {
    return e.status;
  } catch (...) {
  }
  return 1;
}

int run_guarded(WorkLock& lock) {
  try {
    run(lock);
  } catch (const tavrin_exit& e) {
    return e.status;
  } catch (const alloc_error& e) {
    return stop_with([&] { alloc_failure("an array of the run", e.bytes); });
  } catch (const std::bad_alloc&) {
    return stop_with([&] { alloc_failure("an array of the run", -1); });
  } catch (const std::filesystem::filesystem_error& e) {
    return stop_with([&] {
      errl(1, ff("Error in a file operation on \"", e.path1().string(), "\""));
      errl(2, "   -> " + e.code().message());
      write_errlines(1, 2, true);
    });
  } catch (const std::exception& e) {
    // An internal fault still ends as an error stop with its report.
    std::cout.flush();
    std::cerr << " Internal error: " << e.what() << "\n Exit TAVRIN" << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace

int tavrin_main(int argc, char** argv) {
  // every line on the screen as it is written, also into a file or a pipe:
  // a batch job shows its stages and iterates as the run goes
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  command_args.assign(argv + 1, argv + argc);
  install_stop_signals(filenames.errlogfile);
  WorkLock lock;
  const int status = run_guarded(lock);
  // the one way out: the lock goes at the normal end and at every stop
  lock.release();
  std::cout.flush();
  return status;
}

}  // namespace tvn
