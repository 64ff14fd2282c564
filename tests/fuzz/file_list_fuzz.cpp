// The receiver's unpacking of a sender's file list (types 130 and 132), as
// a POSIX peer's (its section after the entries read too) and as a Windows
// peer's.
#include "core/qv_defs.h"
#include "fuzz/fuzz_target.h"
#include "transport/qv_sql.h"
#include "transport/qv_syncbody.h"

QV_FUZZ_TARGET(file_list) {
    for (int os : {QV_OS_POSIX, QV_OS_WINDOWS}) {
        qv_row** rows = nullptr;
        uint32_t maxf = 0, n = 0;
        if (qv_unpack_file_list(data, size, &rows, &maxf, &n, QV_SYNC_MAX_FILES, os) == 0) {
            if (n == 0 || n > maxf || maxf > QV_SYNC_MAX_FILES) abort();
            qv_rows_free(rows, (int)maxf);
        } else if (rows) {
            abort();
        }
    }
    return 0;
}
