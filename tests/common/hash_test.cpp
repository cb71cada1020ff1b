/*
 * Checks a string-keyed hash table: the bucket function, add, replace, drop, iteration, reference
 * counting and growth. Stored values are addresses of test variables, so a pointer comparison
 * tells exactly which value a key holds. The release callback therefore frees nothing and just
 * counts its calls in g_freed, which is shared between tests and must be zeroed by each test that
 * reads it.
 */
#include "common/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace romforge;

namespace {
int g_freed = 0;
void count_free(void*) { ++g_freed; }

// Two distinct keys that land in one bucket of a table of `n` buckets.
std::pair<std::string, std::string> colliding_keys(hash_t* t) {
    // Single-letter keys hash to their character code, so with 7 buckets 'a' (97) and 'h' (104)
    // both give 6 and are the first pair found.
    for (char a = 'a'; a <= 'z'; ++a)
        for (char b = 'a'; b <= 'z'; ++b)
            if (a != b && _hash_key(t, std::string(1, a).c_str()) == _hash_key(t, std::string(1, b).c_str()))
                return {std::string(1, a), std::string(1, b)};
    // The codes of a to z are consecutive, so a table of 26 or more buckets has no such pair;
    // callers must check for empty strings.
    return {};
}
}  // namespace

TEST(Hash, BucketFunction) {
    hash_t* t = hash_new(400, nullptr);
    // "ab": 'a' ^ ('b' << 8) = 0x6261 = 25185; 25185 % 400 = 385.
    EXPECT_EQ(_hash_key(t, "ab"), 385u);
    // The fifth byte shifts by 0 again: "aaaaa" = 0x61616161 ^ 0x61 = 0x61616100.
    EXPECT_EQ(_hash_key(t, "aaaaa"), 0x61616100u % 400u);
    hash_release(t);
    hash_t* one = hash_new(1, nullptr);
    EXPECT_EQ(_hash_key(one, "anything"), 0u);
    hash_release(one);
}

TEST(Hash, AddReplaceDropAndCase) {
    g_freed = 0;
    hash_t* t = hash_new(800, count_free);
    int a = 1, b = 2, c = 3;
    EXPECT_EQ(hash_add(t, "/etc", &a), 0);
    EXPECT_EQ(hash_add(t, "/ETC", &b), 0);
    EXPECT_EQ(hash_num_keys(t), 2);
    EXPECT_EQ(hash_get(t, "/etc"), &a);
    EXPECT_EQ(hash_get(t, "/ETC"), &b);
    // The key count stays at 2 because the existing entry is reused.
    EXPECT_EQ(hash_add(t, "/etc", &c), 0);  // replace releases the old value
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(hash_num_keys(t), 2);
    EXPECT_EQ(hash_get(t, "/etc"), &c);
    EXPECT_EQ(hash_drop(t, "/missing"), -1);
    EXPECT_EQ(hash_num_keys(t), 2);
    EXPECT_EQ(hash_drop(t, "/etc"), 0);
    EXPECT_EQ(g_freed, 2);
    EXPECT_EQ(hash_get(t, "/etc"), nullptr);
    // One value was released by the replace and one by the drop; the value under "/ETC" is the
    // third.
    hash_release(t);
    EXPECT_EQ(g_freed, 3);
}

TEST(Hash, OneBucketTableIsAList) {
    hash_t* t = hash_new(1, nullptr);
    int v[5];
    const char* keys[] = {"a", "b", "c", "d", "e"};
    // With one bucket every key collides, so lookups must compare the keys themselves.
    for (int i = 0; i < 5; ++i) hash_add(t, keys[i], &v[i]);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(hash_get(t, keys[i]), &v[i]);
    hash_iterator_t* it = hash_iter_new(t);
    std::string order;
    while (const char* k = hash_iter_next(it)) order += k;
    EXPECT_EQ(order, "edcba");  // newest first
    EXPECT_EQ(hash_iter_next(it), nullptr);
    hash_iter_release(it);
    hash_release(t);
}

TEST(Hash, IterationOrderAndSetData) {
    hash_t* t = hash_new(7, nullptr);
    hash_iterator_t* empty = hash_iter_new(t);
    // No entry is current before the first hash_iter_next, so there is nothing to set.
    EXPECT_EQ(hash_iter_set_data(empty, nullptr), -1);
    EXPECT_EQ(hash_iter_next(empty), nullptr);
    hash_iter_release(empty);

    auto [k1, k2] = colliding_keys(t);
    ASSERT_FALSE(k1.empty());
    int x = 1, y = 2, z = 9;
    hash_add(t, k1.c_str(), &x);
    hash_add(t, k2.c_str(), &y);
    hash_iterator_t* it = hash_iter_new(t);
    const char* first = hash_iter_next(it);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first), k2);  // later-added key first in its bucket
    // Changes the value of the entry returned last and leaves the position alone: the next step
    // still yields k1.
    EXPECT_EQ(hash_iter_set_data(it, &z), 0);
    EXPECT_EQ(hash_get(t, k2.c_str()), &z);
    EXPECT_EQ(std::string(hash_iter_next(it)), k1);
    EXPECT_EQ(hash_iter_next(it), nullptr);

    // Releasing the table while the iterator holds it only drops a reference.
    hash_release(t);
    EXPECT_EQ(it->table->ref, 1u);
    EXPECT_EQ(hash_get(it->table, k1.c_str()), &x);
    // Drops the last reference, so neither the table nor its keys may be used after this.
    hash_iter_release(it);
}

// Path indexes of large images: a growing table keeps its chains short as keys pour in, and
// every key stays findable and removable across the doublings.
TEST(Hash, GrowingTableKeepsChainsShort) {
    g_freed = 0;
    // The requested 400 buckets become 512, the next power of two, whereas hash_new keeps the size
    // it is given.
    hash_t* t = hash_new_growing(400, count_free);
    EXPECT_EQ(t->length, 512);
    // Sized once up front: the table keeps pointers to the elements, and a reallocation would
    // leave them dangling.
    std::vector<int> v(100000);
    for (int i = 0; i < 100000; ++i) {
        std::string k = "/usr/lib/python3/dist-packages/pkg" + std::to_string(i % 97) + "/mod" +
                        std::to_string(i) + ".py";
        ASSERT_EQ(hash_add(t, k.c_str(), &v[size_t(i)]), 0);
    }
    EXPECT_EQ(hash_num_keys(t), 100000);
    // Starting from 512, this takes at least seven doublings (65536), for an average of at most
    // two keys per bucket.
    EXPECT_GE(t->length, 100000 / 2);
    int longest = 0;
    for (int b = 0; b < t->length; ++b) {
        int n = 0;
        for (hashentry_t* e = t->entries[b]; e; e = e->next) ++n;
        longest = std::max(longest, n);
    }
    EXPECT_LE(longest, 16);
    for (int i = 0; i < 100000; i += 7) {
        std::string k = "/usr/lib/python3/dist-packages/pkg" + std::to_string(i % 97) + "/mod" +
                        std::to_string(i) + ".py";
        ASSERT_EQ(hash_get(t, k.c_str()), &v[size_t(i)]) << k;
        ASSERT_EQ(hash_drop(t, k.c_str()), 0);
        ASSERT_EQ(hash_get(t, k.c_str()), nullptr);
    }
    // The loop dropped indexes 0, 7, up to 99995, which is 99995 / 7 + 1 = 14286 keys.
    EXPECT_EQ(hash_num_keys(t), 100000 - 14286);
    hash_release(t);
    // The 14286 drops and the 85714 entries left at release add up to one call per value, so
    // growing releases none.
    EXPECT_EQ(g_freed, 100000);
}
