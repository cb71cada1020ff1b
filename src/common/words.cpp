/*
 * Finds the known word a mistyped one most likely meant, and groups digits for display.
 * did_you_mean wraps the result of nearest_word, which tries three passes in order: equality
 * ignoring case, smallest edit distance, then a unique prefix. An earlier pass that finds
 * something ends the search.
 */
#include "common/words.h"

#include <algorithm>
#include <cctype>

namespace romforge {

namespace {

// Two words that differ only by two neighbouring letters swapped.
bool is_swap(const std::string& a, const std::string& b) {
    // The first difference decides. Both words must have equal length, which nearest_word checks
    // before calling.
    for (size_t i = 0; i + 1 < a.size(); ++i)
        if (a[i] != b[i])
            return a[i] == b[i + 1] && a[i + 1] == b[i] && a.compare(i + 2, std::string::npos, b, i + 2) == 0;
    return false;
}

}  // namespace

size_t word_distance(const std::string& a, const std::string& b) {
    // Optimal string alignment distance over three rows.
    const size_t n = a.size(), m = b.size();
    std::vector<size_t> prev2(m + 1), prev(m + 1), cur(m + 1);
    for (size_t j = 0; j <= m; ++j) prev[j] = j;
    for (size_t i = 1; i <= n; ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= m; ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
            // For "ab" and "ba", substitutions alone cost 2; prev2[0] + 1 gives 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                cur[j] = std::min(cur[j], prev2[j - 2] + 1);
        }
        // The rows rotate without copying: prev becomes row i, prev2 row i - 1, and cur an old row
        // to overwrite.
        prev2.swap(prev);
        prev.swap(cur);
    }
    return prev[m];
}

std::string nearest_word(const std::string& word, const std::vector<std::string>& known) {
    if (word.empty()) return {};
    std::string best;
    // A short word is too near to everything; only its swapped letters count.
    size_t best_d = word.size() < 4 ? 2 : std::max<size_t>(1, word.size() / 3) + 1;
    // An exact match gives an empty result, so a correct word gets no hint.
    for (const std::string& k : known)
        if (k.size() == word.size() && std::equal(k.begin(), k.end(), word.begin(), [](char a, char b) {
                return std::tolower(a) == std::tolower(b);
            }))
            return k == word ? std::string() : k;
    for (const std::string& k : known) {
        size_t d = word_distance(word, k);
        if (word.size() < 4 && !(word.size() == k.size() && d == 1 && is_swap(word, k))) continue;
        // best_d starts one past the limit: seven letters start at 3, accepting at most 2. On ties
        // the earlier known word stays.
        if (d < best_d) {
            best_d = d;
            best = k;
        }
    }
    if (!best.empty()) return best;
    // A start that only one word has ("--expor" for "--exportable").
    std::string only;
    for (const std::string& k : known)
        if (word.size() >= 2 && k.compare(0, word.size(), word) == 0) {
            // A second match makes the prefix ambiguous, so nothing is suggested.
            if (!only.empty()) return {};
            only = k;
        }
    return only;
}

std::string did_you_mean(const std::string& word, const std::vector<std::string>& known) {
    std::string w = nearest_word(word, known);
    return w.empty() ? std::string() : "; did you mean " + w + "?";
}

std::string with_commas(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // With 3674112, commas precede indexes 1 and 4, where 6 and 3 digits remain; i > 0
        // prevents a leading comma in 123456.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

}  // namespace romforge
