// The capacity of a sparse store chosen by the user ("--choozhz").
#include <iostream>
#include <string>

#include "common/freeread.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/units.h"
#include "mme/mme.h"

namespace tvn {

// The cases are tried in a fixed order and the first that applies decides. With the option off, m
// keeps the value it came with; a preset above 4 comes before a saved value, which counts only
// while equations are being redone. On entry m must hold the automatic choice, since the prompt
// shows it.
void choose_zhz(int64_t& m, std::istream& in) {
  if (!options.choosezhz) return;
  if (numbers.newczhz > 4) {
    m = numbers.newczhz;
    return;
  }
  if (options.redoeqns && mmequations.savenn > 0) {
    m = mmequations.savenn;
    if (options.verbose)
      screen() << ff("Max, no. of elements in ZHZ set to previously", "chosen value", m) << '\n';
    return;
  }
  const int64_t limit = options.solvitonly ? parameters.maxzhzits : parameters.maxzhz;
  for (;;) {
    screen() << ff("Type in your choosen for max. no. of elements in ZHZ ") << '\n'
             << ff("... automatic choice would have been", m) << '\n'
             << ff("... maximum allowed is              ", limit) << '\n';
    screen().flush();
    // one integer; lines without a value are passed over
    std::string line;
    int64_t v = 0;
    ReadStatus st = ReadStatus::end;
    // A blank line leaves the status at end, so the next line is read. When the input itself runs
    // out the status is still end, and the error branch below is taken instead of another prompt.
    while (st == ReadStatus::end && std::getline(in, line)) {
      FreeReader r(line);
      st = r.next(v);
    }
    if (st != ReadStatus::ok) {
      errl(1, ff("Error when trying to read no. of NNZ required "));
      write_errlines(1, 1, true);
    }
    if (v > 0) {
      // The answer is also kept in savenn, so a later call with redoeqns set returns it without
      // asking again.
      m = mmequations.savenn = v;
      errl(1, ff("Variable MAXZHZ set to user-specified value= ", v));
      write_errlines(1, 1, false);
      return;
    }
    screen() << ff("Invalid integer no. given?", v) << '\n'
             << ff("(value must be between 1 and", numbers.ibig - 1, ")") << '\n';
  }
}

void choose_zhz(int64_t& m) { choose_zhz(m, std::cin); }

}  // namespace tvn
