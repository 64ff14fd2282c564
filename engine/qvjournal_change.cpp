/*
 * Packs a change and its texts into one malloc block, the record first and the texts behind it, so
 * that a single free releases everything.
 */
#include "engine/qvjournal_change.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

qv_change* qv_change_new(int jobid, uint32_t op, uint32_t kind, const char* path, const char* oldname,
                         const char* linkpat, const char* rcvpat) {
    if (!path) return nullptr;
    const char* texts[] = {path, oldname, linkpat, rcvpat};
    size_t lens[4];
    size_t total = 0;
    for (int i = 0; i < 4; ++i) total += (lens[i] = texts[i] ? strlen(texts[i]) + 1 : 0);
    // Offsets into the texts are 32-bit, so a larger total is refused.
    if (total > UINT32_MAX) return nullptr;
    void* mem = malloc(sizeof(qv_change) + total);
    if (!mem) return nullptr;
    // Placement new sets the three offsets to 0, the mark of an absent text.
    qv_change* c = new (mem) qv_change;
    c->jobid = jobid;
    c->op = op;
    c->kind = kind;
    char* out = reinterpret_cast<char*>(c + 1);
    uint32_t* at[] = {nullptr, &c->oldname_at, &c->linkpat_at, &c->rcvpat_at};
    size_t used = 0;
    for (int i = 0; i < 4; ++i) {
        if (!texts[i]) continue;
        // With path "ab" an oldname lands at 3, behind the path's NUL; no optional text can land
        // at 0.
        if (at[i]) *at[i] = static_cast<uint32_t>(used);
        memcpy(out + used, texts[i], lens[i]);
        used += lens[i];
    }
    return c;
}

void qv_change_free(void* change) { free(change); }

void qv_changes_free(qv_change** changes, int count) {
    if (!changes) return;
    for (int i = 0; i < count; ++i) qv_change_free(changes[i]);
    free(changes);
}
