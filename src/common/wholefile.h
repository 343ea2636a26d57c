// Small text result files written whole: a file replaced goes through a
// temporary name and is renamed, a block appended goes to the file in one
// write; an interrupted run leaves either the old or the new contents and
// never half a block. A failure stops the run naming the file. Larger files
// are written piece by piece through a TextOut or a channel, whole by
// default (OutMode in common/units.h).
#pragma once

#include <ostream>
#include <string>

#include "common/units.h"

namespace tvn {

// The file name holds exactly text afterwards (written whole: as name +
// ".part", then renamed over it; see OutMode in common/units.h).
void replace_text_file(const std::string& name, const std::string& text);
// text added at the end of the file (created when missing) and flushed.
void append_text_file(const std::string& name, const std::string& text);

}  // namespace tvn
