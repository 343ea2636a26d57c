// Stages not built yet: each stops with the work-in-progress report.
#include "recode/recode.h"

#include "common/messages.h"

namespace tvn {

void write_modelsum() { tvn_notyet(); }
void setup_bsplines() { tvn_notyet(); }
void setup_usrfuncs() { tvn_notyet(); }
void get_cbar_nested() { tvn_notyet(); }
int32_t get_nest_codes(int32_t, int32_t, const Vec<double>&) { tvn_notyet(); }
void gather_bsp(int32_t, int32_t, double, int32_t, int32_t, int32_t, int32_t, int32_t&) { tvn_notyet(); }
void gather_usr(int32_t, int32_t, double, int32_t, int32_t, int32_t, int32_t, int32_t&) { tvn_notyet(); }

}  // namespace tvn
