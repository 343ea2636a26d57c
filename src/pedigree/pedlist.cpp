// The pedigree list: every animal identity of the pedigree file and of the
// data (random effects with a numerator relationship matrix), sorted, with
// the running numbers of the parents, sex codes, given inbreeding, animal
// types and genetic-group vectors; the head of the pedigree summary.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "common/codes.h"
#include "common/datafile.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/geneticgroups.h"
#include "common/hhinverse.h"
#include "common/idindex.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/singlestep.h"
#include "common/tvnhead.h"
#include "common/units.h"
#include "data/data.h"
#include "pedigree/ped_internal.h"
#include "pedigree/pedigree.h"
#include "pedigree/pedlist.h"

namespace tvn {

namespace {

// "label = count" and "label = text" lines of the pedigree summary.
std::string count_line(std::string_view label, int64_t n) {
  return fformat("(1x,a,t52,'=',t53,i13)", {label, n});
}
std::string text_line(std::string_view label, std::string_view text) {
  return fformat("(1x,a,t52,'= ',a)", {label, text});
}

std::string block_text(const std::vector<int32_t>& blk) {
  std::string s;
  for (int32_t v : blk) s += ff_item(v);
  return s;
}

// The identities of the pedigree file entered at once: its records held
// in memory and read by the threads, all of them passing the record check
// and the list within its capacity; false, with nothing entered, for any
// other file, whose records then take the record-by-record pass for their
// messages and stops.
bool team_ids(ped::PedReader& rd, int nid, ped::IdList& list) {
  std::vector<int32_t> all;
  if (!rd.blocks(nid, all) || ped::first_refused(all, nid) < static_cast<int64_t>(all.size() / nid)) return false;
  const int64_t nrec = rd.record();
  // the identities of the records are positive; unknown parents are 0
  if (!list.add_all(all)) return false;
  if (options.verbose)
    for (int64_t k = 500000; k <= nrec; k += 500000) screen() << ff("   pedigree: at", ped::count_item(k)) << '\n';
  return true;
}

// Identities of the pedigree file: every animal and every known parent.
void getanis_peds(ped::IdList& list) {
  const int nid = options.siremgd ? 4 : 3;
  ped::PedReader rd(1);
  if (team_ids(rd, nid, list)) return;
  rd.rewind();
  std::vector<int32_t> blk;
  std::vector<double> none;
  while (rd.next(nid, 0, blk, none)) {
    if (options.verbose && rd.record() % 500000 == 0)
      screen() << ff("   pedigree: at", ped::count_item(rd.record())) << '\n';
    ped::ped_check(blk, &rd);
    list.add(blk[0], 1);
    for (int c = 2; c <= nid; ++c)
      if (blk[static_cast<size_t>(c - 1)] != 0) list.add(blk[static_cast<size_t>(c - 1)], c);
  }
  list.flush();
}

// Identities of the data for random effects with a numerator relationship
// matrix ("NRM"): the codes in their columns; named(k) marks the k-th ID of
// the pedigree file (sorted) as one of them.
void getanis_data(ped::IdList& list, const std::vector<int32_t>& of_pedigree, std::vector<char>& named) {
  Vec<double> dvec(std::max(datrec_width(), 1));
  const IdIndex in_pedigree(of_pedigree.data(), static_cast<int32_t>(of_pedigree.size()));
  named.assign(of_pedigree.size(), 0);
  int64_t previous = -99;
  const auto take = [&](const Mat<int32_t>& kr, int k, int32_t t) {
    if (!kr.allocated() || k > kr.ubound(1) || t > kr.ubound(2)) return;
    const int32_t r = kr(k, t);
    if (r < 1) return;
    const int32_t col = mudmap.rn_dcolno(r, t);
    if (col < 1 || col > dvec.ubound()) return;
    const int64_t id = data_identity(dvec(col), model.krandom(k));
    if (id != previous) {
      list.add(id, 1);
      previous = id;
      // (add has stopped the run at an ID outside 1 to numbers.ibig)
      if (const int32_t k = in_pedigree.find(static_cast<int32_t>(id)); k > 0) named[static_cast<size_t>(k - 1)] = 1;
    }
  };
  std::vector<char> nrm(static_cast<size_t>(std::max(numbers.krand, 0)) + 1, 0);
  for (int k = 1; k <= numbers.krand; ++k) nrm[static_cast<size_t>(k)] = rtrim(model.kovrnd(k)) == "NRM";
  open_datfile(17);
  int32_t iq = 0;
  for (;;) {
    const DatRec st = read_datrec(17, dvec, iq);
    if (st == DatRec::end) break;
    if (st == DatRec::skip) continue;
    for (int k = 1; k <= numbers.krand; ++k) {
      if (!nrm[static_cast<size_t>(k)]) continue;
      take(model.kranno, k, iq);
      if (options.sigam) take(model.kranno2, k, iq);
    }
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
  }
  close_datfile(17);
  list.flush();
}

// Combinations of the pedigree-file qualifiers that leave items undefined.
void refuse_layouts(const PedLayout& lay, bool intermediate) {
  const auto& pl = pedigreelist;
  if (intermediate && (pl.sexpredef || pl.inbrpredef)) {
    screen() << ff("incompatible options found", " ", rtrim(filenames.pedfile)) << '\n'
             << ff("pre-defined: inbrd", pl.inbrpredef, "  sex", pl.sexpredef) << '\n';
    tvn_notyet();
  }
  const int after_parents = options.siremgd ? 5 : 4;
  const bool need_type = singlestep.krndgin >= 1 || singlestep.krndmark >= 1 ||
                         geneticgroups.ggrpeds || (options.hinvonly && options.s2step);
  if (pl.sexpredef && pl.ivarsex == after_parents && need_type) {
    errl(1, ff("Pedigree file: column", after_parents,
               " is declared for the \"sex\" code (+SEX) but is the \"animal type\" column"));
    errl(2, ff("-> give the sex code in a column after the animal type"));
    write_errlines(1, 2, true);
  }
  if (!intermediate && geneticgroups.ggrpeds && pl.inbrpredef) {
    errl(1, ff("Pedigree file: genetic groups cannot be read together with given"));
    errl(2, ff("   inbreeding coefficients (+INBR): their records carry no group items"));
    write_errlines(1, 2, true);
  }
  (void)lay;
}

// The running number of an identity; one not in the list takes find_anim's
// stop.
int32_t run_no(const IdIndex& index, int32_t id) {
  int32_t r = index.find(id);
  if (r == 0) find_anim(id, r, -1);
  return r;
}

// Parent of a record: its running number r with the role check. role 1 male,
// 2 female; a parent seen in the other role stops unless exempt.
int32_t parent_no(int32_t r, int32_t id, int role, std::vector<char>& mark) {
  char& m = mark[static_cast<size_t>(r)];
  if (m == 0) {
    m = static_cast<char>(role);
  } else if (m != role && !options.selfing && !options.siremodel && !options.metafounder) {
    errl(1, ff("***** ERROR in pedigree : Parent occurs as both sire & dam", id));
    write_errlines(1, 1, true);
  }
  return r;
}

// The records of the main pass, the integers alone of a file held in memory
// read by the threads with the running numbers of their identities looked
// up beforehand; the records of any other file one by one from the reader.
class MainRecords {
 public:
  MainRecords(ped::PedReader& rd, const PedLayout& lay, const IdIndex& index)
      : rd_(rd), lay_(lay), index_(index), nint_(lay.nint), nid_(options.siremgd ? 4 : 3) {
    team_ = lay.ntail == 0 && rd.blocks(nint_, all_);
    if (!team_) return;
    n_ = static_cast<int64_t>(all_.size() / static_cast<size_t>(nint_));
    num_.resize(static_cast<size_t>(n_) * static_cast<size_t>(nid_));
#pragma omp parallel for schedule(static) if (n_ >= 65536)
    for (int64_t k = 0; k < n_; ++k)
      for (int c = 0; c < nid_; ++c) {
        const int32_t v = all_[static_cast<size_t>(k * nint_ + c)];
        num_[static_cast<size_t>(k * nid_ + c)] = v > 0 ? index.find(v) : 0;
      }
  }
  bool next(std::vector<int32_t>& blk, std::vector<double>& tail) {
    if (!team_) return rd_.next(lay_, blk, tail);
    if (k_ == n_) return false;
    const auto at = all_.begin() + k_ * nint_;
    blk.assign(at, at + nint_);
    ++k_;
    return true;
  }
  int64_t record() const { return team_ ? k_ : rd_.record(); }
  // The running number of identity c (from 0) of the record; one not in the
  // list takes find_anim's stop.
  int32_t run(const std::vector<int32_t>& blk, int c) const {
    const int32_t r = team_ ? num_[static_cast<size_t>((k_ - 1) * nid_ + c)] : 0;
    return r != 0 ? r : run_no(index_, blk[static_cast<size_t>(c)]);
  }

 private:
  ped::PedReader& rd_;
  const PedLayout& lay_;
  const IdIndex& index_;
  int nint_, nid_;
  bool team_ = false;
  std::vector<int32_t> all_, num_;
  int64_t n_ = 0, k_ = 0;
};

}  // namespace

void pedigree_list() {
  auto& pl = pedigreelist;
  auto& gg = geneticgroups;
  // 1. the summary file
  unit_open(9, filenames.sumpedfile, false);
  write_tvnhead(9, "Summary of Pedigree Information and related");
  write_tvnfiles(9);

  // 2. the record layout
  const PedLayout lay = ped_layout();
  const bool intermediate = pl.ped_intermediate;
  refuse_layouts(lay, intermediate);
  const bool groups = gg.ggrpeds && !intermediate;
  const bool props = groups && lay.tail == PedLayout::Tail::gprops;
  const bool codes = groups && lay.tail == PedLayout::Tail::upgcodes;

  // 3.-5. the identities
  numbers.nanim = 0;
  if (options.verbose) tvntimes(2, 0, 11, "begin idvec");
  ped::IdList list(ped::idlist_capacity());
  getanis_peds(list);
  const int32_t nped = numbers.nanim;
  if (!options.hinvonly) {
    unit(9) << count_line("No. of animal IDs in pedigree file", nped) << '\n';
    const std::vector<int32_t> of_pedigree = list.ids();
    std::vector<char> named;  // the pedigree's IDs that the data name
    getanis_data(list, of_pedigree, named);
    unit(9) << count_line("No. of add. animal IDs in data file", numbers.nanim - nped) << '\n';
    // the reduced pedigree holds the data's animals: the reduction has noted those
    // not in the user's file
    if (numbers.nanim > nped && rtrim(filenames.pedfile) != rtrim(filenames.newpedfile)) {
      std::vector<int32_t> added;
      added.reserve(static_cast<size_t>(numbers.nanim - nped));
      std::set_difference(list.ids().begin(), list.ids().end(), of_pedigree.begin(), of_pedigree.end(),
                          std::back_inserter(added));
      const int64_t of_data = static_cast<int64_t>(added.size()) + std::count(named.begin(), named.end(), 1);
      ped::note_ids_not_in_pedigree(std::move(added), of_data);
    }
  }
  unit(9) << count_line("No. of animal IDs in total", numbers.nanim) << '\n';
  if (options.details) {
    screen() << count_line("No. of animal IDs in pedigree file =", nped) << '\n';
    if (!options.hinvonly)
      screen() << count_line("No. of add. animal IDs in data file =", numbers.nanim - nped) << '\n';
    screen() << count_line("No. of animal IDs in total", numbers.nanim) << '\n';
  }
  if (options.verbose) tvntimes(2, 0, 9, "end idvec");
  const int32_t n = numbers.nanim;
  pl.idvec.alloc_b(Bounds{0, n});
  pl.idvec(0) = numbers.ibig;
  for (int32_t i = 1; i <= n; ++i) pl.idvec(i) = list.ids()[static_cast<size_t>(i - 1)];
  list = ped::IdList(0);

  // 6.-8. the arrays per animal
  pl.jdvec.alloc(n);
  pl.kdvec.alloc(n);
  std::vector<char> role(static_cast<size_t>(n) + 1, 0);
  if (options.siremgd) pl.ldvec.alloc(n);
  if (pl.sexpredef) {
    pl.jsex.alloc(n);
    pl.jsex.fill(-9);
  }
  if (pl.inbrpredef) pl.jnbreed.alloc(n);
  const int32_t ng = gg.nggroups;
  std::vector<char> has_q;  // proportions form: the animal has its vector
  if (groups) {
    gg.gprops_all.clear();
    gg.gprops_all.alloc(std::max(ng, 0), n);
    gg.jvecgg.alloc(props ? std::max(ng, 0) : 2);
    if (props) {
      has_q.assign(static_cast<size_t>(n) + 1, 0);
      errl(1, ff("Expect to read genetic group proportions from pedigree file"));
      errl(2, ff("->  column no.s", lay.nint + 1, " to", lay.nint + ng));
    } else {
      if (!gg.upgcodes.allocated()) {
        gg.upgcodes.alloc(2, n);
        gg.upgcodes.fill(-99);
      }
      gg.gprops_all.fill(-99.0);
      errl(1, ff("Expect to read unknown parent group codes from pedigree file"));
      errl(2, ff("->  column no.s", lay.nint + 1, " to", lay.nint + 2));
    }
    errl(3, ff("   (need \"animal type\" variable even if not required otherwise)"));
    write_errlines(1, 3, false);
  }
  if (options.s2step || options.s5step || singlestep.krndgin >= 1 || hhinverse.agamma_only) {
    singlestep.itvec.alloc(n);
    singlestep.itvec.fill(1);
  }
  const bool read_type = singlestep.krndgin >= 1 || (options.s5step && singlestep.krndmark >= 1) ||
                         (options.s2step && options.hinvonly);

  // 9. the main pass
  const IdIndex index(n > 0 ? &pl.idvec(1) : nullptr, n);
  ped::PedReader rd(1);
  std::vector<int32_t> blk;
  std::vector<double> tail;
  std::vector<char> done(static_cast<size_t>(n) + 1, 0);
  const int32_t nmf = options.metafounder ? pl.nmfou : 0;
  int64_t ndup = 0;
  const auto idof = [&](int32_t r) { return r > 0 ? pl.idvec(r) : 0; };
  MainRecords recs(rd, lay, index);
  while (recs.next(blk, tail)) {
    const int32_t a = blk[0], s = blk[1], d = blk[2];
    const int64_t rec = recs.record();
    if (props) {
      for (int32_t g = 1; g <= ng; ++g) gg.jvecgg(g) = tail[static_cast<size_t>(g - 1)];
      if (rec <= nmf) {
        gg.jvecgg.fill(0.0);
      } else {
        double sum = 0.0;
        for (int32_t g = 1; g <= ng; ++g) sum += gg.jvecgg(g);
        ped::check_gprops_sum(a, sum, gg.ggscale);
      }
    } else if (codes) {
      gg.jvecgg(1) = tail[0];
      gg.jvecgg(2) = tail[1];
    }
    const int32_t ia = recs.run(blk, 0);
    if (!intermediate && rec <= nmf && ia > nmf) {
      errl(1, ff("Metafounders must have the smallest IDs of the pedigree"));
      errl(2, ff("  ... metafounder record no.", ped::count_item(rec), " animal ID", a, " running no.", ia));
      errl(3, ff("  ... no. of metafounders =", nmf));
      write_errlines(1, 3, true);
    }
    const int32_t mgd = options.siremgd ? blk[3] : 0;
    if (done[static_cast<size_t>(ia)]) {
      // a repeated record: the first one counts; other parents are an error
      const bool same = idof(pl.jdvec(ia)) == std::max(s, 0) &&
                        idof(pl.kdvec(ia)) == std::max(d, 0) &&
                        (!options.siremgd || idof(pl.ldvec(ia)) == std::max(mgd, 0));
      if (!same) {
        errl(1, ff("Duplicate ID in pedigree file - record no.", ped::count_item(rec), " IDs", a, s, d));
        errl(2, ff("Mismatch with previous parental IDs given", idof(pl.jdvec(ia)),
                   idof(pl.kdvec(ia))));
        errl(3, ff("Mismatch with previous parental IDs given", idof(pl.jdvec(ia)),
                   idof(pl.kdvec(ia))));
        write_errlines(1, 3, true);
      }
      ++ndup;
      continue;
    }
    done[static_cast<size_t>(ia)] = 1;
    if (s > 0) pl.jdvec(ia) = parent_no(recs.run(blk, 1), s, 1, role);
    if (d > 0) pl.kdvec(ia) = parent_no(recs.run(blk, 2), d, options.siremodel ? 1 : 2, role);
    if (options.siremgd && mgd > 0) pl.ldvec(ia) = parent_no(recs.run(blk, 3), mgd, 2, role);
    if (pl.sexpredef) {
      int32_t sex = -1;
      if (lay.sex_col >= 1) sex = blk[static_cast<size_t>(lay.sex_col - 1)];
      else if (lay.tail == PedLayout::Tail::inbr && lay.sex_after_inbr)
        sex = static_cast<int32_t>(tail[1]);
      if (sex != 1 && sex != 2) {
        errl(1, ff("Pedigree file: invalid \"sex\" code", sex));
        errl(2, ff("... animal running no.           ", ia));
        errl(3, ff("... pedigree record              ") + block_text(blk));
        write_errlines(1, 3, true);
      }
      pl.jsex(ia) = sex;
    }
    if (pl.inbrpredef && lay.tail == PedLayout::Tail::inbr) {
      const double f = tail[0];
      if (f < 0.0 || f > 1.0) {
        errl(1, ff("Invalid inbreeding coeff.") + block_text(blk));
        write_errlines(1, 1, true);
      }
      pl.jnbreed(ia) = f;
    }
    if (props) {
      int32_t npos = 0;
      for (int32_t g = 1; g <= ng; ++g) {
        gg.gprops_all(g, ia) = gg.jvecgg(g) / gg.ggscale;
        if (gg.jvecgg(g) > 0.0) ++npos;
      }
      gg.maxngg1 = std::max(gg.maxngg1, npos);
      has_q[static_cast<size_t>(ia)] = 1;
    } else if (codes) {
      const auto sc = static_cast<int32_t>(gg.jvecgg(1));
      const auto dc = static_cast<int32_t>(gg.jvecgg(2));
      if (ia > nmf) {
        check_upgcodes(ia, pl.jdvec(ia), pl.kdvec(ia), sc, dc);
        ped::build_q_codes(ia, pl.jdvec(ia), pl.kdvec(ia), sc, dc);
      }
      int32_t npos = 0;
      for (int32_t g = 1; g <= ng; ++g)
        if (gg.gprops_all(g, ia) > 0.0) ++npos;
      gg.maxngg1 = std::max(gg.maxngg1, npos);
      gg.upgcodes(1, ia) = sc;
      gg.upgcodes(2, ia) = dc;
    }
    if (read_type) {
      const int32_t code = blk.back();
      if (code == 3 && !hhinverse.apylike && options.details)
        screen() << ff("Animal \"type\" code wrong? \"3\" treated as \"2\"", a) << '\n';
      if (code < 1 || code > 3) {
        errl(1, ff("Animal \"type\" code wrong? animal ID =", a, code));
        int l = 1;
        if (code == 9) {
          errl(++l, ff("... a \"phantom\" genetic group has no row among the genotyped animals:"));
          errl(++l, ff("    groups enter through their proportions in the pedigree file (GENGROUPS line)"));
        }
        write_errlines(1, l, true);
      }
      singlestep.itvec(ia) = code;
    }
  }

  // 10. what was read
  if (codes) gg.upgdone = true;
  if (ndup > 0) {
    errl(1, ff("Repeated records of animals with the same parents (ignored) =", ped::count_item(ndup)));
    write_errlines(1, 1, false);
  }
  errl(1, text_line("Pedigree file", rtrim(filenames.pedfile)));
  errl(2, count_line("Total no. of animal IDs found", n));
  write_errlines(1, 2, false);

  // 11. checks of the group vectors
  if (groups) {
    gg.jvecgg.clear();
    if (options.details) screen() << ff("nggroups, maxngg1", ng, gg.maxngg1) << '\n';
    // every animal needs its group vector: animals of the data and parents
    // without a record of their own have none
    int32_t nmiss = 0, first = 0;
    for (int32_t i = 1; i <= n; ++i) {
      const bool have = props ? has_q[static_cast<size_t>(i)] != 0
                              : (i <= nmf || ng < 1 || gg.gprops_all(1, i) != -99.0);
      if (!have && nmiss++ == 0) first = pl.idvec(i);
    }
    if (nmiss > 0) {
      errl(1, ff("Genetic groups: no group information for animals without a pedigree record"));
      errl(2, ff("  ... no. of animals =", nmiss, "   first animal ID =", first));
      errl(3, ff("  -> every animal, parent and animal of the data needs its own record"));
      write_errlines(1, 3, true);
    }
    if (props && n >= 1 && ng >= 1) {
      int32_t n12 = 0;
      for (int32_t i = 1; i <= n; ++i) {
        const double q = gg.gprops_all(1, i);
        if (q == 1.0 / gg.ggscale || q == 2.0 / gg.ggscale) ++n12;
      }
      if (n12 == n) {
        errl(1, ff("Reading genetic group proportions from pedigree file - something wrong?"));
        errl(2, ff("-> Proportions for 1st groups equal to 1/scale or 2/scale factor!!"));
        write_errlines(1, 2, true);
      }
    }
  }
}

}  // namespace tvn
