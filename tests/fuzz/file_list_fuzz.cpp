// The receiver's unpacking of a sender's file list (types 130 and 132).
#include "fuzz/fuzz_target.h"
#include "transport/qv_sql.h"
#include "transport/qv_syncbody.h"

QV_FUZZ_TARGET(file_list) {
    qv_row** rows = nullptr;
    uint32_t maxf = 0, n = 0;
    if (qv_unpack_file_list(data, size, &rows, &maxf, &n) == 0) {
        if (n == 0 || n > maxf || maxf > QV_SYNC_MAX_FILES) abort();
        qv_rows_free(rows, (int)maxf);
    } else if (rows) {
        abort();
    }
    return 0;
}
