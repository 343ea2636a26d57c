// Pedigree reduction: the animals of the data in the columns of random
// effects with a pedigree-based structure and all their ancestors are
// written to the reduced pedigree file, which replaces the pedigree file of
// the run when the pedigree holds more animals than that.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "common/bigpages.h"
#include "common/codes.h"
#include "common/datafile.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/geneticgroups.h"
#include "common/hash_tables.h"
#include "common/inorder.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/units.h"
#include "data/data.h"
#include "pedigree/ped_internal.h"
#include "pedigree/pedigree.h"

namespace tvn {

namespace {

std::string count_line(std::string_view label, int64_t n) {
  return fformat("(1x,a,t52,'=',t53,i13)", {label, n});
}

bool runs() {
  const auto& o = options;
  const auto& pl = pedigreelist;
  return !(o.no_reduce_peds || o.bluponly || !o.pedigrees || o.s5step || o.solvitonly ||
           o.pedpreproc || pl.sexpredef || pl.inbrpredef || (o.siremodel && !o.reduce_peds));
}

// The table of the linked animals by running number of list 1: the nc
// integers of the row (identity, sire, dam, further columns of its record)
// and the count of pedigree records seen for it.
struct Table {
  int nc = 3;
  std::vector<int32_t> row;
  std::vector<int32_t> nrec;
  int32_t* at(int32_t r) {
    if (static_cast<size_t>(r) >= nrec.size()) {
      nrec.resize(static_cast<size_t>(r) + 1, 0);
      row.resize((static_cast<size_t>(r) + 1) * static_cast<size_t>(nc), 0);
    }
    return &row[static_cast<size_t>(r) * static_cast<size_t>(nc)];
  }
  void clear() {
    row.clear();
    nrec.clear();
  }
};

// Identities below 1 have no place in the lists: the record check refuses
// them before they are entered.
void check_block(const std::vector<int32_t>& blk, const ped::PedReader& rd) {
  // the identities of the block: animal, sire, dam and with "SIRE+MGD" the
  // maternal grand-dam, which ped_check takes from the fourth place
  ped::ped_check(blk, &rd);
}

// The integer blocks of the pedigree records, in file order, read once:
// the passes of the reduction go over them in memory.
struct Records {
  int nc = 3;
  std::vector<int32_t> v;  // nc integers per record
  size_t size() const { return v.size() / static_cast<size_t>(nc); }
  const int32_t* rec(size_t k) const { return &v[k * static_cast<size_t>(nc)]; }
};

// The records read by the threads from the file held in memory, when every
// one passes the record check, no animal has two and the list of the
// animals stays below 90% of its slots: what the pass of check_repeats
// keeps, without a note. False, with nothing read, otherwise.
bool team_records(ped::PedReader& rd, Table& tab, Records& recs) {
  const int nc = tab.nc;
  std::vector<int32_t> all;
  if (!rd.blocks(nc, all)) return false;
  const auto n = static_cast<int64_t>(all.size() / static_cast<size_t>(nc));
  if (n > std::lround(0.9 * hash_tables.mlevels) || ped::first_refused(all, nc) < n) return false;
  bool repeated = false;
  ped::distinct_ids(all, static_cast<size_t>(nc), &repeated);
  if (repeated) return false;
  recs.v = std::move(all);
  // the room of the table as the pass leaves it: a row per animal
  tab.row.reserve(static_cast<size_t>(n + 1) * static_cast<size_t>(nc));
  tab.nrec.reserve(static_cast<size_t>(n) + 1);
  return true;
}

// Repeated records of one animal: the same parents are noted, other
// parents stop the run. Keeps the records for the later passes.
void check_repeats(Table& tab, Records& recs) {
  HashDirect list(1);
  ped::PedReader rd(1);
  const int nc = tab.nc;
  recs.nc = nc;
  recs.v.clear();
  if (team_records(rd, tab, recs)) return;
  rd.rewind();
  std::vector<int32_t> blk;
  std::vector<double> none;
  while (rd.next(nc, 0, blk, none)) {
    check_block(blk, rd);
    recs.v.insert(recs.v.end(), blk.begin(), blk.end());
    const int32_t r = list.enter(blk[0]);
    int32_t* row = tab.at(r);
    if (tab.nrec[static_cast<size_t>(r)] > 0) {
      errl(1, ff("Duplicate ID in pedigree file - record no.", ped::count_item(rd.record()), " IDs", blk[0],
                 blk[1], blk[2]));
      if (row[1] == blk[1] && row[2] == blk[2]) {
        write_errlines(1, 1, false);
      } else {
        errl(2, ff("Mismatch with previous parental IDs given", row[1], row[2]));
        errl(3, ff("Mismatch with previous parental IDs given", row[1], row[2]));
        write_errlines(1, 3, true);
      }
    }
    ++tab.nrec[static_cast<size_t>(r)];
    for (int c = 0; c < nc; ++c) row[c] = blk[static_cast<size_t>(c)];
  }
}

// The animals of the data: codes of random effects with structure "NRM" or
// "SEX" enter list 1.
void data_ids(Table& tab, HashDirect& list) {
  Vec<double> dvec(std::max(datrec_width(), 1));
  std::vector<std::string> codes(static_cast<size_t>(numbers.krand) + 1);
  for (int k = 1; k <= numbers.krand; ++k) codes[static_cast<size_t>(k)] = rtrim(model.kovrnd(k));
  open_datfile(3);
  int32_t iq = 0;
  for (;;) {
    const DatRec st = read_datrec(3, dvec, iq);
    if (st == DatRec::end) break;
    if (st == DatRec::skip) continue;
    for (int k = 1; k <= numbers.krand; ++k) {
      const std::string& c = codes[static_cast<size_t>(k)];
      if (c != "NRM" && c != "SEX") continue;
      int32_t r = 0;
      if (model.kranno.allocated() && iq <= model.kranno.ubound(2)) r = model.kranno(k, iq);
      if (r <= 0 && options.sigam && model.kranno2.allocated() && iq <= model.kranno2.ubound(2))
        r = model.kranno2(k, iq);
      if (r <= 0) continue;
      const int32_t col = mudmap.rn_dcolno(r, iq);
      if (col < 1 || col > dvec.ubound()) continue;
      const int64_t id = data_identity(dvec(col), model.krandom(k));
      if (id == 0) {
        errl(1, ff("Code of \"0\" in data file for genetic effect encountered"));
        errl(2, ff("Random effect ", k, " ", padto(model.krandom(k), 20), " ", c));
        write_errlines(1, 2, false);
        continue;
      }
      if (id < 0 || id > numbers.ibig) {
        errl(1, ff("Invalid animal ID in data file for genetic effect"));
        errl(2, ff("Random effect ", k, " ", padto(model.krandom(k), 20), " ", c));
        errl(3, ff("  ... data record no.", ped::count_item(datafile.ndatrec), "   code =", dvec(col)));
        write_errlines(1, 3, true);
      }
      const int32_t rr = list.enter(static_cast<int32_t>(id));
      tab.at(rr)[0] = static_cast<int32_t>(id);
    }
  }
  close_datfile(3);
  if (options.verbose) screen() << count_line("No. of animal IDs in data", hash_tables.nlevels(1)) << '\n';
}

// Ancestors of the linked animals, pass by pass over the records until
// none is added.
void ancestor_passes(Table& tab, const Records& recs, HashDirect& list) {
  const int nc = tab.nc;
  const size_t n = recs.size();
  // a record taken once gives nothing new in a later pass
  std::vector<char> taken(n, 0);
  for (;;) {
    const int32_t before = hash_tables.nlevels(1);
    for (size_t k = 0; k < n; ++k) {
      if (taken[k]) continue;
      const int32_t* blk = recs.rec(k);
      if (blk[0] == 0) continue;
      const int32_t r = list.find(blk[0]);
      if (r <= 0) continue;
      taken[k] = 1;
      tab.at(r)[0] = blk[0];
      for (int c = 1; c <= 2; ++c) {
        const int32_t par = blk[c];
        if (par <= 0) continue;
        tab.at(r)[c] = par;
        const int32_t q = list.enter(par);
        tab.at(q)[0] = par;
      }
      for (int c = 3; c < nc; ++c) tab.at(r)[c] = blk[c];
    }
    const int32_t after = hash_tables.nlevels(1);
    if (options.details) screen() << ff("ReducePeds : no. of animals =", after, before) << '\n';
    if (after == before) {
      if (options.details) screen() << count_line("No. of IDs: Ped linked to data ", after) << '\n';
      break;
    }
  }
}

// Every distinct identity of the first three columns enters list 2.
HashDirect count_pass(const Records& recs) {
  HashDirect list(2);
  const size_t n = recs.size();
  for (size_t k = 0; k < n; ++k) {
    const int32_t* blk = recs.rec(k);
    for (int c = 0; c < 3; ++c)
      if (blk[c] > 0) list.enter(blk[c]);
  }
  return list;
}

// Group items (proportions or codes) of every linked animal, as read from
// its own record; every linked animal needs one.
std::vector<double> group_items(const PedLayout& lay, int32_t n1, const HashDirect& list) {
  const int nt = lay.ntail;
  std::vector<double> items(static_cast<size_t>(n1 + 1) * static_cast<size_t>(nt), 0.0);
  std::vector<char> found(static_cast<size_t>(n1) + 1, 0);
  {
    ped::PedReader rd(1);
    std::vector<int32_t> blk;
    std::vector<double> tail;
    while (rd.next(lay, blk, tail)) {
      if (blk[0] == 0) continue;
      const int32_t r = list.find(blk[0]);
      if (r <= 0) continue;
      std::copy(tail.begin(), tail.end(), items.begin() + static_cast<std::ptrdiff_t>(r) * nt);
      found[static_cast<size_t>(r)] = 1;
    }
  }
  int32_t nmiss = 0;
  for (int32_t r = 1; r <= n1; ++r) nmiss += found[static_cast<size_t>(r)] ? 0 : 1;
  programmed_pause();
  if (nmiss > 0) {
    errl(1, ff("Routine REDUCEPEDS: Missing genetic group proportions"));
    errl(2, ff("No. of animals missing =", nmiss));
    errl(3, ff("pedigree reduction failed -> try run option --norped"));
    write_errlines(1, 3, true);
  }
  return items;
}

// The file the reduction writes must not be the user's pedigree file.
void refuse_own_input() {
  namespace fs = std::filesystem;
  const std::string in = rtrim(filenames.pedfile), out = rtrim(filenames.newpedfile);
  std::error_code ec;
  bool same = in == out;
  if (!same && fs::exists(out, ec)) same = fs::equivalent(in, out, ec);
  if (!same) return;
  errl(1, ff("Pedigree file \"" + in + "\" has the name of the reduced pedigree file"));
  errl(2, ff("-> the reduction would overwrite it: rename it or use run option --norped"));
  write_errlines(1, 2, true);
}

// The lines of the integers alone, nc fields of 16 characters and the line
// end each, formatted by the threads straight into their places in text,
// and the integers of the lines in file order (those of line q at
// ints[q * nc]). The pages of both are first touched by the team.
void integer_lines(const int32_t* row, int nc, const std::vector<int32_t>& order, std::string& text,
                   std::vector<int32_t>& ints) {
  const auto n = static_cast<int64_t>(order.size());
  const auto width = static_cast<size_t>(nc) * 16 + 1;
  const size_t nb = static_cast<size_t>(n) * width, ni = static_cast<size_t>(n) * static_cast<size_t>(nc);
  text.clear();
  text.reserve(nb);
  touch_pages_team(text.data(), nb);
  text.resize(nb);
  ints.clear();
  ints.reserve(ni);
  touch_pages_team(ints.data(), ni * sizeof(int32_t));
  ints.resize(ni);
  char* const to = text.data();
#pragma omp parallel if (n >= 8192)
  {
    std::string line;
#pragma omp for schedule(static)
    for (int64_t q = 0; q < n; ++q) {
      const int32_t* r = row + static_cast<size_t>(order[static_cast<size_t>(q)]) * nc;
      line.clear();
      for (int c = 0; c < nc; ++c) append_i(line, r[c], 16);
      line += '\n';
      std::memcpy(to + static_cast<size_t>(q) * width, line.data(), width);
      std::copy_n(r, nc, ints.begin() + q * nc);
    }
  }
}

void write_reduced(const Table& tab, const PedLayout& lay, bool groups, int32_t n1, const HashDirect& list) {
  std::vector<double> items;
  if (groups) items = group_items(lay, n1, list);
  const int nc = tab.nc, nt = groups ? lay.ntail : 0;
  const bool props = lay.tail == PedLayout::Tail::gprops;
  // proportions exactly as read; codes as integers
  std::string fmt = "(" + std::to_string(nc) + "i16";
  if (nt > 0) fmt += props ? "," + std::to_string(nt) + "(1x,es24.16e3)" : "," + std::to_string(nt) + "i16";
  fmt += ")";
  const FFormat f(fmt);
  // with groups in ascending order of the identities, so that parents come
  // before their offspring; otherwise the animals of the data first
  std::vector<int32_t> order(static_cast<size_t>(n1));
  for (int32_t r = 1; r <= n1; ++r) order[static_cast<size_t>(r - 1)] = r;
  const int32_t* row = tab.row.data();
  if (groups)
    std::sort(order.begin(), order.end(),
              [&](int32_t a, int32_t b) { return row[a * nc] < row[b * nc]; });
  unit_open(31, filenames.newpedfile, false);
  if (nt == 0) {
    // the integers alone: the text of the file made in memory and, with
    // texts held, kept, so that the passes of the pedigree list read the
    // file from memory without reading it back
    std::string text;
    std::vector<int32_t> ints;
    integer_lines(row, nc, order, text, ints);
    unit(31).write(text.data(), static_cast<std::streamsize>(text.size()));
    unit_close(31);
    ped::hold_written_pedtext(rtrim(filenames.newpedfile), std::move(text), ints, nc);
    return;
  }
  // the lines formatted by the threads, written in the order above
  write_in_order(unit(31), 0, n1 - 1, [&](int64_t q, std::string& line) {
    const int32_t r = order[static_cast<size_t>(q)];
    thread_local std::vector<FArg> args;  // scratch of the formatting thread
    args.clear();
    for (int c = 0; c < nc; ++c) args.emplace_back(row[static_cast<size_t>(r) * nc + c]);
    for (int g = 0; g < nt; ++g) {
      const double x = items[static_cast<size_t>(r) * nt + g];
      if (props) args.emplace_back(x);
      else args.emplace_back(static_cast<int32_t>(x));
    }
    line += f.line(args);
    line += '\n';
  });
  unit_close(31);
}

}  // namespace

void reducepeds() {
  auto& pl = pedigreelist;
  pl.pheadset = false;
  if (!runs()) return;
  errl(1, ff("Routine \"REDUCEPEDS\" to eliminate animals not connected to the data "));
  errl(2, ff("-> this may not account properly for genotyped animals & their ancestors"));
  errl(3, ff("   do not use this routine if you have such information - perform equivalent "));
  errl(4, ff("   calculations yourself prior to running TAVRIN & use run option --norped"));
  write_errlines(1, 4, false);
  if (geneticgroups.gengroups && options.siremgd) {
    errl(1, ff("ReducePeds: incompatible options : gengroups, siremgd, sexpredf, inbrpredef"));
    write_errlines(1, 1, true);
  }
  const PedLayout lay = ped_layout();
  const bool groups = geneticgroups.ggrpeds && lay.ntail > 0 &&
                      (lay.tail == PedLayout::Tail::gprops || lay.tail == PedLayout::Tail::upgcodes);
  hash_tables.mlists = 2;
  hash_setup();
  Table tab;
  tab.nc = lay.nint;
  Records recs;
  check_repeats(tab, recs);
  // lists and table afresh for the linked animals
  hash_setup();
  tab.clear();
  HashDirect linked(1);
  data_ids(tab, linked);
  const int32_t ndata = hash_tables.nlevels(1);  // the animals of the data come first
  ancestor_passes(tab, recs, linked);
  const HashDirect in_file = count_pass(recs);
  recs.v.clear();
  recs.v.shrink_to_fit();
  const int32_t n1 = hash_tables.nlevels(1), n2 = hash_tables.nlevels(2);
  if (n1 < n2) {
    // the reduced file holds every animal of the data: those not in the
    // user's file are noted here
    std::vector<int32_t> absent;
    for (int32_t r = 1; r <= ndata; ++r)
      if (const int32_t id = tab.at(r)[0]; in_file.find(id) <= 0) absent.push_back(id);
    ped::note_ids_not_in_pedigree(std::move(absent), ndata);
    refuse_own_input();
    tab.at(n1);  // rows of every linked animal
    write_reduced(tab, lay, groups, n1, linked);
    use_own_pedfile(filenames.newpedfile, false);
    errl(1, ff("Found redundant animals in pedigree -- new file ", "\"" + rtrim(filenames.newpedfile) + "\""));
    errl(2, count_line("Total no. of IDs in pedigree file", n2));
    errl(3, count_line("... no. of IDs \"linked\" to data  ", n1));
    write_errlines(1, 3, false);
  }
  hash_deall();
}

}  // namespace tvn
