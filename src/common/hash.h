// hash_t: a chained hash table from strings to untyped values. The cramfs and squashfs trees
// index their nodes by full path with it. A table made by hash_new keeps its bucket count; one
// made by hash_new_growing doubles its buckets whenever it holds more keys than buckets, so a
// lookup stays one short chain however many paths an image has. The table is reference-counted
// so that an iterator keeps it alive; keys are copied, values belong to the caller unless a
// release function was given. Adding to a growing table while iterating over it may reorder
// the iteration. Not thread-safe.
#pragma once

#include <string>

namespace romforge {

using hash_free_func = void (*)(void* value);

struct hashentry_t {
    std::string key;
    void* value = nullptr;
    hashentry_t* next = nullptr;
};

struct hash_t {
    unsigned int ref = 1;
    hash_free_func freefunc = nullptr;
    int length = 0;
    int num_keys = 0;
    hashentry_t** entries = nullptr;
    bool grows = false;  // hash_new_growing: power-of-two bucket count, doubled as keys come
};

struct hash_iterator_t {
    unsigned int ref = 1;
    hash_t* table = nullptr;
    hashentry_t* entry = nullptr;
    int index = 0;
};

// Bucket of a key; exposed for tests.
unsigned int _hash_key(const hash_t* table, const char* key);

hash_t* hash_new(int length, hash_free_func freefunc);
// A table that starts with at least `length` buckets (rounded up to a power of two) and grows.
hash_t* hash_new_growing(int length, hash_free_func freefunc);
int hash_add(hash_t* table, const char* key, void* value);  // insert or replace; 0 or -1
void* hash_get(const hash_t* table, const char* key);
int hash_drop(hash_t* table, const char* key);  // -1 when absent
int hash_num_keys(const hash_t* table);
hash_t* hash_clone(hash_t* table);  // one more reference
void hash_release(hash_t* table);   // one reference less; the last frees everything

hash_iterator_t* hash_iter_new(hash_t* table);
const char* hash_iter_next(hash_iterator_t* it);  // bucket order, newest first within a bucket
int hash_iter_set_data(hash_iterator_t* it, void* value);
void hash_iter_release(hash_iterator_t* it);

}  // namespace romforge
