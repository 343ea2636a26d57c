// Small text result files written whole: a file replaced goes through a
// temporary name and is renamed, a block appended goes to the file in one
// write; an interrupted run leaves either the old or the new contents and
// never half a block. A failure stops the run naming the file.
#pragma once

#include <string>

namespace tvn {

// The file name holds exactly text afterwards (written whole: as name +
// ".part", then renamed over it; see OutMode in common/units.h).
void replace_text_file(const std::string& name, const std::string& text);
// text added at the end of the file (created when missing) and flushed.
void append_text_file(const std::string& name, const std::string& text);

}  // namespace tvn
