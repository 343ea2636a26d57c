// Switches between alternative implementations (SPECIAL option TRYME).
#pragma once

namespace tvn {

struct tryme_t {
  bool ttryme = false;      // a TRYME option was given
  bool qhq_trynew = false;
  bool nrm_trynew = false;
  bool gin_trynew = true;
  bool ggg_trynew = true;
};

extern tryme_t tryme;

}  // namespace tvn
