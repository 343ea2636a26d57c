// Line reader and tokeniser of the parameter file and of the other text
// files read by the same rules.
#include <algorithm>
#include <string>

#include "common/messages.h"
#include "common/filenames.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/ppline.h"
#include "common/units.h"
#include "parfile/parfile.h"

namespace tvn {

namespace {

std::istream* input = nullptr;
int64_t physical_lines = 0;  // lines of the input read so far, for messages
int64_t current_no = 0;      // the number of the line in ppline.pline
// a data line read ahead, delivered next
struct Ahead {
  bool held = false;
  std::string line;  // left-adjusted, not padded
  int64_t no = 0;
} ahead;
constexpr int W = ppline_t::width;

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Last non-blank column of the current line, 0 when it is blank.
int last_nonblank() {
  const size_t p = ppline.pline.find_last_not_of(' ');
  return p == std::string::npos ? 0 : static_cast<int>(p) + 1;
}

// Text dropped beyond column 90 is reported, never lost without notice.
void warn_dropped(const std::string& kept, const std::string& dropped) {
  std::string d = rtrim(dropped);
  if (d.size() > 100) d = d.substr(0, 97) + "...";
  errl(1, ff("WARNING: input line longer than 90 columns - text beyond column 90 ignored"));
  errl(2, ff("Line    : \"", rtrim(kept), "\""));
  errl(3, ff("Dropped : \"", d, "\""));
  write_errlines(1, 3, false);
}

// The next data line of the input, left-adjusted, and its number: comment
// and blank lines passed over, a line read ahead first.
bool fetch(std::string& line, int64_t& no) {
  if (ahead.held) {
    ahead.held = false;
    line = std::move(ahead.line);
    no = ahead.no;
    return true;
  }
  if (!input) return false;
  std::string rec;
  while (true) {
    // a carriage return at the end is dropped, a tab counts as a blank
    if (!read_text_line(*input, rec, rtrim(filenames.parfile), physical_lines)) return false;
    ++physical_lines;
    std::replace(rec.begin(), rec.end(), '\t', ' ');
    std::string first = rec.size() > static_cast<size_t>(W) ? rec.substr(0, W) : rec;
    const bool comment = !first.empty() && first[0] == parameters.cmtsymbol[0];
    if (comment) continue;
    if (rec.size() > static_cast<size_t>(W) &&
        rec.find_first_not_of(' ', static_cast<size_t>(W)) != std::string::npos)
      warn_dropped(first, rec.substr(static_cast<size_t>(W)));
    if (first.find_first_not_of(' ') == std::string::npos) continue;
    line = first.substr(first.find_first_not_of(' '));
    no = physical_lines;
    return true;
  }
}

// Steps 1 to 7 of get_pline: the next data line, left-adjusted and counted.
bool read_data_line() {
  ppline.skip = true;
  std::string first;
  if (!fetch(first, current_no)) return false;
  ppline.pline = padto(first, W);
  ppline.skip = false;
  ++ppline.nline;
  if (options.verbose) screen() << ff("**", rtrim(ppline.pline), "**") << '\n';
  std::string& l = ppline.pline;
  if (ppline.capital) {
    for (int c = 0; c < 3; ++c) l[c] = upper(l[c]);
  } else if (ppline.block_mode && upper(l[0]) == 'E' && upper(l[1]) == 'N' && upper(l[2]) == 'D') {
    l[0] = 'E';
    l[1] = 'N';
    l[2] = 'D';
  }
  return true;
}

}  // namespace

void set_pline_input(std::istream* in) {
  input = in;
  physical_lines = 0;
  current_no = 0;
  ahead = Ahead{};
}

bool peek_pline(std::string& line) {
  if (!ahead.held) {
    if (!fetch(ahead.line, ahead.no)) return false;
    ahead.held = true;
  }
  line = ahead.line;
  return true;
}

int64_t pline_number() { return current_no; }
std::istream* pline_input() { return input; }

void get_pline(int32_t& status) { status = read_data_line() ? 0 : -1; }

void conti_line() {
  if (!read_data_line()) rdpar_err("Reading continuation line failed !");
  ppline.i1 = 1;
  ppline.i2 = last_char(1);
}

void next_var(int32_t& f, int32_t& l) {
  if (l > W) return;
  const std::string& s = ppline.pline;
  auto blank = [&](int c) { return c < 1 || s[static_cast<size_t>(c - 1)] == ' '; };
  int c = l;
  while (!blank(c)) {
    if (++c > W) {
      l = W + 1;
      return;
    }
  }
  while (blank(c)) {
    if (++c > W) {
      f = l = W + 1;
      return;
    }
  }
  f = c;
  while (c <= W && !blank(c)) ++c;
  l = c - 1;  // a token that reaches column 90 ends there
}

int first_char() {
  const size_t p = ppline.pline.find_first_not_of(' ');
  return p == std::string::npos ? 1 : static_cast<int>(p) + 1;
}

int last_char(int start) {
  const int L = last_nonblank();
  for (int b = std::max(start, 1); b <= L; ++b)
    if (ppline.pline[static_cast<size_t>(b - 1)] == ' ') return b - 1;
  return L;
}

int find_char(char x) {
  const int L = last_nonblank();
  for (int c = 4; c <= L; ++c)
    if (ppline.pline[static_cast<size_t>(c - 1)] == x) return c;
  return 0;
}

int end_char(int start) {
  const int L = last_nonblank();
  for (int c = L; c >= std::max(start, 1); --c)
    if (ppline.pline[static_cast<size_t>(c - 1)] == parameters.cmtsymbol[0]) return c - 1;
  return L;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void next_digit(int32_t& f, int32_t& l, int32_t& value) {
  next_var(f, l);
  if (l > W) rdpar_err("Missing number !");
  if (!is_digit(ppline.pline[static_cast<size_t>(f - 1)])) rdpar_err("Expect digit !");
  if (free_int(pline_text(f, l), value) != NumStatus::ok) rdpar_err("Something wrong parsing line !");
}

void capitalise(std::string& text, int n) {
  const int m = std::min<int>(n, static_cast<int>(text.size()));
  for (int k = 0; k < m; ++k) text[static_cast<size_t>(k)] = upper(text[static_cast<size_t>(k)]);
}

std::string pline_text(int f, int l) {
  f = std::max(f, 1);
  l = std::min(l, W);
  if (f > l) return "";
  return ppline.pline.substr(static_cast<size_t>(f - 1), static_cast<size_t>(l - f + 1));
}

}  // namespace tvn
