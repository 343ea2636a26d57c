// Output channels by number, as the program's writers address them: 6 is the
// screen (standard output, redirectable for tests), 99 the log file, others
// are text files opened by their writers.
#pragma once

#include <ostream>
#include <string>

namespace tvn {

constexpr int screen_unit = 6;
constexpr int log_unit = 99;

std::ostream& screen();
// Redirect the screen (nullptr restores standard output); used by tests.
void set_screen(std::ostream* s);

bool unit_isopen(int u);
// Open a text channel on a file: appended to (created when missing) or replaced.
void unit_open(int u, const std::string& file, bool append);
std::ostream& unit(int u);
void unit_close(int u);
void unit_close_all();

}  // namespace tvn
