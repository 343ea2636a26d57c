#include "estimation/avinfo.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

#include "common/derivs.h"
#include "common/estimates.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"

namespace tvn {

namespace {

// name written whole through its temporary name name + ".part"
void write_whole(const std::string& name, const std::function<void(std::ostream&)>& body) {
  const std::string part = name + ".part";
  std::error_code ec;
  {
    std::ofstream out(part, std::ios::trunc);
    if (out) body(out);
    out.close();
    if (!out) ec = std::make_error_code(std::errc::io_error);
  }
  if (!ec) std::filesystem::rename(part, name, ec);
  if (ec) {
    std::filesystem::remove(part, ec);
    errl(1, ff("Error writing file \"" + name + "\""));
    errl(2, ff("   -> the average-information matrix could not be saved"));
    write_errlines(1, 2, true);
  }
}

// one element line per element of the upper triangle by rows
void elements(std::ostream& out, const Vec<double>& h, int32_t p, double sign) {
  int64_t k = 0;
  for (int32_t i = 1; i <= p; ++i)
    for (int32_t j = i; j <= p; ++j) out << ff(i, j, sign * h(++k)) << '\n';
}

}  // namespace

void write_avinfo(double logl) {
  const auto& e = estimates;
  const int32_t p = e.nparm;
  write_whole(rtrim(filenames.aiparsfile), [&](std::ostream& out) {
    out << ff(logl, p) << '\n';
    if (options.aireml) {
      elements(out, derivs.der2, p, 1.0);
      out << ff(" ") << '\n';
    }
    const int64_t n = e.index.allocated() ? e.index.extent(1) : 0;
    for (int32_t k = 0; k <= numbers.krand; ++k) {
      std::string l = padto(e.para_form(k), 8) + (e.logdiagonals(k) ? " T" : " F");
      for (int64_t i = 1; i <= n; ++i) {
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
    elements(out, derivs.devl2, p, -1.0);
  });
}

}  // namespace tvn
