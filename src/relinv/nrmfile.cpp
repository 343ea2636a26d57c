// NRM-inverse files ("nrminverse.bin" family) and in-core copies.
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <span>
#include <new>
#include <vector>

#include "common/errorlines.h"
#include "common/filenames.h"
#include "common/geninverse.h"
#include "common/linked_list.h"
#include "common/model.h"
#include "common/nnrminverse.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/recfile.h"
#include "common/units.h"
#include "relinv/relinv.h"
#include "relinv/relinv_internal.h"

namespace tvn {

// Moves the inverse between the shared linked-list store and two destinations, a record file for
// each pedigree or one column of the in-core arrays. write_nrm empties the store and the diagonal
// into whichever destination the effect uses, then frees both. The file holds an identification
// record, a record with count and log determinant, the diagonal, and one record per element.
// check_nrmhead decides whether such a file fits the present analysis, and open_nrm44 places a
// reader behind its headers. read_nrmcore refills the list store from the file and copies it in
// core, which needs the arrays of alloc_nrmcore.
std::string nrm_filename(int32_t iped) {
  std::string name = filenames.nrmfile;
  // The padding makes sure that position 9 exists before it is overwritten. With a base name of
  // nrminverse.bin, pedigree 3 gives nrminvers3.bin.
  if (name.size() < 10) name.resize(10, ' ');
  name[9] = static_cast<char>('0' + iped % 10);
  return rtrim(name);
}

namespace {

// Copies the compressed store of nanim rows into column iped of the in-core arrays.
void store_incore(int32_t iped, int32_t nanim, int32_t nnrm) {
  nnrminverse_t& nr = nnrminverse;
  // Compression has to come before the copy, as the pointers taken below must describe rows lying
  // one after another; pointer nanim + 1 closes the last row.
  compress_lnklst(linked_list, nanim);
  const linked_list_t& l = linked_list;
  // the store holds nnrm elements, a 4-byte count: its row pointers fit
  for (int32_t i = 1; i <= nanim + 1; ++i)
    nr.cor_ifirst(i, iped) = static_cast<int32_t>(l.ifirst(i));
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


// Bytes of a complete file: record 1 (with the fingerprint and the
// checksum), record 2, record 3 and the element records, each with its two
// length words.
uint64_t expected_size(int64_t nanim, int64_t nnrm) {
  // With 3 animals and 5 elements this is 40 + 28 + 32 + 120 = 220 bytes. Any change to the
  // records put by write_nrm has to be repeated here, or check_nrmhead turns down every new file.
  return (8 + 32) + (8 + 20) + (8 + 8 * static_cast<uint64_t>(nanim)) +
         (8 + 16) * static_cast<uint64_t>(nnrm);
}

// Offset of the checksum in the file: after the length word, the four
// header fields and the fingerprint of record 1.
constexpr uint64_t checksum_offset = 4 + 16 + 8;

// the two header records at their shortest (record 1 without a fingerprint)
constexpr uint64_t header_bytes = (8 + 16) + (8 + 20);

// True is stored with all bits set; check_nrmhead tests the lowest bit only, so 1 would be read as
// true as well.
int32_t logical4(bool v) { return v ? -1 : 0; }

}  // namespace

// Expects nr.nnrm to equal the number of elements in the store. The store and nrmdiag are gone on
// return, so nothing that needs them may follow.
void write_nrm(int unit_no, int32_t ieff, int32_t nanim, int32_t iped) {
  nnrminverse_t& nr = nnrminverse;
  // The count is kept per effect because alloc_nrmcore sizes its arrays from the largest of them.
  geninverse.nnginv(ieff) = nr.nnrm;
  geninverse.detginv(ieff) = nr.detl;
  if (geninverse.nrmcore(ieff)) {
    store_incore(iped, nanim, nr.nnrm);
    for (int32_t i = 1; i <= nanim; ++i) nr.cor_nrmdia(i, iped) = nr.nrmdiag(i);
  } else {
    // replaced only when complete: a run that fails while writing leaves the
    // earlier file whole
    const pedigreelist_t& pl = pedigreelist;
    RecWriter w(nrm_filename(iped), RecWriter::Mode::whole);
    // the checksum of the later records is written in place at the end
    w.put(nanim, pl.idwec(1, iped), pl.idwec(nanim, iped), logical4(options.siremodel),
          static_cast<int64_t>(nrm_fingerprint(ieff)), int64_t{0});
    // The digest begins after record 1, which holds the checksum itself; patching that field later
    // therefore leaves the digest valid. check_nrmhead starts its own digest at the same record.
    w.start_digest();
    w.put(nr.nnrm, nr.detl, pl.mf_gamma1);
    w.put(std::span<const double>(nr.nrmdiag.data(), static_cast<size_t>(nanim)));
    const linked_list_t& l = linked_list;
    // slot e at index e - 1 of the element arrays
    const int64_t* ifirst = l.ifirst.data();
    const int64_t* inext = l.inext.data();
    const int32_t* ivcol = l.ivcol.data();
    const double* zhz = l.zhz.data();
    // the element records of a block of rows put together by the team
    // (their places from the lengths of the rows), then written in order
    constexpr int32_t rows_per_block = 1 << 16;
    constexpr size_t record_bytes = 24;  // two length fields, two 4-byte and one 8-byte item
    std::vector<int64_t> at;
    std::vector<std::byte> bytes;
    int64_t written = 0;
    for (int32_t j0 = 1; j0 <= nanim; j0 += rows_per_block) {
      const int32_t nj = std::min(rows_per_block, nanim - j0 + 1);
      // The length of row j is put at index j + 1, so that the running sum turns it into the start
      // of each row. Rows of 2, 0 and 3 elements give 0, 2, 2, 5: the third row starts at byte 48
      // and the block takes 120 bytes.
      at.assign(static_cast<size_t>(nj) + 1, 0);
#pragma omp parallel for schedule(static, 1024)
      for (int32_t j = 0; j < nj; ++j) {
        int64_t m = 0;
        for (int64_t e = ifirst[j0 + j - 1]; e > 0; e = inext[e - 1]) ++m;
        at[static_cast<size_t>(j) + 1] = m;
      }
      for (size_t j = 1; j < at.size(); ++j) at[j] += at[j - 1];
      const int64_t n = at.back();
      bytes.resize(static_cast<size_t>(n) * record_bytes);
#pragma omp parallel for schedule(static, 1024)
      // Each row writes only its own byte range, so the threads need no lock and the bytes do not
      // depend on their number.
      for (int32_t j = 0; j < nj; ++j) {
        std::byte* p = bytes.data() + static_cast<size_t>(at[static_cast<size_t>(j)]) * record_bytes;
        const int32_t row = j0 + j;
        for (int64_t e = ifirst[row - 1]; e > 0; e = inext[e - 1]) p = RecWriter::frame(p, ivcol[e - 1], row, zhz[e - 1]);
      }
      w.write_framed(bytes.data(), bytes.size(), n);
      written += n;
    }
    // Record 2 already carries nr.nnrm, so a different number of elements must stop the run before
    // the checksum is entered and the file closed.
    if (written != nr.nnrm) stop_tag("write_nrm count");
    const uint64_t sum = w.digest();
    w.patch(checksum_offset, &sum, sizeof sum);
    w.close();
  }
  free_lnklst(linked_list);
  nr.nrmdiag.clear();
  verbose_lines(ieff, options.siremodel ? "Sire model !" : nullptr);
}

// On a match, nr.nnrm and nr.detl are left set from the file. They may also have been overwritten
// when a later test fails, so they mean nothing unless match is true.
void check_nrmhead(bool& match, int32_t iped, int32_t ieff) {
  const std::string name = nrm_filename(iped);
  match = true;
  // Only reports and clears match; the caller returns itself where reading on makes no sense.
  // Several reasons can thus be printed for one file.
  auto no = [&](const std::string& why) {
    screen() << ff("File with NRM-inverse found - but no match for analysis !") << '\n'
             << ff(" ... ", why) << '\n';
    match = false;
  };
  // the file is derived data: any damage means it is built again
  try {
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(name, ec);
  // A file that does not exist sets ec and ends here too, without an exception.
  if (ec || size < header_bytes) {
    no("header cannot be read: file \"" + name + "\" is too short");
    return;
  }
  RecReader r(name);
  r.set_tolerant(true);
  r.next();
  if (r.left() < 16) {
    no("header cannot be read");
    return;
  }
  const pedigreelist_t& pl = pedigreelist;
  const int32_t nanim = r.get<int32_t>(), id1 = r.get<int32_t>(), idn = r.get<int32_t>();
  const bool sire = (r.get<int32_t>() & 1) != 0;
  const int32_t n = pl.nannew(iped);
  if (nanim != n) {
    no("no. of animals in file " + std::to_string(nanim) + ", in analysis " + std::to_string(n));
    return;
  }
  if (id1 != pl.idwec(1, iped) || idn != pl.idwec(n, iped)) no("first or last animal ID differs");
  if (sire != options.siremodel) no(sire ? "file is for a sire model" : "file is for an animal model");
  if (options.metafounder) no("meta-founder(s) fitted");
  // The length of record 1 tells what it carries: 16 bytes for the four fields alone, 24 with the
  // fingerprint, 32 with the checksum as well.
  bool stamped = r.left() >= 8;
  uint64_t stamp = 0;
  if (stamped) stamp = static_cast<uint64_t>(r.get<int64_t>());
  const bool summed = r.left() >= 8;
  const uint64_t checksum = summed ? static_cast<uint64_t>(r.get<int64_t>()) : 0;
  if (!stamped) no("file carries no fingerprint of pedigree and model");
  else if (stamp != nrm_fingerprint(ieff))
    no("pedigree, covariance structure or options changed since the file was written");
  nnrminverse_t& nr = nnrminverse;
  if (size < header_bytes + (stamped ? 8 : 0)) {
    no("file is incomplete");
    return;
  }
  r.start_digest();
  if (!r.next() || r.left() < 12) {
    no("header cannot be read");
    return;
  }
  nr.nnrm = r.get<int32_t>();
  nr.detl = r.get<double>();
  if (match && size != expected_size(nanim, nr.nnrm)) no("file is incomplete");
  if (!match) return;
  if (!summed) {
    no("file carries no checksum of its contents");
    return;
  }
  // every record is read once: its framing, indices and checksum
  std::string why;
  // The sign is tested first, so a negative count never reaches the element check; why is then
  // still empty and the message supplies its own reason.
  if (nr.nnrm < 0 || !relinv::nrm_elements_sound(r, nanim, nr.nnrm, checksum, why))
    no("file is damaged (" + (nr.nnrm < 0 ? "negative count of elements" : why) + "): it is built again");
  } catch (const RecDamage& d) {
    no("file is damaged (" + std::string(d.what()) + "): it is built again");
  }
}

// An iped below 1 is replaced by the pedigree of effect ieff and handed back. The next record to
// read is the diagonal, or the first element if skipdiag is set. The gamma value in the pedigree
// list is overwritten from the file.
void open_nrm44(RecReader& r, int32_t ieff, int32_t& iped, int32_t& nnrm, double& detl,
                bool skipdiag) {
  if (iped < 1) iped = pedigreelist.iranno(ieff);
  const std::string name = nrm_filename(iped);
  if (options.details) screen() << ff("open_nrm", ieff, iped, " ", name) << '\n';
  if (!std::filesystem::exists(name)) {
    errl(1, ff("Attempting to open file with NRM inverse: ", name, "\""));
    errl(2, ff(" -> file does not seem to exist!"));
    errl(3, ff(" -> this may occur when specifying INCORE storage where not allowed for"));
    write_errlines(1, 3, true);
  }
  r.close();
  r.open(name);
  if (!r.next()) stop_tag("open_nrm44");
  const int32_t nanim = r.get<int32_t>();
  if (!r.next()) stop_tag("open_nrm44");
  nnrm = r.get<int32_t>();
  detl = r.get<double>();
  pedigreelist.mf_gamma1 = r.get<double>();
  if (options.details) screen() << ff("open_nrm", ieff, iped, " ", name, nanim, nnrm, detl) << '\n';
  if (skipdiag && !r.next()) stop_tag("open_nrm44");
}

// Each pedigree gets one column, and all columns share the length of the longest: counts of 10, 40
// and 25 give 40 rows. The counts in nnginv must therefore be known before the call.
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

// A pedigree is read once; later calls return early and leave nr.nnrm, nr.detl and detginv(ieff)
// as they are. Otherwise the shared list store is allocated anew and freed, so it must not be in
// use.
void read_nrmcore(int32_t ieff, int32_t iped, int32_t nanim) {
  nnrminverse_t& nr = nnrminverse;
  if (nr.read_cornrm(iped)) {
    screen() << ff("NRM in core previously read", ieff, iped) << '\n';
    return;
  }
  // Zero makes open_nrm44 look up the pedigree of ieff, while the data go to column iped; the two
  // have to agree.
  int32_t ip = 0;
  RecReader r;
  open_nrm44(r, ieff, ip, nr.nnrm, nr.detl, false);
  geninverse.detginv(ieff) = nr.detl;
  if (!r.next()) stop_tag("nrmrdcore");
  for (int32_t i = 1; i <= nanim; ++i) nr.cor_nrmdia(i, iped) = r.get<double>();
  alloc_lnklst(linked_list, nanim, nr.nnrm, true);
  // Element records carry a column and a row but no row pointers, so they pass through the list
  // store, from which store_incore derives the pointers. The column comes first, as in write_nrm.
  for (int32_t e = 1; e <= nr.nnrm; ++e) {
    if (!r.next()) stop_tag("nrmrdcore");
    const int32_t col = r.get<int32_t>(), row = r.get<int32_t>();
    const double v = r.get<double>();
    bool error = false;
    lnkzhz(linked_list, row, 1, &col, &v, true, error);
    if (error) stop_tag("nrmrdcore");
  }
  r.close();
  store_incore(iped, nanim, nr.nnrm);
  free_lnklst(linked_list);
  // Set last, so that the flag stands only for a column that has been filled completely.
  nr.read_cornrm(iped) = true;
  verbose_lines(ieff, "Succesfully read from file for in-core storage");
}

}  // namespace tvn
