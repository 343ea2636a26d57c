// "AllSolutions.dat" and "AllSolutions.BIN": one record per solution, in
// fixed columns and in binary (the type in 3 bytes, five 4-byte integers,
// two 8-byte reals: 39 bytes between the length fields).
#include "output/allsolns.h"

#include <string>

#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/recfile.h"
#include "common/units.h"

namespace tvn {

namespace {

struct Exports {
  TextOut txt;
  RecWriter bin;
  bool open = false;
};

Exports& exports() {
  static Exports e;
  return e;
}

const FFormat& layout() {
  static const FFormat f(allsolns_layout);
  return f;
}

}  // namespace

void open_allsolns() {
  Exports& e = exports();
  if (e.open) close_allsolns();
  e.txt.open(std::string(allsolns_txtfile));
  e.bin.open(std::string(allsolns_binfile), RecWriter::Mode::whole);
  e.open = true;
}

bool allsolns_isopen() { return exports().open; }

std::string allsolns_line(const allsolns_rec& r) {
  return layout().line({padto(r.type, 3), r.i1, r.i2, r.i3, r.i4, r.i5, r.solution, r.serror,
                        padto(r.name1, 20), padto(r.name2, 20)});
}

void put_allsolns(const allsolns_rec& r) {
  Exports& e = exports();
  if (!e.open) return;
  e.txt << allsolns_line(r) << '\n';
  const std::string type = padto(r.type, 3);
  e.bin.put(Chars{type, 3}, r.i1, r.i2, r.i3, r.i4, r.i5, r.solution, r.serror);
}

void close_allsolns() {
  Exports& e = exports();
  if (!e.open) return;
  e.open = false;
  e.txt.close();
  e.bin.close();  // without any record the binary file is still replaced, by an empty one
}

}  // namespace tvn
