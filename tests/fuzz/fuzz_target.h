// Fuzz targets: one function over a byte string per parser of outside
// input. Each *_fuzz.cpp defines one with QV_FUZZ_TARGET. Built with
// libFuzzer (QV_FUZZ_MAIN defined, one program per target) the function is
// the program's LLVMFuzzerTestOneInput; in the test suite every target
// registers in one table instead, so that the seed corpora and every input
// that once found a fault run through the normal sanitizer build as well.
//
// The helpers give a target what the parser reads from: a file with the
// input, or a connection whose peer has sent the input and hung up.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/qv_cbuf.h"
#include "core/qv_log.h"
#include "core/qv_testctl.h"
#include "core/qv_util.h"
#include "core/qvnet.h"
#include "transport/qv_conn.h"
#include "transport/qv_sockets.h"
#include "transport/qv_sql.h"
#include "transport/qv_transmsg.h"

// The transport secret of every fuzzed connection: the MD5 hex of the
// password "fuzz-corpus", which the captured corpora were encrypted with.
#define QV_FUZZ_PASSWORD "fuzz-corpus"
#define QV_FUZZ_SECRET "b579db0cd10db864219f6e504e499dd3"

// Inputs longer than this are skipped: every target's input fits in one
// socket buffer, so writing it never blocks.
#define QV_FUZZ_MAX_INPUT (256 * 1024)

typedef int (*qv_fuzz_fn)(const uint8_t* data, size_t size);

struct qv_fuzz_entry {
    const char* name;
    qv_fuzz_fn fn;
};

inline std::vector<qv_fuzz_entry>& qv_fuzz_targets() {
    static std::vector<qv_fuzz_entry> targets;
    return targets;
}

struct qv_fuzz_registrar {
    qv_fuzz_registrar(const char* name, qv_fuzz_fn fn) { qv_fuzz_targets().push_back({name, fn}); }
};

// A private base directory for the process (etc/ and logs/ beneath it),
// removed when the process ends, unless one is set already (the test suite
// makes its own). A fuzzing process also logs to a file of its own,
// errors only, so that a run measures the parsers, not the log.
inline const std::string& qv_fuzz_base_dir() {
    static const std::string base = [] {
        const char* set = getenv("QV_BASE_DIR");
        std::string dir;
        if (set && *set) {
            dir = set;
        } else {
            char tmpl[] = "/tmp/qvfuzz.XXXXXX";
            if (!mkdtemp(tmpl)) abort();
            dir = tmpl;
            setenv("QV_BASE_DIR", dir.c_str(), 1);
            setenv("QV_REGISTRY_FILE", (dir + "/registry.reg").c_str(), 1);
            atexit([] {
                nftw(
                    getenv("QV_BASE_DIR"),
                    [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
                    FTW_DEPTH | FTW_PHYS);
            });
        }
        mkdir((dir + "/etc").c_str(), 0700);
        mkdir((dir + "/logs").c_str(), 0700);
#ifdef QV_FUZZ_MAIN
        setenv("QV_MAX_LOG_SIZE", "8388608", 1);
        qv_set_app_name("qvfuzz");
        qv_log_set_file((dir + "/logs/fuzz.log").c_str());
        qv_log_set_level("");
#endif
        return dir;
    }();
    return base;
}

// Writes the input to `path` (replacing what was there). false on failure.
inline bool qv_fuzz_write_file(const std::string& path, const uint8_t* data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = size == 0 || write(fd, data, size) == (ssize_t)size;
    close(fd);
    return ok;
}

// A connection whose peer has sent `wire` and shut its sending side: every
// read past the input sees the end of the stream at once, never a wait,
// while what the connection sends is taken (and dropped) by the peer, so
// that a parser that answers goes on to read the next message. Free it
// with qv_fuzz_conn_free. nullptr when the input is too long or a socket
// cannot be made.
// The peer ends of the connections made by qv_fuzz_conn.
inline std::vector<std::pair<qv_conn*, int>>& qv_fuzz_peers() {
    static std::vector<std::pair<qv_conn*, int>> peers;
    return peers;
}

inline qv_conn* qv_fuzz_conn(const uint8_t* wire, size_t size) {
    if (size > QV_FUZZ_MAX_INPUT) return nullptr;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
    int room = 2 * QV_FUZZ_MAX_INPUT;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    size_t done = 0;
    while (done < size) {
        ssize_t n = send(sv[0], wire + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        done += (size_t)n;
    }
    shutdown(sv[0], SHUT_WR);
    if (done < size) {
        close(sv[0]);
        close(sv[1]);
        return nullptr;
    }
    qv_conn* c = nullptr;
    if (qv_conn_attach(&c, nullptr, 0, sv[1]) != 0) {
        qv_conn_free(c);
        close(sv[0]);
        close(sv[1]);
        return nullptr;
    }
    qv_conn_set_secret(c, QV_FUZZ_SECRET);
    c->so->timeout = 1;
    qv_fuzz_peers().push_back({c, sv[0]});
    return c;
}

inline void qv_fuzz_conn_free(qv_conn* c) {
    auto& peers = qv_fuzz_peers();
    for (size_t i = 0; i < peers.size(); i++) {
        if (peers[i].first != c) continue;
        close(peers[i].second);
        peers.erase(peers.begin() + (long)i);
        break;
    }
    qv_conn_free(c);
}

// One message frame of `type` around `body`, as a peer sends it: sealed
// with the fuzzed connections' secret (a host that encrypts refuses plain
// data), plain when it carries an error or nothing.
inline std::vector<uint8_t> qv_fuzz_frame(int type, const uint8_t* body, size_t size, uint32_t error = 0,
                                          uint16_t more = 0) {
    static qv_conn* sealer = [] {
        qv_conn* c = qv_conn_new(nullptr);
        if (c) qv_conn_set_secret(c, QV_FUZZ_SECRET);
        return c;
    }();
    qv_pmsg m;
    qv_pmsg_init(&m, type, 0);
    m.error = error;
    m.more = more;
    m.data = reinterpret_cast<char*>(const_cast<uint8_t*>(body));
    m.data_len = m.udata_len = (uint32_t)size;
    m.total_len = (uint32_t)(size + QV_PMSG_HDR_SIZE);
    qv_encoding e;
    e.msg = &m;
    qv_encoding* one = &e;
    if (sealer) qv_pmsg_encode(sealer, &one, 1);
    if (!sealer || e.code < 0) {
        e.hdr = m;
        e.payload = body;
    }
    std::vector<uint8_t> wire(QV_PMSG_HDR_SIZE + e.hdr.data_len);
    qv_pmsg_hton(&e.hdr, wire.data());
    if (e.hdr.data_len > 0) memcpy(wire.data() + QV_PMSG_HDR_SIZE, e.payload, e.hdr.data_len);
    return wire;
}

// Reads the next big-endian u32 of the input for a target's own choices
// (0 past the end), moving past it.
inline uint32_t qv_fuzz_take_u32(const uint8_t** data, size_t* size) {
    uint32_t v = 0;
    if (*size >= 4) {
        qv_get_u32(*data, *data + 4, &v);
        *data += 4;
        *size -= 4;
    } else {
        *data += *size;
        *size = 0;
    }
    return v;
}

// A connection whose peer sent one plain frame around `body`: of type
// `type`, or `other` when bit 2 of `flags` is set, with header error 1 when
// bit 0 is set and `more` 1 when bit 1 is. nullptr as qv_fuzz_conn.
inline qv_conn* qv_fuzz_framed_conn(int type, int other, uint32_t flags, const uint8_t* body, size_t size) {
    std::vector<uint8_t> wire = qv_fuzz_frame((flags & 4) ? other : type, body, size, flags & 1, (flags >> 1) & 1);
    return qv_fuzz_conn(wire.data(), wire.size());
}

// A batch of `count` listed rows, freed with the object.
struct qv_fuzz_batch {
    explicit qv_fuzz_batch(int count) : count(count), rows(qv_rows_new(count)) {
        for (int i = 0; rows && i < count; i++) rows[i] = qv_row_new(0, i, i, "f", 0, 0, 1, nullptr, nullptr);
    }
    ~qv_fuzz_batch() {
        if (rows) qv_rows_free(rows, count);
    }
    qv_fuzz_batch(const qv_fuzz_batch&) = delete;
    qv_fuzz_batch& operator=(const qv_fuzz_batch&) = delete;
    int count;
    qv_row** rows;
};

// No name is looked up while a target runs: a parser that would resolve a
// host name from its input (a password file's host pattern) sees every
// lookup fail at once instead of waiting on the network. "localhost" and
// dotted addresses stand for themselves.
inline qv_hostinfo* qv_fuzz_no_names(const char* name) {
    struct in_addr addr;
    const char* address = name && strcmp(name, "localhost") == 0 ? "127.0.0.1" : name;
    if (!address || inet_pton(AF_INET, address, &addr) != 1) return nullptr;
    char* addrs[] = {reinterpret_cast<char*>(&addr), nullptr};
    char* aliases[] = {nullptr};
    struct hostent he;
    he.h_name = const_cast<char*>(name);
    he.h_aliases = aliases;
    he.h_addrtype = AF_INET;
    he.h_length = 4;
    he.h_addr_list = addrs;
    return qvnet_hostinfo_copy(&he);
}
struct qv_fuzz_no_lookups {
    qv_fuzz_no_lookups() {
        qv_test_env env;
        env.resolve = qv_fuzz_no_names;
        qv_test_env_set(&env);
    }
    ~qv_fuzz_no_lookups() { qv_test_env_set(nullptr); }
};

#ifdef QV_FUZZ_MAIN
#define QV_FUZZ_REGISTER(name)                                                \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
        qv_fuzz_base_dir();                                                   \
        return qv_fuzz_##name(data, size);                                    \
    }
#else
#define QV_FUZZ_REGISTER(name) static qv_fuzz_registrar qv_fuzz_reg_##name(#name, qv_fuzz_##name);
#endif

// QV_FUZZ_TARGET(name) { ...body over data and size... }
#define QV_FUZZ_TARGET(name)                                          \
    static int qv_fuzz_body_##name(const uint8_t* data, size_t size); \
    static int qv_fuzz_##name(const uint8_t* data, size_t size) {     \
        qv_fuzz_no_lookups quiet;                                     \
        return qv_fuzz_body_##name(data, size);                       \
    }                                                                 \
    QV_FUZZ_REGISTER(name)                                            \
    static int qv_fuzz_body_##name(const uint8_t* data, size_t size)
