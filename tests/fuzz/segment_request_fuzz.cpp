// The sender's reading of the receiver's segment request (type 96) for one
// window, whose start, length and segment count the first words choose.
#include "core/qv_flist.h"
#include "fuzz/fuzz_target.h"
#include "transport/qv_updates.h"

QV_FUZZ_TARGET(segment_request) {
    uint32_t shape = qv_fuzz_take_u32(&data, &size);
    uint64_t start = (uint64_t)qv_fuzz_take_u32(&data, &size) * 16;
    uint64_t span = qv_fuzz_take_u32(&data, &size) % (QV_UPDATE_WINDOW + 1);
    uint32_t nseg = (shape >> 8) % 4097;
    qv_conn* c = qv_fuzz_framed_conn(QV_MSG_SEGMENTS, QV_MSG_WINDOW_HASH, shape, data, size);
    if (!c) return 0;
    qv_flist list;
    if (qv_sync_get_dirty_segments(c, 7, nseg, start, start + span, &list) == 0) {
        if ((uint32_t)list.count > (nseg > 0 ? nseg : 1)) abort();
        for (int i = 0; i < list.count; i++) {
            const qv_chunkinfo& s = list.segs[i];
            if (s.offset < start || s.len > span || s.offset + s.len > start + span) abort();
        }
    }
    qv_flist_free(&list);
    qv_fuzz_conn_free(c);
    return 0;
}
