// The receiver's unpacking of a sender's digest list (type 540) into the
// rows of its batch. The first input word chooses the batch size and which
// slots hold rows.
#include "fuzz/fuzz_target.h"
#include "transport/qv_sql.h"
#include "transport/qv_syncbody.h"

QV_FUZZ_TARGET(md5_list) {
    uint32_t shape = qv_fuzz_take_u32(&data, &size);
    int maxf = (int)(shape % 64) + 1;
    qv_row** rows = qv_rows_new(maxf);
    if (!rows) return 0;
    for (int i = 0; i < maxf; i++)
        if ((shape >> 8 >> (i % 24)) & 1 || i == 0) rows[i] = qv_row_new(0, i, i, "f", 0, 0, 1, nullptr, nullptr);
    uint32_t count = 0;
    qv_unpack_md5_list(data, size, &count, (uint32_t)maxf, rows);
    for (int i = 0; i < maxf; i++)
        if (rows[i] && rows[i]->hismd5 && strlen(rows[i]->hismd5) >= QV_SYNC_MD5_TEXT_LEN) abort();
    qv_rows_free(rows, maxf);
    return 0;
}
