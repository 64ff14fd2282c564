// The doubly linked list of opaque pointers, and the small array helpers
// that go with lists of split records.
#include "core/qv_list.h"

#include <cstdlib>
#include <cstring>

#include "core/qv_log.h"

// Nodes are allocated on append and freed on pop, while the data pointers pass through untouched,
// so whoever pops an item takes over its release. Appending, popping and clearing first check the
// signature, so a list must be initialised before any of them.
static void list_check(const qv_list* list) {
    QV_ASSERT(list, "list");
    QV_ASSERT(list->signature == QV_LLIST_SIGNATURE, "list->signature == QV_LLIST_SIGNATURE");
}

void qv_list_init(qv_list* list) {
    QV_ASSERT(list, "list");
    memset(list, 0, sizeof(*list));
    list->signature = QV_LLIST_SIGNATURE;
}

// Returns 1 with the list unchanged when no node can be allocated; `data` then still belongs to
// the caller.
int qv_list_append(qv_list* list, void* data) {
    list_check(list);
    auto* node = static_cast<qv_list_node*>(calloc(1, sizeof(qv_list_node)));
    if (!node) {
        QV_LOG(QV_LOG_ERROR, "Memory allocation failure\n");
        return 1;
    }
    node->data = data;
    node->prev = list->tail;
    if (list->tail) {
        list->tail->next = node;
    } else {
        list->head = node;
    }
    list->tail = node;
    list->count++;
    return 0;
}

// Unlinks the node at one end; the other end is cleared once the list is
// empty.
static void* pop_end(qv_list* list, bool from_tail) {
    list_check(list);
    qv_list_node* node = from_tail ? list->tail : list->head;
    if (!node) return nullptr;
    qv_list_node* rest = from_tail ? node->prev : node->next;
    list->count--;
    if (from_tail) {
        list->tail = rest;
    } else {
        list->head = rest;
    }
    if (rest) {
        (from_tail ? rest->next : rest->prev) = nullptr;
    } else {
        // Popping the only node takes the count from 1 to 0, and the end not updated above still
        // points at that node.
        QV_ASSERT(list->count == 0, "list->count == 0");
        list->head = list->tail = nullptr;
    }
    QV_ASSERT(list->count >= 0, "list->count >= 0");
    void* data = node->data;
    free(node);
    return data;
}

void* qv_list_pop(qv_list* list) { return pop_end(list, false); }

void* qv_list_pop_tail(qv_list* list) { return pop_end(list, true); }

// Items reach `free_fn` in append order, each after its node is unlinked and freed.
qv_list* qv_list_clear(qv_list* list, void (*free_fn)(void*)) {
    list_check(list);
    QV_ASSERT(free_fn, "free_fn");
    while (list->head) free_fn(qv_list_pop(list));
    QV_ASSERT(list->count == 0 && !list->head && !list->tail, "list->count == 0");
    list->signature = QV_LLIST_SIGNATURE;
    return list;
}

qv_list* qv_list_clear_arrays(qv_list* list) { return qv_list_clear(list, qv_free_str_array); }

int* qv_int_array_new(int n) {
    // The extra zeroed element gives n = 3 four zeros and n = 0 a real array; a negative n yields
    // null.
    int* a = n >= 0 ? static_cast<int*>(calloc(static_cast<size_t>(n) + 1, sizeof(int))) : nullptr;
    if (!a) QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
    return a;
}

void qv_free_str_array(void* array) {
    if (!array) return;
    // The array must end with a null entry, which stops the loop.
    for (char** p = static_cast<char**>(array); *p; p++) free(*p);
    free(array);
}
