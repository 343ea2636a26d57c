// The social pass of a replicate: a record is influenced by the social
// effects of its group mates, not by its own. The records built with the
// individual's own social effect are read back, that value is replaced by
// the mates' social values at the record's level of the control variable,
// diluted by the group size as the analysis dilutes them, and the final
// lines are written.
#include <filesystem>

#include "common/datafile.h"
#include "common/datavecs.h"
#include "common/messages.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/socialeffects.h"
#include "mme/mme.h"
#include "simulation/simrun.h"

namespace tvn::sim {

void SimRun::make_social() {
  const auto& se = socialeffects;
  const auto& d = datavecs;
  social_out.close();
  RecReader in(social_name);
  structure_in.rewind();
  for (int32_t s = 1; s <= numbers.nsubject; ++s) {
    read_structure();
    for (int32_t r = 1; r <= nlines; ++r) {
      if (!in.next()) stop_tag("social scratch: fewer records than written");
      const int32_t t = in.get<int32_t>();
      in.get(datrec.data(), static_cast<size_t>(datrec.size()));
      in.get(compsim.data(), static_cast<size_t>(compsim.size()));
      const int32_t ks = se.ksocial(t), col = mudmap.tr_dcolno(t);
      const double y = datrec(col);
      if (y == static_cast<double>(datafile.missvalue(t))) continue;
      const int32_t g = d.igroup(r), n = g >= 1 ? se.nmates(g, t) : 0;
      double v = y - compsim(ks);
      if (n >= 2) {
        const int32_t self = d.iraand(ks, r);
        double mates = 0.0;
        for (int32_t i = 1; i <= n; ++i) {
          const int32_t a = se.idmates(i, g, t);
          if (a != self) mates += rr_value(ks, t, a, r);
        }
        v += dilution_factor(n, t) * mates;
      }
      datrec(col) = v;
      out << record_line(t);
    }
  }
  in.close();
  std::error_code ec;
  std::filesystem::remove(social_name, ec);
}

}  // namespace tvn::sim
