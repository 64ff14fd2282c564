// The sender's reading of the receiver's closing error list (type 3), with
// its optional statuses, against a batch whose size the first word chooses.
#include "fuzz/fuzz_target.h"
#include "transport/qv_sync.h"

QV_FUZZ_TARGET(error_list) {
    uint32_t shape = qv_fuzz_take_u32(&data, &size);
    qv_fuzz_batch batch((int)(shape >> 8) % 300 + 1);
    if (!batch.rows) return 0;
    qv_conn* c = qv_fuzz_framed_conn(QV_MSG_ERRORS, QV_MSG_MISSING, shape, data, size);
    if (!c) return 0;
    qv_sync_get_errors(c, batch.rows, batch.count);
    qv_fuzz_conn_free(c);
    return 0;
}
