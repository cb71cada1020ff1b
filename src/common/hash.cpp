/*
 * Maps strings to untyped pointers through an array of linked chains, with _hash_key choosing the
 * chain. hash_add puts a new entry at the head of its chain and then lets maybe_grow double the
 * array of a growing table. Tables and iterators carry reference counts, and an iterator holds one
 * reference on its table. The last hash_release frees the entries and hands their values to
 * freefunc if one was given.
 */
#include "common/hash.h"

#include <cstring>
#include <new>
#include <vector>

namespace romforge {

namespace {

// FNV-1a over the bytes with a final avalanche, so that the low bits a power-of-two table uses
// depend on every byte of paths that share long prefixes.
uint64_t strong_hash(const char* key) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; ++p) {
        h ^= *p;
        h *= 0x100000001b3ull;
    }
    // Multiplying carries bits only upwards, so the shifts bring the high bits down to where the
    // bucket mask looks.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

unsigned bucket_of(const hash_t* table, const char* key);

// Doubles the buckets of a growing table once it holds more keys than buckets. Chains keep
// their relative order. When memory runs out the table simply stays as it is.
void maybe_grow(hash_t* table) {
    // With 4 buckets the fifth key triggers the doubling to 8. The limit lets 2^29 double to 2^30
    // but no further, as 2^31 would overflow int.
    if (!table->grows || table->num_keys <= table->length || table->length > (1 << 29)) return;
    int length = table->length * 2;
    hashentry_t** entries = new (std::nothrow) hashentry_t*[size_t(length)]();
    if (!entries) return;
    // A copy with the new length lets bucket_of compute new buckets while the table itself still
    // describes the old array being walked.
    hash_t next = *table;
    next.length = length;
    next.entries = entries;
    std::vector<hashentry_t**> tails(static_cast<size_t>(length));
    // Each tail is the place where the next entry is hooked in, first the bucket head, then the
    // last entry's next. A hash of 13 moves from bucket 1 of 4 to bucket 5 of 8.
    for (int i = 0; i < length; ++i) tails[size_t(i)] = &entries[i];
    for (int i = 0; i < table->length; ++i) {
        for (hashentry_t* e = table->entries[i]; e;) {
            hashentry_t* following = e->next;
            unsigned b = bucket_of(&next, e->key.c_str());
            e->next = nullptr;
            *tails[b] = e;
            tails[b] = &e->next;
            e = following;
        }
    }
    delete[] table->entries;
    table->entries = entries;
    table->length = length;
}

}  // namespace

unsigned int _hash_key(const hash_t* table, const char* key) {
    if (table->length <= 1) return 0;
    // The mask equals a modulo only because growing tables have power-of-two lengths.
    if (table->grows) return unsigned(strong_hash(key) & uint64_t(table->length - 1));
    uint32_t h = 0;
    int s = 0;
    for (const char* p = key; *p; ++p) {
        // Sign extension is fixed here whatever plain char is: byte 0x80 becomes 0xFFFFFF80 and
        // also flips the higher bits.
        int32_t c = static_cast<signed char>(*p);
        h ^= uint32_t(c) << s;
        // The shift runs through 0, 8, 16, 24 and starts again. "ab" gives 0x6261 = 25185, which
        // is bucket 5 of 10.
        s = (s + 8 <= 24) ? s + 8 : 0;
    }
    return h % uint32_t(table->length);
}

namespace {
unsigned bucket_of(const hash_t* table, const char* key) { return _hash_key(table, key); }
}  // namespace

// A length of 100 becomes 128. grows must be set while the table is empty, because it changes
// which bucket a key belongs to.
hash_t* hash_new_growing(int length, hash_free_func freefunc) {
    int n = 1;
    while (n < length && n < (1 << 29)) n *= 2;
    hash_t* t = hash_new(n, freefunc);
    if (t) t->grows = true;
    return t;
}

hash_t* hash_new(int length, hash_free_func freefunc) {
    // At least one bucket, so that lookups can index the array even for a zero or negative length.
    if (length < 1) length = 1;
    hash_t* t = new (std::nothrow) hash_t;
    if (!t) return nullptr;
    t->entries = new (std::nothrow) hashentry_t*[size_t(length)]();
    if (!t->entries) {
        delete t;
        return nullptr;
    }
    t->length = length;
    t->freefunc = freefunc;
    return t;
}

int hash_add(hash_t* table, const char* key, void* value) {
    if (!table || !key) return -1;
    unsigned b = _hash_key(table, key);
    for (hashentry_t* e = table->entries[b]; e; e = e->next) {
        if (e->key == key) {
            // The old value is released before the new one is stored, so with a freefunc do not
            // pass the pointer already held.
            if (table->freefunc && e->value) table->freefunc(e->value);
            e->value = value;
            return 0;
        }
    }
    hashentry_t* e = new (std::nothrow) hashentry_t;
    if (!e) return -1;
    // Copying the key can throw when memory runs out; callers get -1 instead and the table is
    // unchanged.
    try {
        e->key = key;
    } catch (...) {
        delete e;
        return -1;
    }
    e->value = value;
    e->next = table->entries[b];
    table->entries[b] = e;
    table->num_keys++;
    maybe_grow(table);
    return 0;
}

void* hash_get(const hash_t* table, const char* key) {
    if (!table || !key) return nullptr;
    for (hashentry_t* e = table->entries[_hash_key(table, key)]; e; e = e->next)
        if (e->key == key) return e->value;
    // A stored null value looks the same as an absent key.
    return nullptr;
}

int hash_drop(hash_t* table, const char* key) {
    if (!table || !key) return -1;
    // link is the pointer that leads to e, so the first entry of a chain is removed like any
    // other. An iterator standing on the dropped entry must not be used again.
    hashentry_t** link = &table->entries[_hash_key(table, key)];
    for (hashentry_t* e = *link; e; link = &e->next, e = e->next) {
        if (e->key == key) {
            *link = e->next;
            if (table->freefunc) table->freefunc(e->value);
            delete e;
            table->num_keys--;
            return 0;
        }
    }
    return -1;
}

int hash_num_keys(const hash_t* table) { return table ? table->num_keys : 0; }

// Nothing is copied: both holders share one table, and each must call hash_release.
hash_t* hash_clone(hash_t* table) {
    if (table) table->ref++;
    return table;
}

void hash_release(hash_t* table) {
    if (!table) return;
    if (table->ref > 1) {
        table->ref--;
        return;
    }
    for (int i = 0; i < table->length; ++i) {
        hashentry_t* e = table->entries[i];
        while (e) {
            hashentry_t* next = e->next;
            if (table->freefunc) table->freefunc(e->value);
            delete e;
            e = next;
        }
    }
    delete[] table->entries;
    delete table;
}

hash_iterator_t* hash_iter_new(hash_t* table) {
    if (!table) return nullptr;
    hash_iterator_t* it = new (std::nothrow) hash_iterator_t;
    if (!it) return nullptr;
    it->table = hash_clone(table);
    return it;
}

// The returned key belongs to the entry and lasts only as long as it does.
const char* hash_iter_next(hash_iterator_t* it) {
    if (!it) return nullptr;
    if (it->entry && it->entry->next) {
        it->entry = it->entry->next;
        return it->entry->key.c_str();
    }
    // index is already one past the current bucket, so the search resumes with the next chain.
    while (it->index < it->table->length) {
        hashentry_t* e = it->table->entries[it->index++];
        if (e) {
            it->entry = e;
            return e->key.c_str();
        }
    }
    // With no current entry, hash_iter_set_data returns -1 after the end.
    it->entry = nullptr;
    return nullptr;
}

int hash_iter_set_data(hash_iterator_t* it, void* value) {
    if (!it || !it->entry) return -1;
    // freefunc is not called for the old value, so releasing it is up to the caller.
    it->entry->value = value;
    return 0;
}

void hash_iter_release(hash_iterator_t* it) {
    if (!it) return;
    if (it->ref > 1) {
        it->ref--;
        return;
    }
    // May free the table too, if its other holders have already released it.
    hash_release(it->table);
    delete it;
}

}  // namespace romforge
