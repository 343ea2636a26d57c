// The marker-count file rewritten as a SNP-count file ("--mrk2snp"): the
// counts of every genotyped animal, one line per animal in the marker
// file, become one line per marker with one digit per animal in the order
// of the marker file, the integer text form the SNP-by-SNP analysis reads.
#include <cmath>
#include <filesystem>
#include <string>

#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/labels.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "genomic/genomic.h"
#include "snp/snp.h"

namespace tvn {

void convert_mrk2snp() {
  // every animal of the file, in file order
  singlestep.nanim22 = -99;
  mems.use_hashtab = false;
  read_markers();

  const int32_t n = singlestep.nanim22, p = mems.nsnp;
  const std::string out = rtrim(filenames.qtlfrqfile);
  const bool existed = std::filesystem::exists(out);
  // the new file goes in place whole: an existing one (an input of the
  // SNP-by-SNP analysis) stays as it was until the conversion is complete
  TextOut f;
  f.open(out, OutMode::whole);
  std::string line;
  for (int32_t k = 1; k <= p; ++k) {
    line.assign(static_cast<size_t>(n), ' ');
    const double* col = n > 0 ? &mems.xmm2(1, k) : nullptr;
    // the reader has checked every count to lie in 0..2; halves go away from zero
    for (int32_t i = 0; i < n; ++i) line[static_cast<size_t>(i)] = static_cast<char>('0' + static_cast<int>(std::round(col[i])));
    f << line << '\n';
  }
  f.close();

  int l = 0;
  errl(++l, ff("Converted marker counts file ", dq(rtrim(filenames.hmmarkerfile)), " to ", dq(out)));
  errl(++l, ff("Number of markers specified =", p));
  errl(++l, ff("Number of genotypes found   =", n));
  if (existed) errl(++l, ff("The file ", dq(out), " that existed before was replaced"));
  write_errlines(1, l, false);
  tavrindone();
}

}  // namespace tvn
