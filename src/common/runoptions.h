// Run options from "RunOptions", the RUNOP line and the command line; the
// thread count; adjustments of incompatible option combinations; the help,
// recipe and limits listings.
//
// In a run: run options `runoptions`, `tweak_options` (common,
// `common/runoptions.h`). Writes the records option fields of most records.
// Reads `parameters`, `version_stamp`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tvn {

// The process arguments after the program name, as given to tavrin_main.
inline std::vector<std::string> command_args;

// The thread runtime's maximum that the user's environment gives (as
// OMP_NUM_THREADS or the affinity mask set it), noted by the executable
// before its libraries load when a memory limit makes it load them with one
// thread (0: not noted; the runtime's maximum as the program starts holds).
inline int32_t runtime_max_noted = 0;

// A command line with a listing option ("--help", "--limit", "--lemon",
// "--version"): the run prints its listing and writes no file, the lock
// and the log neither.
bool listing_run();
// Collects the run options from their three sources (defaults first).
void runoptions();
// Notice on the supernodal sparse factorisation (verbose runs).
void tavrin_super();
// Fixes the thread count of the run: the request in, the count used out.
// The automatic count is half of what `threads_allowed` gives, rounded up;
// a request is capped by it, and under an address-space limit by the threads
// whose buffers fit (`threads_within_limit`, `common/memlimit.h`). Prints the
// count used, with what capped the request.
void set_threads(int32_t& nthread);
// The most threads the run may use: the thread runtime's maximum as the
// program started (which honours OMP_NUM_THREADS), at most the CPUs the
// process may run on (its affinity mask, as a batch scheduler or taskset
// leaves it); the second form for another runtime maximum.
int32_t threads_allowed();
int32_t threads_allowed(int32_t runtime_max);
// Sets the OpenMP and BLAS thread counts to nthread.
void apply_threads(int32_t nthread);
// Brings the chosen algorithms into line with the model read.
void tweak_options();

// The matching rule of run options: the first key-length characters of the
// word equal the key in all lower or all upper case (key given in lower case).
bool option_matches(std::string_view word, std::string_view key);
// The whole word (trailing blanks ignored) equals the key in either case.
bool option_is_whole(std::string_view word, std::string_view key);
// Thread count for a request (0 or less: automatic) on m available processors.
int32_t thread_count(int32_t request, int32_t m);

// How the word of a run option is compared with the key of a table entry.
enum class option_match {
  prefix,        // the key in all lower or all upper case; any characters may follow
  lower_prefix,  // the key in lower case followed by anything, or the whole word in upper case
  whole,         // the whole word (trailing blanks ignored) in all lower or all upper case
};

// One run option: its word as listed, the characters of it compared, what it
// sets and its line in the "--help" listing.
struct run_option {
  const char* word;    // lower case; one leading dash or two
  int compared;        // leading characters of word making the key (0: all)
  option_match match;
  void (*set)();       // sets the option's fields, reading numbers after the key
  const char* help;    // description in the listing; nullptr: not listed
  // the word as the listing shows it, with what may follow its key (N a
  // whole number, X any number, [..] what may be left out, FILE the next
  // argument); nullptr: the word alone
  const char* form = nullptr;

  std::string_view key() const;
  bool matches(std::string_view option_word) const;
};

// The run options, in the order of the "--help" listing.
std::span<const run_option> run_option_table();
// The entry an option word (at most 40 characters, trailing blanks removed)
// selects, or nullptr when the word is no option.
const run_option* find_run_option(std::string_view word);

// Information listings; each ends the run through tavrindone.
[[noreturn]] void print_runopts();
[[noreturn]] void print_lemon();
[[noreturn]] void print_param_limits();

}  // namespace tvn
