// The hello as the receiver takes it: one frame, decrypted with the
// connection's secret, whose text the receiver cuts at '|' into link,
// receiver, secret and user.
#include "agents/qv_receiver.h"
#include "fuzz/fuzz_target.h"
#include "transport/qv_gencom.h"

QV_FUZZ_TARGET(hello) {
    qv_conn* c = qv_fuzz_conn(data, size);
    if (!c) return 0;
    qv_pmsg* m = nullptr;
    if (qv_recv_pmsg(c, &m) == 0) {
        qv_hello_parts p;
        qv_receiver_split_hello(m, &p);
        const size_t len = strnlen(m->data, m->data_len);
        if (p.intact != (len > 0 && len <= QV_HELLO_MAX)) abort();
        // Each part is one field of the text: none reaches past a '|',
        // and a user comes only after the other three.
        for (const std::string* s : {&p.link, &p.receiver, &p.secret, &p.user})
            if (s->find('|') != std::string::npos || s->size() > len) abort();
        if (!p.intact && (p.has_link || p.has_user)) abort();
        if (p.has_user && !p.has_link) abort();
        qv_pmsg_free(&m);
    }
    qv_fuzz_conn_free(c);
    return 0;
}
