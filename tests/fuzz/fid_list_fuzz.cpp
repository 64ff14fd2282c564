// The sender's reading of the receiver's update candidates (type 520), a
// fid list against a batch whose size the first word chooses.
#include "fuzz/fuzz_target.h"
#include "transport/qv_sync.h"

QV_FUZZ_TARGET(fid_list) {
    uint32_t shape = qv_fuzz_take_u32(&data, &size);
    qv_fuzz_batch batch((int)(shape >> 8) % 300 + 1);
    if (!batch.rows) return 0;
    qv_conn* c = qv_fuzz_framed_conn(QV_MSG_UPDATE_CANDIDATES, QV_MSG_UPDATE_LIST, shape, data, size);
    if (!c) return 0;
    uint32_t* fids = nullptr;
    int nfids = 0;
    if (qv_sync_get_update_candidates(c, batch.rows, batch.count, &fids, &nfids) == 0) {
        for (int i = 0; i < nfids; i++)
            if (fids[i] >= (uint32_t)batch.count) abort();
    }
    free(fids);
    qv_fuzz_conn_free(c);
    return 0;
}
