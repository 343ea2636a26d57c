// Parameter-file reader: the line reader and tokeniser shared with other
// readers of text files, the parse-error reports, the compiled limits and
// the reader itself.
//
// In a run: parameter file `read_parfile` (parfile, `parfile/parfile.h`).
// Writes the records `model`, `datafile`, `filenames`, `fixparameters`,
// `estimates`, `residualvars`, `pedigreelist`, `geneticgroups`, `penalties`,
// `ppline`, `usrdefcovs`, `singlestep`, .... Reads `parameters`.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

namespace tvn {

// Reads the parameter file named by filenames.parfile into the shared records.
void read_parfile();

// ------------------------------------------------------------- line reader
// All routines work on the shared record ppline. The stream they read is
// set by the caller that opened the file (the parameter file while
// read_parfile runs); every reader of one file shares its position.
void set_pline_input(std::istream* in);
std::istream* pline_input();

// Next line that carries data into ppline.pline; status 0, or nonzero at the
// end of the stream.
void get_pline(int32_t& status);
// Next data line, positioned on its first token; stops the run at the end.
void conti_line();
// The data line that get_pline delivers next, left-adjusted and as written
// (false at the end of the stream), read ahead without being delivered.
bool peek_pline(std::string& line);
// The number (from 1) in its file of the line in ppline.pline.
int64_t pline_number();
// From the token that ends at column l to the next token: f, l its columns;
// l = 91 when no further token follows.
void next_var(int32_t& f, int32_t& l);
int first_char();
int last_char(int start);
int find_char(char x);
int end_char(int start);
bool is_digit(char c);
// Next token read as an unsigned integer; stops the run when it is not one.
void next_digit(int32_t& f, int32_t& l, int32_t& value);
void capitalise(std::string& text, int n);
// Columns f..l of the current line (empty when f > l).
std::string pline_text(int f, int l);

// ----------------------------------------------------------- free numbers
// The first free-format value of a text: blanks, commas or a slash end it.
enum class NumStatus { ok, end, malformed };
NumStatus free_int(std::string_view text, int32_t& value);
NumStatus free_real(std::string_view text, double& value);
// The first n values of a text, separated by blanks or commas.
NumStatus free_ints(std::string_view text, int32_t* values, int n);

// ------------------------------------------------------------ value readers
// The value after the token ending at column i2: type "i4"/"I4" into ival,
// "r8"/"R8" into rval, "ch"/"CH" into the first n characters of cval
// (upper-cased when upper; blanked when missing and not required). A
// missing required value or an unreadable number stops the run with a
// message naming the first lname characters of name; any other type code
// only passes over the token.
void get_nextvar(std::string_view type, int32_t& i1, int32_t& i2, int32_t& ival, int n, int lname,
                 double& rval, std::string& cval, bool upper, std::string_view name,
                 bool required);
// The same on ppline.i1/i2 for one type; next_ch leaves value exactly n
// characters long.
void next_i4(int32_t& value, std::string_view name, bool required = true);
void next_r8(double& value, std::string_view name, bool required = true);
void next_ch(std::string& value, int n, std::string_view name, bool upper, bool required = true);

// ------------------------------------------------------ SPECIAL options
// One HINV line (on entry ppline.i1/i2 mark the word "HINV").
void hinverse_opts();
// Stops the run for phantom genetic groups in a combination that would
// drop their terms in the H-inverse: an APY form held in parts ("MISZTA2",
// "MISZTA3") without "PHANTOMA", or "PHANTOMA" with "PHANTOMC"; where names
// what was read (options, the groups of the pedigree).
void refuse_phantom_combos(std::string_view where);
// Sets flag when the next word begins "BIN"; other words are reported.
void binfile(bool& flag);
// The marker effect, the number of SNPs and what follows it.
void get_markerinfo();
// One GIBBS line: the sampler settings, then their report.
void get_gibbsopts();
// A count file overriding a number just read: "NSNPS" ("NumberOfSNPs"),
// "METAF" ("NumberOfMetaFous") or "GGRPS" ("NumberOfGGroups").
void hack_number(std::string_view name);

// ------------------------------------------------------------ error reports
[[noreturn]] void rdpar_err(std::string_view message);
[[noreturn]] void rrdpar_err(std::string_view description);
// True when the file exists; otherwise reports it and stops, except for the
// kind "BEST" and in runs that write parameter files for trait subsets. A
// file that is there but not a regular file (a named pipe, a device) stops
// the run at once, named as what (as "Data file").
bool check_filex(std::string_view kind, const std::string& name, std::string_view what);

// ------------------------------------------------------------------ limits
void override_limit();
void check_limit(int32_t k, std::string_view name);

// ---------------------------------------------------- pseudo pedigree
// plpool.pseucov (1..nff, 0..krand) as identities of order plpool.nfam.
void set_pseucov();
// Stops unless the family matrix of every random effect is positive semidefinite.
void check_pseucov();

// ------------------------------------------------------ model helpers
// The arrays over traits: sized by the limits, those of the counts of
// terms and columns per trait at most by `entries` (the lines of the
// parameter file: each term or column takes a line) or a thousand, the
// larger; arrays beyond the memory of the machine stop naming the limit.
void readpar_alloc(int64_t entries = -1);
// Largest order of a covariance matrix: its half-stored positions must fit
// 32 bits.
constexpr int32_t max_cov_order = 65535;
void cov_count(int32_t& count);
int findsym(std::string_view text, int n, char x);
void find2sym(std::string_view text, int n, char x, char y, int& p, int& q);

}  // namespace tvn
