// map_t: the integer map of MiniDB, from signed 32-bit keys to unsigned 32-bit values. A MiniDB
// keeps two of them: record key -> file offset, and free-chunk offset -> chunk size.
//
// A map is a record holding only a reference to its operation table; the map_* functions call
// through the table. init_hash() builds the one implementation, a chained hash table that starts
// with 256 buckets and doubles them whenever the average chain would grow past 4 entries.
// Iteration runs in bucket order, newest entry first within a bucket.
//
// A map is owned by whoever called init_hash() and released with map_free(). Not thread-safe.
#pragma once

#include <cstdint>

namespace romforge {

struct map_t;

// Iteration state: `pos` is the bucket of the current entry (-1 once finished), `key` and
// `value` the current entry, `end` true when there is nothing more.
struct iterator_t {
    int32_t pos = -1;
    int32_t key = 0;
    uint32_t value = 0;
    bool end = true;
};

struct map_vtable_struct {
    void (*set)(map_t* map, int32_t key, uint32_t value);
    uint32_t (*get)(map_t* map, int32_t key, bool* found);  // value, or 0 with *found false
    void (*free)(map_t* map);
    iterator_t* (*first)(map_t* map, iterator_t* it);  // it, or nullptr when empty
    iterator_t* (*next)(map_t* map, iterator_t* it);   // it, or nullptr when finished
    bool (*erase)(map_t* map, int32_t key);            // true if an entry was removed
    uint32_t (*count)(map_t* map);
};

struct map_t {
    const map_vtable_struct* vtable;
};

// The chained hash table behind init_hash().
struct hash_entry {
    hash_entry* next;
    int32_t key;
    uint32_t value;
};

struct hash_map : map_t {
    uint32_t n_items;        // number of keys
    uint32_t size_exponent;  // 2^size_exponent buckets
    hash_entry** entries;    // bucket heads
};

extern const map_vtable_struct hash_vtable;

// A new empty map (256 buckets), or nullptr when memory runs out.
map_t* init_hash();

void map_set(map_t* map, int32_t key, uint32_t value);
uint32_t map_get(map_t* map, int32_t key, bool* found);
void map_free(map_t* map);  // accepts nullptr
iterator_t* map_first(map_t* map, iterator_t* it);
iterator_t* map_next(map_t* map, iterator_t* it);  // nullptr at once when it->pos < 0
bool map_erase(map_t* map, int32_t key);
uint32_t map_count(map_t* map);

}  // namespace romforge
