// Blocks of the parameter file not built yet: each stops with the
// work-in-progress report.
#include "common/messages.h"
#include "parfile/reader.h"

namespace tvn {

void ParfileReader::read_zerout() { tvn_notyet(); }
void ParfileReader::read_pseudofix() { tvn_notyet(); }
void ParfileReader::read_seplus() { tvn_notyet(); }
void ParfileReader::read_fixvar() { tvn_notyet(); }
void ParfileReader::read_special() { tvn_notyet(); }

}  // namespace tvn
