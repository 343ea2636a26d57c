// The known words nearest to a word that is none of them, for the message
// that refuses it: by the number of letters to insert, delete, change or
// swap with a neighbour (letter case ignored).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tvn {

// Edits that turn a into b: insertions, deletions, changes and swaps of two
// neighbouring letters, each counted once; upper and lower case alike.
int edit_distance(std::string_view a, std::string_view b);

// At most `most` of the known words, nearest first (ties in the order
// given), each once.
std::vector<std::string> nearest_words(std::string_view word, std::span<const std::string> known, size_t most = 3);

// The words quoted and separated by blanks: "--blup" "--best".
std::string quoted_words(const std::vector<std::string>& words);

}  // namespace tvn
