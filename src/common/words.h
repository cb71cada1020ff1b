// Small helpers for messages a person reads: the known word nearest to a mistyped one (for
// "did you mean" hints) and byte counts with thousands separators. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace romforge {

// The edit distance of two words (insertions, deletions, substitutions and swaps of two
// neighbouring characters each count one).
size_t word_distance(const std::string& a, const std::string& b);

// The word of `known` closest to `word`, when it is close enough to be the word meant (at most
// a third of its letters wrong, at least one allowed; two swapped letters only, for words of
// fewer than four letters) or when `word` is the start of exactly one known word; empty
// otherwise. `word` itself, when known, is not suggested.
std::string nearest_word(const std::string& word, const std::vector<std::string>& known);

// "; did you mean X?" for the nearest known word, or empty.
std::string did_you_mean(const std::string& word, const std::vector<std::string>& known);

// 3674112 -> "3,674,112".
std::string with_commas(uint64_t n);

}  // namespace romforge
