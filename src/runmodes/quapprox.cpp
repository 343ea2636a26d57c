// The quadratic-approximation run: the best point of the series and the
// best on either side of it, the vertex of the parabola through them with
// its standard error, and copies of the parameter file (and of
// "HinvOverride") with the factor set to the new value.
#include "runmodes/quapprox.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <fstream>
#include <string>
#include <vector>

#include "common/filenames.h"
#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/freeread.h"
#include "common/geninverse.h"
#include "common/hhinverse.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/ppline.h"
#include "common/socialeffects.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "parfile/parfile.h"
#include "runmodes/runmodes.h"

namespace tvn {

namespace {

// The parabola through the three points as g = a t^2 + b t in the factor
// centred on the middle point and scaled by the larger distance s of an
// outer point from it, t = (x / m - c) / s, and g = f - f[1]: no square of a
// factor overflows or cancels, whatever the factors' size and spread (m is
// 1, or the largest size of a factor where a distance between two would
// overflow; the vertex is x = m (c + s t)). Flat (no curvature beyond the
// rounding of its terms) or not finite: ok false.
struct parabola_t {
  double m = 0, c = 0, s = 0, a = 0, b = 0;
  bool ok = false;
};

parabola_t parabola(const double* x, const double* f) {
  parabola_t p;
  if (!std::isfinite(x[0]) || !std::isfinite(x[1]) || !std::isfinite(x[2])) return p;
  p.m = std::isfinite(x[0] - x[1]) && std::isfinite(x[2] - x[1])
            ? 1.0
            : std::max({std::abs(x[0]), std::abs(x[1]), std::abs(x[2])});
  const double u0 = x[0] / p.m, u2 = x[2] / p.m;
  p.c = x[1] / p.m;
  p.s = std::max(std::abs(u0 - p.c), std::abs(u2 - p.c));
  if (!(p.s > 0)) return p;
  const double t0 = (u0 - p.c) / p.s, t2 = (u2 - p.c) / p.s;
  const double g0 = f[0] - f[1], g2 = f[2] - f[1];
  const double d = t0 * t2 * (t0 - t2);
  const double num = g0 * t2 - g2 * t0;
  const double eps = std::numeric_limits<double>::epsilon();
  if (d == 0 || !std::isfinite(num) || std::abs(num) <= 4 * eps * (std::abs(g0 * t2) + std::abs(g2 * t0))) return p;
  p.a = num / d;
  p.b = (t0 * t0 * g2 - t2 * t2 * g0) / d;
  p.ok = std::isfinite(p.a) && std::isfinite(p.b) && p.a != 0;
  return p;
}

}  // namespace

double quapprox(const double* x, const double* f, bool& fail) {
  const parabola_t p = parabola(x, f);
  const double v = p.ok ? p.m * (p.c + p.s * (-p.b / (2 * p.a))) : 0;
  fail = !p.ok || !std::isfinite(v);
  if (fail) {
    screen() << ff("QUAPPROX: approximation failed") << '\n'
             << ff("... the three points give no parabola with a maximum: their log likelihoods lie on a line,"
                   " or a factor or log likelihood is not a finite number")
             << '\n';
    return 0;
  }
  return v;
}

double quapprse(const double* x, const double* f) {
  // the curvature in the factor itself is a / (m s)^2
  const parabola_t p = parabola(x, f);
  const double se = p.ok ? p.m * (p.s / std::sqrt(2 * std::abs(p.a))) : 0;
  if (!p.ok || !std::isfinite(se)) {
    screen() << ff("QUAPPRSE: approximation of s.e. failed") << '\n';
    return 0;
  }
  return se;
}

namespace {

constexpr int width = ppline_t::width;

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  return b == std::string::npos ? std::string() : rtrim(s.substr(b));
}

// A value of "last_qapprox": 12 columns with 5 decimals, or the E form
// after a blank where these would not hold it (too large, or small but not
// 0).
std::string qapprox_field(double v) {
  const std::string f = fmt_f(v, 12, 5);
  if (f.find('*') == std::string::npos && (v == 0 || std::abs(v) >= 1e-4)) return f;
  char b[32];
  std::snprintf(b, sizeof b, "%12.5E", v);
  return b[0] == ' ' ? std::string(b) : " " + std::string(b);
}

// Columns (from 0) of the word after the one holding column c, [b, e);
// b = npos when there is none.
struct word_t {
  size_t b = std::string::npos, e = std::string::npos;
};
word_t word_after(const std::string& l, size_t c) {
  while (c < l.size() && l[c] != ' ') ++c;
  while (c < l.size() && l[c] == ' ') ++c;
  if (c >= l.size()) return {};
  word_t w{c, l.find(' ', c)};
  if (w.e == std::string::npos) w.e = l.size();
  return w;
}

// The kinds of factor the parameter file uses, by the key of the line
// holding it.
std::vector<std::string> factors_in_use() {
  std::vector<std::string> in_use;
  if (pedigreelist.dosage) in_use.emplace_back("dosage-compensation factor (\"PED ... +SEX\")");
  if (options.socialint) in_use.emplace_back("social dilution factor (\"SOCIAL\")");
  if (geninverse.ggkernel) in_use.emplace_back("kernel bandwidth (\"KERNEL\")");
  if (options.metafounder) in_use.emplace_back("metafounder value (\"METAFOUNDER\")");
  if (hhinverse.hlambda >= 0) in_use.emplace_back("H-inverse lambda (\"HINV LAMBDA\")");
  return in_use;
}

struct point_t {
  double x = 0, f = -1e35;
};

// The points of the file: factor and log L, the first two values of each
// line up to the first line that does not hold them.
std::vector<point_t> read_points(const std::string& name) {
  LineReader in;
  if (const int err = in.open(name); err != 0) file_open_failed(name, err, false, "file");
  std::vector<point_t> pts;
  std::string l;
  while (in.next(l)) {
    FreeReader r(l);
    point_t p;
    if (r.next(p.x) != ReadStatus::ok || r.next(p.f) != ReadStatus::ok) break;
    pts.push_back(p);
  }
  in.close();
  return pts;
}

// The line of the parameter file changed for the new value xnew; false when
// no rule applies.
bool new_line(std::string& l, double xnew) {
  const std::string key = upper(l.substr(0, std::min<size_t>(3, l.size())));
  if (key == "PED" && pedigreelist.dosage) {
    const size_t p = l.find("+SEX");
    if (p == std::string::npos) return false;
    l = l.substr(0, p + 4) + trimmed(fmt_f(xnew, 10, 6));
    return true;
  }
  if (key == "SOC" && options.socialint) {
    const size_t c = std::min<size_t>(static_cast<size_t>(std::max(socialeffects.i2soc, 0)), l.size());
    l = padto(l.substr(0, c), c) + "  " + fmt_f(xnew, 9, 6) + "  " + socialeffects.dilmode;
    return true;
  }
  if (key == "KER" && geninverse.ggkernel) {
    if (upper(l.substr(0, std::min<size_t>(6, l.size()))) != "KERNEL") return false;
    const word_t name = word_after(l, 0);
    const int32_t k = geninverse.krndgk;
    if (name.b == std::string::npos || k < 0 || k > model.krandom.ubound()) return false;
    if (l.substr(name.b, name.e - name.b) != rtrim(model.krandom(k))) return false;
    const word_t band = word_after(l, name.b);
    if (band.b == std::string::npos) return false;
    l = l.substr(0, band.b) + real_text(geninverse.log_bandw ? std::exp(xnew) : xnew);
    return true;
  }
  // the word after the keyword ("METAFOUNDER value", "HINV LAMBDA value")
  const word_t w = word_after(l, 0);
  if (key == "MET" && options.metafounder) {
    if (w.b == std::string::npos) return false;
    l = l.substr(0, w.b) + real_text(xnew);
    return true;
  }
  if (key == "HIN" && hhinverse.hlambda >= 0) {
    if (w.b == std::string::npos) return false;
    const std::string code = upper(l.substr(w.b, w.e - w.b));
    if (!code.starts_with("LAM")) return false;
    l = l.substr(0, w.b) + code + " " + real_text(xnew);
    return true;
  }
  return false;
}

// "tvnnew.par": the parameter file with the line of the factor changed.
void new_parfile(double xnew) {
  const std::string name = rtrim(filenames.parfile);
  if (!std::filesystem::exists(name)) return;
  LineReader in;
  if (const int err = in.open(name); err != 0) file_open_failed(name, err, false, "file");
  std::string text, l;
  bool changed = false;
  while (in.next(l)) {
    l = trimmed(l.substr(0, std::min<size_t>(l.size(), width)));
    if (new_line(l, xnew)) {
      changed = true;
      if (l.size() > static_cast<size_t>(width)) {
        errl(1, ff("QUAPPROX: the new line of the parameter file would be longer than 90 columns"));
        errl(2, ff("\"", l, "\""));
        errl(3, ff("... shorten that line of \"", name, "\" and run again; \"tvnnew.par\" is not written"));
        write_errlines(1, 3, true);
      }
    }
    text += l + "\n";
  }
  in.close();
  replace_text_file("tvnnew.par", text);
  if (changed) screen() << ff("Written out parameter file \"tvnnew.par\" - check it! ") << '\n';
}

// "HinvOverrideNew": "HinvOverride" read by the parameter-file line rules,
// its lambda line replaced.
void new_override(double xnew, double se) {
  const std::string name = "HinvOverride";
  if (!std::filesystem::exists(name)) return;
  std::ifstream in(name);
  if (!in) file_open_failed(name, errno, false, "file");
  std::istream* before = pline_input();
  set_pline_input(&in);
  struct Restore {
    std::istream* s;
    ~Restore() { set_pline_input(s); }
  } restore{before};
  std::string text;
  bool replaced = false;
  int32_t status = 0;
  for (get_pline(status); status == 0; get_pline(status)) {
    std::string l = rtrim(ppline.pline);
    const size_t e = l.find(' ');
    const std::string first = l.substr(0, e);
    if (first.size() == 1) continue;
    if (upper(first).starts_with("LAM")) {
      l = "LAMBDA" + fmt_f(xnew, 10, 5) + fmt_f(se, 10, 5);
      replaced = true;
    }
    text += l + "\n";
  }
  replace_text_file("HinvOverrideNew", text);
  if (replaced) screen() << ff("Written out file \"HinvOverrideNew\" with the new lambda - check it! ") << '\n';
}

}  // namespace

void quad_approx() {
  const std::vector<std::string> in_use = factors_in_use();
  if (in_use.size() > 1) {
    errl(1, ff("QUAPPROX: more than one factor in use - which is to be changed?"));
    for (size_t i = 0; i < in_use.size(); ++i) errl(static_cast<int>(i) + 2, ff("... ", in_use[i]));
    write_errlines(1, static_cast<int>(in_use.size()) + 1, true);
  }
  const std::vector<point_t> pts = read_points(rtrim(filenames.quapproxfile));
  // the factors, the vertex and its s.e. are shown in F fields where these
  // hold them, else in the E form (edit_fe): factors of any size keep their
  // digits
  size_t mid = pts.size();
  for (size_t i = 0; i < pts.size(); ++i) {
    screen() << fmt_i(static_cast<int64_t>(i) + 1, 4) << edit_fe(pts[i].x, 12, 6) << fmt_f(pts[i].f, 20, 6) << '\n';
    if (pts[i].f > -1e35 && (mid == pts.size() || pts[i].f > pts[mid].f)) mid = i;
  }
  if (mid == pts.size()) stop_tag("no points");
  double x[3] = {0, pts[mid].x, 0}, f[3] = {-1e35, pts[mid].f, -1e35};
  for (size_t i = 0; i < pts.size(); ++i) {
    if (i == mid) continue;
    if (pts[i].x < x[1] && pts[i].f > f[0]) {
      x[0] = pts[i].x;
      f[0] = pts[i].f;
    } else if (pts[i].x > x[1] && pts[i].f > f[2]) {
      x[2] = pts[i].x;
      f[2] = pts[i].f;
    }
  }
  if (f[0] < -1e34 || f[1] < -1e34 || f[2] < -1e34) {
    errl(1, ff("-> triplet not valid - check points available"));
    errl(2, ff("Factor ", x[0], x[1], x[2]));
    errl(3, ff("LogLike", f[0], f[1], f[2]));
    write_errlines(1, 3, true);
  }
  screen() << ff("Triplet of points selected:") << '\n';
  screen() << " Factor " << edit_fe(x[0], 18, 6) << edit_fe(x[1], 18, 6) << edit_fe(x[2], 18, 6) << '\n';
  screen() << " LogLike" << fmt_f(f[0], 18, 3) << fmt_f(f[1], 18, 3) << fmt_f(f[2], 18, 3) << '\n';

  // the vertex and the standard error of the parabola
  auto vertex = [&](const double* xs) {
    bool fail = false;
    const double v = quapprox(xs, f, fail);
    screen() << " Optimum of parabola at     " << edit_fe(v, 10, 6) << '\n';
    screen() << " ... change from previous  " << edit_fe(v - xs[1], 10, 6) << '\n';
    if (fail) stoptavrin();
    return v;
  };
  auto std_error = [&](const double* xs) {
    const double se = quapprse(xs, f);
    screen() << " ... approximate std. error" << edit_fe(se, 10, 6) << '\n';
    return se;
  };
  // the curvature, and so the standard error, is that of the parabola
  // whichever way and however far the vertex moves: the middle point has
  // the largest log L, so the vertex lies between the outer points
  const double xnew = vertex(x);
  double se = std_error(x);
  replace_text_file("last_qapprox", qapprox_field(xnew) + qapprox_field(se) + "  quapprox\n");

  if (geninverse.ggkernel && geninverse.log_bandw) {
    // the bandwidth itself: the vertex on its scale is only shown
    const double ex[3] = {std::exp(x[0]), std::exp(x[1]), std::exp(x[2])};
    vertex(ex);
    se = std_error(ex);
  }
  new_parfile(xnew);
  new_override(xnew, se);
  tavrindone();
}

}  // namespace tvn
