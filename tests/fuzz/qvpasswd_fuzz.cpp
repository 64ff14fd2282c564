// The password file qvpasswd, as every client reads its password and as
// the engine checks a control client against it.
#include "fuzz/fuzz_target.h"
#include "transport/qv_auth.h"

QV_FUZZ_TARGET(qvpasswd) {
    const std::string path = qv_fuzz_base_dir() + "/etc/qvpasswd";
    if (!qv_fuzz_write_file(path, data, size)) return 0;
    char* password = qv_cfg_get_password();
    if (password) {
        if (!*password || strchr(password, '\n')) abort();
        free(password);
    }
    qv_sohandle* peer = qv_sohandle_new();
    if (!peer) return 0;
    peer->hip = strdup("127.0.0.1");
    peer->hname = strdup("localhost");
    qv_cfg_auth_password_file("fuzz", peer);
    qv_sohandle_destroy(peer);
    return 0;
}
