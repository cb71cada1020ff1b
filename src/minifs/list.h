// list_head: the intrusive circular doubly linked list minifs keeps its directory children and
// the scan's waiting objects on. A node is embedded in its owner; an empty list is a head that
// points at itself. Not thread-safe; the lists belong to one device and its thread.
#pragma once

#include <cstddef>

namespace romforge {

struct list_head {
    list_head* next = this;
    list_head* prev = this;
};

inline void INIT_LIST_HEAD(list_head* h) {
    h->next = h;
    h->prev = h;
}

inline void list_link_between(list_head* n, list_head* prev, list_head* next) {
    next->prev = n;
    n->next = next;
    n->prev = prev;
    prev->next = n;
}

// Inserts n right after head (front of the list).
inline void list_add(list_head* n, list_head* head) { list_link_between(n, head, head->next); }
// Inserts n right before head (end of the list).
inline void list_add_tail(list_head* n, list_head* head) { list_link_between(n, head->prev, head); }

// Unlinks n; its own pointers are left pointing at itself so that a second unlink is harmless.
inline void list_del(list_head* n) {
    n->next->prev = n->prev;
    n->prev->next = n->next;
    n->next = n;
    n->prev = n;
}
inline void list_del_init(list_head* n) {
    list_del(n);
    INIT_LIST_HEAD(n);
}

inline bool list_empty(const list_head* h) { return h->next == h; }

// Moves every node of `list` to the front of `head`, keeping their order; `list` is left empty.
inline void list_splice(list_head* list, list_head* head) {
    if (list_empty(list)) return;
    list_head* first = list->next;
    list_head* last = list->prev;
    list_head* at = head->next;
    first->prev = head;
    head->next = first;
    last->next = at;
    at->prev = last;
    INIT_LIST_HEAD(list);
}

// The owner of an embedded node. T must be standard-layout.
#define minifs_list_entry(ptr, type, member) \
    reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member))

}  // namespace romforge
