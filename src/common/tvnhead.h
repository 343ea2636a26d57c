// The frame of summary files: banner and title, the block of analysis type
// and input files, and the closing line with date and time. Rules are 78
// characters wide, 112 with options.wide_output, 146 with options.wider.
//
// A writer opens its file on a channel, calls write_tvnhead with the title,
// then write_tvnfiles, writes its own content and ends with write_tvnbottom,
// which closes the channel.
#pragma once

#include <string>
#include <string_view>

namespace tvn {

void write_tvnhead(int unit, std::string_view title);
void write_tvnfiles(int unit);
void write_tvnbottom(int unit);

// Width of the rules of summary files under the current options.
int tvn_rule_width();
// The closing line for a given date and time.
std::string tvn_closing_line(int day, int month, int year, int hour, int minute);

}  // namespace tvn
