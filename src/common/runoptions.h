// Run options from "RunOptions", the RUNOP line and the command line; the
// thread count; adjustments of incompatible option combinations; the help,
// recipe and limits listings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tvn {

// The process arguments after the program name, as given to tavrin_main.
inline std::vector<std::string> command_args;

// Collects the run options from their three sources (defaults first).
void runoptions();
// Notice on the supernodal sparse factorisation (verbose runs).
void tavrin_super();
// Fixes the thread count of the run: the request in, the count used out.
void set_threads(int32_t& nthread);
// Brings the chosen algorithms into line with the model read.
void tweak_options();

// The matching rule of run options: the first key-length characters of the
// word equal the key in all lower or all upper case (key given in lower case).
bool option_matches(std::string_view word, std::string_view key);
// The whole word (trailing blanks ignored) equals the key in either case.
bool option_is_whole(std::string_view word, std::string_view key);
// Thread count for a request (0 or less: automatic) on m available processors.
int32_t thread_count(int32_t request, int32_t m);

// Information listings; each ends the run through tavrindone.
[[noreturn]] void print_runopts();
[[noreturn]] void print_lemon();
[[noreturn]] void print_param_limits();

}  // namespace tvn
