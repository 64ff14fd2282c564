// The hello as the receiver takes it: one frame, decrypted with the
// connection's secret, whose text is cut at '|' into link, receiver,
// secret and user.
#include "core/qv_strings.h"
#include "fuzz/fuzz_target.h"
#include "transport/qv_gencom.h"

QV_FUZZ_TARGET(hello) {
    qv_conn* c = qv_fuzz_conn(data, size);
    if (!c) return 0;
    qv_pmsg* m = nullptr;
    if (qv_recv_pmsg(c, &m) == 0) {
        size_t len = strnlen(m->data, m->data_len);
        if (len > 0 && len <= QV_HELLO_MAX) {
            int n = 0;
            char** parts = qv_split(m->data, "|", &n);
            if (parts && n < 1) abort();
            qv_strv_free(parts);
        }
        qv_pmsg_free(&m);
    }
    qv_fuzz_conn_free(c);
    return 0;
}
