// Small text result files written whole: a file replaced goes through a
// temporary name and is renamed, a block appended goes to the file in one
// write; an interrupted run leaves either the old or the new contents and
// never half a block. A failure stops the run naming the file.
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
// name + ".part", written and closed by the caller (through a channel of
// common/units.h), renamed over name.
void put_part_in_place(const std::string& name);

// A text file too large to be held in memory, written piece by piece and put
// in place whole: the text goes to name + ".part", which close() renames over
// name (a text output of common/units.h written whole). A run that stops
// before the close removes the unfinished file and leaves an earlier file of
// the name as it was. Every write is checked.
class WholeTextOut {
 public:
  WholeTextOut() = default;
  explicit WholeTextOut(const std::string& name) { open(name); }
  WholeTextOut(const WholeTextOut&) = delete;
  WholeTextOut& operator=(const WholeTextOut&) = delete;
  ~WholeTextOut();
  void open(const std::string& name);
  bool is_open() const { return out_.is_open(); }
  std::ostream& stream() { return out_; }
  // Writes what is buffered, closes and renames; a failure stops the run.
  void close();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  TextOut out_;
};

}  // namespace tvn
