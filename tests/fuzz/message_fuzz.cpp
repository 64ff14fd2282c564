// The framing's receive side: header checks, transport decryption and
// inflation, over a stream of frames as a peer sends them; packs are taken
// as while files' data are due, and the messages in them unpacked.
#include "fuzz/fuzz_target.h"

QV_FUZZ_TARGET(message) {
    qv_conn* c = qv_fuzz_conn(data, size);
    if (!c) return 0;
    c->stream_ok = true;
    for (int i = 0; i < 16; i++) {
        qv_pmsg* m = nullptr;
        if (qv_recv_pmsg(c, &m) != 0) break;
        // The promise the receive makes to every caller: exactly data_len
        // bytes and two zero bytes after them.
        if (m->data[m->data_len] != 0 || m->data[m->data_len + 1] != 0) abort();
        qv_pmsg_free(&m);
    }
    qv_fuzz_conn_free(c);
    return 0;
}
