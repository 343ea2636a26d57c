// The sparse path of the invert-only run: ordering, symbolic and numeric
// Cholesky factorisation, the inverse within the pattern of the factor (or
// the factor alone, or sampled diagonals of the inverse), and its result
// files.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/filenames.h"
#include "common/freeread.h"
#include "common/iinversion.h"
#include "common/linked_list.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/parameters.h"
#include "common/singlestep.h"
#include "common/sparse.h"
#include "common/units.h"
#include "likelihood/likelihood.h"
#include "mme/mme.h"
#include "ordering/ordering.h"
#include "relinv/relinv.h"
#include "runmodes/inv_internal.h"
#include "runmodes/inverse_only.h"

namespace tvn {

using namespace inv;

void write_spmatrix(const factor_t& f, const Vec<int32_t>& ivperm, int32_t n,
                    const std::string& name, std::string_view label, int64_t& count,
                    std::vector<std::string>& lines) {
  TextOut o(name);
  lines.push_back(f3("Output file: " + std::string(label) + " of sparse matrix", dq(name)));
  count = 0;
  std::string buf;
  constexpr size_t chunk = size_t{1} << 20;
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t g = ivperm(i);
    append_element(buf, g, g, f.dia(i));
    buf += '\n';
    ++count;
    const int64_t shift = f.ixvec2(i) - f.ixvec1(i);
    for (int64_t p = f.ixvec1(i); p < f.ixvec1(i + 1); ++p) {
      append_element(buf, g, ivperm(f.ixsub(shift + p)), f.xspars(p));
      buf += '\n';
      ++count;
    }
    if (buf.size() >= chunk) {
      o.write(buf.data(), static_cast<std::streamsize>(buf.size()));
      buf.clear();
    }
  }
  o.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  o.close();
  if (!label.empty() && label[0] == 'P')
    lines.push_back(f0("   NB: Sparse matrix inverse: \"structural\" SUBSET only !"));
}

namespace {

// The identities of the n rows from the codes file (a running number and
// the identity per line); empty when the file is missing, and, with a
// screen line, when it is short of n lines or holds a line it cannot read.
std::vector<int32_t> read_codes(const std::string& name, int32_t n) {
  std::vector<int32_t> id;
  LineReader in;
  if (in.open(name) != 0) return id;
  id.reserve(static_cast<size_t>(n));
  std::string_view line;
  while (static_cast<int32_t>(id.size()) < n && in.next(line)) {
    FreeReader r(line);
    int32_t run = 0, code = 0;
    if (r.next(run) != ReadStatus::ok || r.next(code) != ReadStatus::ok) break;
    id.push_back(code);
  }
  in.close();
  if (static_cast<int32_t>(id.size()) == n) return id;
  screen() << ff("read error from ", name, " abandon reading original IDs") << '\n';
  return {};
}

// The diagonal of the inverse: of the partial inverse (dia in the ordered
// system, ieqnew the map from input index), or the sampled estimates (dia
// by input index).
void write_spdiags(const Vec<double>& dia, const Vec<int32_t>& ieqnew, const iinversion_t& inv,
                   bool sampled, const std::string& input, int32_t n, std::vector<std::string>& out) {
  std::vector<int32_t> id;
  std::string name = inv_result_name(input, ".diainv");
  if (inv.hdiagonal) {
    name = inv_sibling_name(input, "hdiags");
    if (!sampled) id = read_codes(inv_sibling_name(input, "codes"), n);
  }
  out.push_back(f3("Output file: Diagonal elements of inverse", dq(name)));
  TextOut o(name);
  std::string line;
  for (int32_t l = 1; l <= n; ++l) {
    line.clear();
    const double v = sampled ? dia(l) : dia(ieqnew(l));
    if (id.empty()) append_element(line, l, v);
    else append_element(line, l, id[static_cast<size_t>(l - 1)], v);
    o << line << '\n';
  }
  o.close();
  if (sampled) {
    out.push_back(f2("   No. of Gibbs samples", inv.inv_ngibbs));
    out.push_back(f2("   Size of \"burn-in\"", inv.inv_nburn));
    out.push_back(f2("   Thinning rate used ", inv.inv_nthin));
    out.push_back(f2("   Total samples used ", inv.neffs));
  }
}

// The lines that close both kinds of run, then the end.
[[noreturn]] void closing(std::vector<std::string>& out) {
  out.push_back(f1("Operational zero used    ", zero12));
  if (options.fudge_diags) out.push_back(f1("Fudge factor added to diagonals ", numbers.fudge_factor));
  print_lines(out);
  tavrindone();
}

// The adjacency of build_adj without the rows' own indices, in 32-bit
// pointers for the orderings (which take no self-edges).
void ordering_structure(linked_list_t& l, int32_t n, Vec<int32_t>& xadj) {
  alloc_or_stop("all iwork", [&] { xadj.alloc(int64_t{n} + 1); });
  int64_t out = 1;
  for (int32_t i = 1; i <= n; ++i) {
    const int64_t p0 = l.ifirst(i), p1 = l.ifirst(i + 1);
    xadj(i) = static_cast<int32_t>(out);
    for (int64_t p = p0; p < p1; ++p)
      if (l.ivcol(p) != i) l.ivcol(out++) = l.ivcol(p);
  }
  xadj(n + 1) = static_cast<int32_t>(out);
}

}  // namespace

void sparse_inverse(int32_t n, int64_t elements, const inv_step_hook& hook) {
  const auto step = [&](const char* s) {
    if (hook) hook(s);
  };
  const std::string& input = filenames.invinfile;
  const double fudge = options.fudge_diags ? numbers.fudge_factor : 0.0;
  std::vector<std::string> out;

  // capacity of the row-linked store: a quarter to spare
  int64_t q = static_cast<int64_t>(static_cast<double>(elements) * 1.25);
  choose_zhz(q);
  q = std::max<int64_t>(1, std::min<int64_t>(q, parameters.maxzhz));
  MatrixLines lines(in_unit(1), iinversion.header, n);
  linked_list_t& l = linked_list;
  const auto read_store = [&](bool values) {
    if (options.supernode) get_spmatrix_new(l, lines, n, q, values);
    else get_spmatrix(l, lines, n, q, values);
  };
  read_store(options.harville);
  step("reading 1");

  if (options.harville) {
    in_unit_close(1);
    approx_diagibbs(l, n, iinversion, std::max(1, singlestep.nthread), sparse.dia);
    step("gibbs");
    write_spdiags(sparse.dia, orders.ieqnew, iinversion, true, input, n, out);
    step("writing");
    closing(out);
  }

  orders_t& o = orders;
  alloc_or_stop("allivperm", [&] {
    o.invprm.alloc(int64_t{n} + 1);
    o.ivperm.alloc(int64_t{n} + 1);
    o.ieqnew.alloc(n);
  });
  numbers.nsrow = n;
  if (iinversion.spa_order == "YES") {
    build_adj(l, n);
    if (o.order_type <= 0) o.order_type = 2;
    Vec<int32_t> xadj;
    ordering_structure(l, n, xadj);
    int64_t nofsub = 0;
    find_order(n, xadj, l.ivcol, o, nofsub);
  } else {
    for (int32_t i = 1; i <= n; ++i) o.invprm(i) = o.ivperm(i) = i;
  }
  step("ordering");

  read_store(false);
  build_adj(l, n);
  l.inext.clear();
  step("reading 2");

  factor_t& f = sparse;
  f.maxsub = std::min<int64_t>(2 * q, parameters.maxzhz);
  alloc_or_stop("IXSUB", [&] {
    f.ixvec1.alloc(int64_t{n} + 1);
    f.ixvec2.alloc(int64_t{n} + 1);
    f.ixsub.alloc(f.maxsub);
  });
  int32_t flag = 0;
  ssmbfct(n, l.ifirst, l.ivcol, o.ivperm, o.invprm, f, flag);
  free_lnklst(l);
  out.push_back(f2("End of \"SMBFCT\": maxsub", f.maxsub));
  out.push_back(f2("                 maxlnz", f.maxlnz));
  out.push_back(f1("                 nnops", factor_opcount(f, n)));
  print_lines(out);
  step("symbolic");

  alloc_or_stop("XSPARS", [&] {
    f.xspars.alloc(f.maxlnz);
    f.dia.alloc(n);
  });
  step("storage");
  for (int32_t i = 1; i <= n; ++i) o.ieqnew(i) = o.invprm(i);
  get_spmatrix2(f, o.ieqnew, lines, fudge, true);
  step("reading 3");
  // the matrix's diagonal in the new order, for the test of the pivots
  const std::vector<double> diag(f.dia.begin(), f.dia.end());

  if (options.supernode) {
    count_nodes(f, n);
    // a supernode that was not positive definite: by columns from the start
    if (jvgsfct_right_nodes(n, f) != 0) {
      f.nodes_failed = true;
      get_spmatrix2(f, o.ieqnew, lines, fudge);
    }
  }
  if (!use_supernodes(f)) {
    ggsfct(0, n, f, flag, numbers.zero, options.verbose);
    if (flag != 0) {
      not_pd_lines(input, o.ivperm(flag), n);
      errl(1, ff("***** ERROR in sparse matrix factorisation "));
      errl(2, ff("      matrix is not positive definite !!!"));
      write_errlines(1, 2, true);
    }
  }
  in_unit_close(1);
  check_pivots(input, n, std::vector<double>(f.dia.begin(), f.dia.end()), diag, &o.ivperm);
  step("numeric");

  int32_t rank = 0;
  double logdet = 0;
  for (int32_t i = 1; i <= n; ++i)
    if (f.dia(i) >= zero12) {
      ++rank;
      logdet += std::log(f.dia(i));
    }
  logdet *= 2;

  int64_t count = 0;
  if (iinversion.hchol_out) {
    write_spmatrix(f, o.ivperm, n, inv_sibling_name(input, "chlsky"), "Cholesky factor", count, out);
    out.push_back(f2("No. of non-zero elements ", count));
    out.push_back(f1("Log determinant of input matrix ", logdet));
    out.push_back(f1("Operational zero used    ", zero12));
    if (options.fudge_diags) out.push_back(f1("Fudge factor added to diagonals ", numbers.fudge_factor));
    print_lines(out);
    if (iinversion.cholfac_only) tavrindone();
    count = 0;
  }

  if (use_supernodes(f)) takainv_nodes(f, n, 0, nullptr);
  else takaha_inverse(f, n, 0, nullptr);
  step("inverse");

  if (iinversion.inv_out)
    write_spmatrix(f, o.ivperm, n, inv_result_name(input, ".inv"), "Partial inverse", count, out);
  write_spdiags(f.dia, o.ieqnew, iinversion, false, input, n, out);
  const std::string ndet = inv_result_name(input, ".det");
  out.push_back(f3("Output file: Log determinant of input matrix", dq(ndet)));
  TextOut det(ndet);
  det << det_line(logdet, input) << '\n';
  det.close();
  if (count > 0) out.push_back(f2("No. of non-zero elements ", count));
  out.push_back(f2("Rank of matrix found     ", rank));
  out.push_back(f1("Log determinant of input matrix ", logdet));
  step("writing");
  closing(out);
}

}  // namespace tvn
