// The receiver's reading of a sender's segment digest list (type 91) for
// one window, whose segment size, direction of cutting, start and length
// the first words choose within what a well-formed 92 allows.
#include "core/qv_flist.h"
#include "fuzz/fuzz_target.h"
#include "transport/qv_updates.h"

QV_FUZZ_TARGET(chunk_hashes) {
    static const uint32_t kSegSizes[] = {512, 4096, 65536, 1 << 20};
    uint32_t shape = qv_fuzz_take_u32(&data, &size);
    uint32_t segsize = kSegSizes[(shape >> 8) % 4];
    uint64_t start = (uint64_t)qv_fuzz_take_u32(&data, &size) * 16;
    uint64_t span = qv_fuzz_take_u32(&data, &size) % (QV_UPDATE_WINDOW + 1);
    qv_conn* c = qv_fuzz_framed_conn(QV_MSG_CHUNK_HASHES, QV_MSG_SEGMENTS, shape, data, size);
    if (!c) return 0;
    qv_flist list;
    int direction = (shape >> 16) & 1 ? QV_BACKWARD : QV_FORWARD;
    if (qv_sync_get_hashinfo(c, 7, direction, segsize, start, start + span, &list) == 0) {
        for (int i = 0; i < list.count; i++) {
            const qv_chunkinfo& s = list.segs[i];
            if (s.len == 0 || s.len > segsize || s.offset < start || s.offset + s.len > start + span) abort();
        }
    }
    qv_flist_free(&list);
    qv_fuzz_conn_free(c);
    return 0;
}
