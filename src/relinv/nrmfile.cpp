// NRM-inverse files ("nrminverse.bin" family) and in-core copies.
#include <filesystem>
#include <new>

#include "common/records.h"
#include "common/units.h"
#include "relinv/relinv.h"
#include "relinv/relinv_internal.h"

namespace tvn {

std::string nrm_filename(int32_t iped) {
  std::string name = filenames.nrmfile;
  if (name.size() < 10) name.resize(10, ' ');
  name[9] = static_cast<char>('0' + iped % 10);
  return rtrim(name);
}

namespace {

// Copies the compressed store of nanim rows into column iped of the in-core arrays.
void store_incore(int32_t iped, int32_t nanim, int32_t nnrm) {
  nnrminverse_t& nr = nnrminverse;
  compress_lnklst(nanim);
  const linked_list_t& l = linked_list;
  for (int32_t i = 1; i <= nanim + 1; ++i) nr.cor_ifirst(i, iped) = l.ifirst(i);
  for (int32_t e = 1; e <= nnrm; ++e) {
    nr.cor_ivcol(e, iped) = l.ivcol(e);
    nr.cor_zhz(e, iped) = l.zhz(e);
  }
}

void verbose_lines(int32_t ieff, const char* extra) {
  if (!options.verbose) return;
  screen() << ff("NRM Inverse no. :", pedigreelist.iranno(ieff), "  \"", rtrim(model.krandom(ieff)),
                 "\"")
           << '\n'
           << ff("No. of elements =", nnrminverse.nnrm, "  log determinant =", nnrminverse.detl)
           << '\n';
  if (extra) screen() << ff(extra) << '\n';
}

}  // namespace

void write_nrm(int unit_no, int32_t ieff, int32_t nanim, int32_t iped) {
  nnrminverse_t& nr = nnrminverse;
  geninverse.nnginv(ieff) = nr.nnrm;
  geninverse.detginv(ieff) = nr.detl;
  if (geninverse.nrmcore(ieff)) {
    store_incore(iped, nanim, nr.nnrm);
    for (int32_t i = 1; i <= nanim; ++i) nr.cor_nrmdia(i, iped) = nr.nrmdiag(i);
  } else {
    tvn_notyet();
  }
  free_lnklst();
  nr.nrmdiag.clear();
  verbose_lines(ieff, options.siremodel ? "Sire model !" : nullptr);
}

void check_nrmhead(bool& match, int32_t iped, int32_t ieff) { match = false; }

void open_nrm44(int32_t ieff, int32_t& iped, int32_t& nnrm, double& detl, bool skipdiag) {
  tvn_notyet();
}

void alloc_nrmcore(int32_t npeds, int32_t nanmax) {
  nnrminverse_t& nr = nnrminverse;
  if (nr.cor_ifirst.allocated()) {
    errl(1, " alloc nrmcore - already allocated?");
    write_errlines(1, 1, true);
  }
  int32_t nzmax = 0;
  if (geninverse.nnginv.allocated())
    for (int32_t v : geninverse.nnginv) nzmax = std::max(nzmax, v);
  const int32_t np = std::max(npeds, 1);
  auto mat = [&](auto& a, int32_t rows, const char* name) {
    errorlines.m1 = {rows, np, 0};
    const int32_t d[2] = {rows, np};
    try {
      a.alloc(rows, np);
    } catch (const std::bad_alloc&) {
      tvn_noalloc(1, name, 12, 2, d);
    }
    tvn_noalloc(0, name, 12, 2, d);
  };
  mat(nr.cor_ifirst, nanmax + 1, "COR_IFIRST");
  mat(nr.cor_nrmdia, nanmax, "COR_NRMDIA");
  mat(nr.cor_ivcol, nzmax, "COR_IVCOL");
  mat(nr.cor_zhz, nzmax, "COR_ZHZ");
  nr.read_cornrm.clear();
  nr.read_cornrm.alloc(np);
  errl(1, ff("Successfully allocated arrays for in-core NRM"));
  write_errlines(1, 1, false);
}

void read_nrmcore(int32_t ieff, int32_t iped, int32_t nanim) { tvn_notyet(); }

}  // namespace tvn
