/*
 * Builds the text of a file in memory and passes it on in one call, so the target is replaced only
 * after formatting has finished. The one-argument write_avinfo forwards the shared estimates and
 * derivs; the other writes log L, der2 under AI-REML and the parameterisation, then, under AI-REML
 * without options.principal, log L and devl2 with its sign reversed.
 */
#include "estimation/avinfo.h"

#include <functional>
#include <sstream>
#include <string>

#include "common/derivs.h"
#include "common/estimates.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/wholefile.h"

namespace tvn {

namespace {

// name written whole (through its temporary name name + ".part")
void write_whole(const std::string& name, const std::function<void(std::ostream&)>& body) {
  std::ostringstream text;
  body(text);
  replace_text_file(name, text.str());
}

// one element line per element of the upper triangle by rows
void elements(std::ostream& out, const Vec<double>& h, int32_t p, double sign) {
  // k steps through the half-stored h in the order of the loops: for p = 3, h(4) is element (2,
  // 2).
  int64_t k = 0;
  for (int32_t i = 1; i <= p; ++i)
    for (int32_t j = i; j <= p; ++j) out << ff(i, j, sign * h(++k)) << '\n';
}

}  // namespace

void write_avinfo(double logl) { write_avinfo(logl, estimates, derivs); }

void write_avinfo(double logl, const estimates_t& e, const derivs_t& d) {
  const int32_t p = e.nparm;
  write_whole(rtrim(filenames.aiparsfile), [&](std::ostream& out) {
    out << ff(logl, p) << '\n';
    if (options.aireml) {
      elements(out, d.der2, p, 1.0);
      out << ff(" ") << '\n';
    }
    const int64_t n = e.index.allocated() ? e.index.extent(1) : 0;
    for (int32_t k = 0; k <= numbers.krand; ++k) {
      std::string l = padto(e.para_form(k), 8) + (e.logdiagonals(k) ? " T" : " F");
      for (int64_t i = 1; i <= n; ++i) {
        // Wraps after 40 indices: 85 of them give lines of 40, 40 and 5, with name and flag only
        // on the first.
        if (i > 1 && (i - 1) % 40 == 0) {
          out << l << '\n';
          l.clear();
        }
        l += fmt_i(e.index(i, k), 3);
      }
      out << l << '\n';
    }
  });
  if (options.principal || !options.aireml) return;
  write_whole(rtrim(filenames.aicovsfile), [&](std::ostream& out) {
    out << ff(logl) << '\n';
    elements(out, d.devl2, p, -1.0);
  });
}

}  // namespace tvn
