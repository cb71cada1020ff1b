/*
 * Stores integer keys and values in chained buckets, with the map_* functions at the end
 * forwarding through a table of function pointers to the hash_* functions. Lookups, inserts and
 * erases pick a bucket from the key's low bits, so the bucket array and size_exponent must change
 * together. An iterator remembers a bucket number and a key, not a pointer. Growth changes what
 * that number means, so keys should not be inserted during a walk.
 */
#include "minidb/db_hash.h"

#include <cstdio>
#include <new>

#include "common/message.h"

namespace romforge {

namespace {

constexpr uint32_t kInitialExponent = 8;  // 256 buckets
constexpr uint32_t kLoadLimit = 4;        // average chain length that triggers doubling

inline uint32_t bucket_count(const hash_map* h) { return uint32_t(1) << h->size_exponent; }

// The key modulo the bucket count as a non-negative remainder; with a power-of-two count that
// is the low bits of the key's two's-complement form.
inline uint32_t bucket_of(int32_t key, uint32_t buckets) { return uint32_t(key) & (buckets - 1); }

hash_entry* find(const hash_map* h, int32_t key) {
    for (hash_entry* e = h->entries[bucket_of(key, bucket_count(h))]; e; e = e->next)
        if (e->key == key) return e;
    return nullptr;
}

// Doubles the buckets and moves every entry over. Out of memory keeps the old table: chains get
// longer but nothing is lost.
void grow(hash_map* h) {
    uint32_t old_n = bucket_count(h);
    uint32_t new_n = old_n * 2;
    // The trailing () nulls the heads; chains end at a null pointer.
    hash_entry** fresh = new (std::nothrow) hash_entry*[new_n]();
    if (!fresh) return;
    for (uint32_t b = 0; b < old_n; ++b) {
        hash_entry* e = h->entries[b];
        while (e) {
            // Saved first, because relinking overwrites e->next.
            hash_entry* next = e->next;
            // One more key bit now counts: key 300 moves from bucket 44 of 256 to bucket 300 of
            // 512, while key 44 stays.
            uint32_t nb = bucket_of(e->key, new_n);
            e->next = fresh[nb];
            fresh[nb] = e;
            e = next;
        }
    }
    delete[] h->entries;
    h->entries = fresh;
    h->size_exponent++;
    msg_info("expanded table, size %d\n", int(new_n));
}

void hash_set(map_t* map, int32_t key, uint32_t value) {
    hash_map* h = static_cast<hash_map*>(map);
    // The division is whole: 1279 entries in 256 buckets give 4 and stay, 1280 give 5 and double
    // the table. It runs before the lookup, so replacing a value can also trigger it, and the
    // bucket is computed afterwards.
    if (h->n_items / bucket_count(h) > kLoadLimit) grow(h);
    if (hash_entry* e = find(h, key)) {
        e->value = value;
        return;
    }
    // Allocated before the table is touched, so an exception here leaves the map unchanged.
    hash_entry* e = new hash_entry{nullptr, key, value};
    uint32_t b = bucket_of(key, bucket_count(h));
    e->next = h->entries[b];
    h->entries[b] = e;
    h->n_items++;
}

uint32_t hash_get(map_t* map, int32_t key, bool* found) {
    const hash_entry* e = find(static_cast<hash_map*>(map), key);
    if (found) *found = e != nullptr;
    return e ? e->value : 0;
}

void hash_release(map_t* map) {
    hash_map* h = static_cast<hash_map*>(map);
    uint32_t n = bucket_count(h);
    for (uint32_t b = 0; b < n; ++b) {
        hash_entry* e = h->entries[b];
        while (e) {
            hash_entry* next = e->next;
            delete e;
            e = next;
        }
    }
    delete[] h->entries;
    delete h;
}

// Positions `it` on the head of the first non-empty bucket at or after `from`.
iterator_t* head_from(const hash_map* h, uint32_t from, iterator_t* it) {
    uint32_t n = bucket_count(h);
    for (uint32_t b = from; b < n; ++b) {
        if (const hash_entry* e = h->entries[b]) {
            it->pos = int32_t(b);
            it->key = e->key;
            it->value = e->value;
            it->end = false;
            return it;
        }
    }
    // With pos at -1, map_next() stops at once on further calls.
    it->pos = -1;
    it->end = true;
    return nullptr;
}

iterator_t* hash_first(map_t* map, iterator_t* it) { return head_from(static_cast<hash_map*>(map), 0, it); }

iterator_t* hash_next(map_t* map, iterator_t* it) {
    const hash_map* h = static_cast<hash_map*>(map);
    uint32_t b = uint32_t(it->pos);
    // A bucket number past the table marks the iterator as finished.
    if (b >= bucket_count(h)) return head_from(h, bucket_count(h), it);
    // The chain is searched again for the current key. If that key is last or gone, the walk goes
    // on with the next bucket.
    for (const hash_entry* e = h->entries[b]; e; e = e->next) {
        if (e->key == it->key) {
            if (e->next) {
                it->key = e->next->key;
                it->value = e->next->value;
                return it;
            }
            break;
        }
    }
    return head_from(h, b + 1, it);
}

bool hash_erase(map_t* map, int32_t key) {
    hash_map* h = static_cast<hash_map*>(map);
    // `link` is the pointer that leads to `e`, be it the bucket head or the previous entry's next,
    // so unlinking the first entry needs no special case.
    hash_entry** link = &h->entries[bucket_of(key, bucket_count(h))];
    for (hash_entry* e = *link; e; link = &e->next, e = e->next) {
        if (e->key == key) {
            *link = e->next;
            delete e;
            h->n_items--;
            return true;
        }
    }
    return false;
}

uint32_t hash_count(map_t* map) { return static_cast<hash_map*>(map)->n_items; }

}  // namespace

// Filled by position: the order must match the members of map_vtable_struct.
const map_vtable_struct hash_vtable = {hash_set,  hash_get,   hash_release, hash_first,
                                       hash_next, hash_erase, hash_count};

map_t* init_hash() {
    hash_map* h = new (std::nothrow) hash_map;
    if (!h) return nullptr;
    h->vtable = &hash_vtable;
    h->n_items = 0;
    h->size_exponent = kInitialExponent;
    // The () nulls the bucket heads, so the empty map can be searched and walked at once.
    h->entries = new (std::nothrow) hash_entry*[size_t(1) << kInitialExponent]();
    if (!h->entries) {
        delete h;
        return nullptr;
    }
    return h;
}

void map_set(map_t* map, int32_t key, uint32_t value) { map->vtable->set(map, key, value); }
uint32_t map_get(map_t* map, int32_t key, bool* found) { return map->vtable->get(map, key, found); }
void map_free(map_t* map) {
    if (map) map->vtable->free(map);
}
iterator_t* map_first(map_t* map, iterator_t* it) { return map->vtable->first(map, it); }
iterator_t* map_next(map_t* map, iterator_t* it) {
    if (it->pos < 0) return nullptr;
    return map->vtable->next(map, it);
}
bool map_erase(map_t* map, int32_t key) { return map->vtable->erase(map, key); }
uint32_t map_count(map_t* map) { return map->vtable->count(map); }

}  // namespace romforge
