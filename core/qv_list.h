// qv_list: a doubly linked list of opaque pointers, declared in place by its
// owner (zero it and store QV_LLIST_SIGNATURE). Not synchronised: users hold
// their own lock or keep a list within one thread. Never store nullptr.
#pragma once

#include <cstdint>

#include "core/qv_defs.h"

struct qv_list_node {
    void* data;
    qv_list_node* next;
    qv_list_node* prev;
};

struct qv_list {
    int32_t count;
    uint32_t signature;
    qv_list_node* head;
    qv_list_node* tail;
};

// Makes a zeroed, usable list.
void qv_list_init(qv_list* list);
int qv_list_append(qv_list* list, void* data);
void* qv_list_pop(qv_list* list);
void* qv_list_pop_tail(qv_list* list);
qv_list* qv_list_clear(qv_list* list, void (*free_fn)(void*));
qv_list* qv_list_clear_arrays(qv_list* list);

int* qv_int_array_new(int n);
void qv_free_str_array(void* array);
