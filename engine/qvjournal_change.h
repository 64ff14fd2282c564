// The change record of the way into the journals: what a journal row is
// made of, on its way from a request through the collector queue and a
// receiver's dbq_ queue to its insert thread (see qvjournal_collector.h).
#pragma once

#include <cstdint>

// A change on its way into a journal: what a journal row is made of, in
// one allocation; the texts follow the record. Made by qv_change_new,
// freed by qv_change_free (free() alone will do).
struct qv_change {
    int jobid;
    uint32_t op;                                             // the row's operation (iotype), or a control item
    uint32_t kind;                                           // file or directory, as the request saw it
    uint32_t oldname_at = 0, linkpat_at = 0, rcvpat_at = 0;  // offsets of the texts after the path; 0: none

    const char* path() const { return reinterpret_cast<const char*>(this + 1); }
    const char* oldname() const { return oldname_at ? path() + oldname_at : nullptr; }
    const char* linkpat() const { return linkpat_at ? path() + linkpat_at : nullptr; }
    const char* rcvpat() const { return rcvpat_at ? path() + rcvpat_at : nullptr; }
};
// nullptr when memory is short. `path` is required; the others may be null.
qv_change* qv_change_new(int jobid, uint32_t op, uint32_t kind, const char* path, const char* oldname,
                         const char* linkpat, const char* rcvpat);
void qv_change_free(void* change);
// Frees `count` changes of the array, then the array.
void qv_changes_free(qv_change** changes, int count);
