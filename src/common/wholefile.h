// Small text result files written whole: a file replaced goes through a
// temporary name and is renamed, a block appended goes to the file in one
// write; an interrupted run leaves either the old or the new contents and
// never half a block. A failure stops the run naming the file. Larger files
// are written piece by piece the same way through a channel or a TextOut
// opened whole (common/units.h).
#pragma once

#include <string>

namespace tvn {

// The file name holds exactly text afterwards (written as name + ".part",
// then renamed over it).
void replace_text_file(const std::string& name, const std::string& text);
// text added at the end of the file (created when missing) and flushed.
void append_text_file(const std::string& name, const std::string& text);
// name + ".part", written and closed, renamed over name; a failure removes
// the ".part" and stops the run naming the file. The one rename of a text
// file written whole (TextOut and the channels opened whole).
void put_part_in_place(const std::string& name);

}  // namespace tvn
