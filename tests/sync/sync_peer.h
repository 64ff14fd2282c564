// Fixtures for the synchronisation tests: a connected pair of handles over
// 127.0.0.1, row batches, files with known content, and the message steps a
// scripted peer takes (fid lists, receives with a bound).
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/qv_cbuf.h"
#include "support/qv_test_env.h"
#include "transport/qv_conn.h"
#include "transport/qv_sockets.h"
#include "transport/qv_sql.h"
#include "transport/qv_transmsg.h"

#define SYNC_TEST_SECRET "0123456789abcdef0123456789abcdef"

struct PmsgDel {
    void operator()(qv_pmsg* m) const { qv_pmsg_free(&m); }
};
using Msg = std::unique_ptr<qv_pmsg, PmsgDel>;

// Both ends of one data connection. Waits are bounded so that a peer that
// falls out of step fails the test instead of hanging it.
struct SyncPair {
    qv_conn* sender = nullptr;
    qv_conn* peer = nullptr;

    explicit SyncPair(int bufsize = 0) {
        int ls = qv_tcp_server(0);
        EXPECT_GE(ls, 0);
        int port = qv_socket_local_port(ls);
        int cfd = qv_tcp_client("127.0.0.1", port);
        int sfd = qv_tcp_accept(ls, 5);
        close(ls);
        EXPECT_GE(cfd, 0);
        EXPECT_GE(sfd, 0);
        EXPECT_EQ(qv_conn_attach(&sender, "127.0.0.1", port, cfd), 0);
        EXPECT_EQ(qv_conn_attach(&peer, nullptr, port, sfd), 0);
        for (qv_conn* h : {sender, peer}) {
            qv_conn_set_secret(h, SYNC_TEST_SECRET);
            h->so->timeout = 10;
            if (bufsize > 0) qv_sohandle_set_bufsize(h->so, bufsize);
        }
    }
    ~SyncPair() {
        qv_conn_free(sender);
        qv_conn_free(peer);
    }
    SyncPair(const SyncPair&) = delete;
    SyncPair& operator=(const SyncPair&) = delete;
};

inline Msg recv_msg(qv_conn* h) {
    qv_pmsg* m = nullptr;
    if (qv_recv_pmsg_timed(h, &m, 10) != 0) return Msg();
    return Msg(m);
}

inline int send_raw(qv_conn* h, int type, const std::vector<unsigned char>& body, uint32_t error = 0, int more = 0) {
    qv_pmsg* m = qv_pmsg_new(type, 0, error, body.empty() ? nullptr : body.data(), (uint32_t)body.size());
    m->more = (uint16_t)more;
    int rc = qv_send_pmsg(h, m);
    qv_pmsg_free(&m);
    return rc;
}

// Big-endian body builder.
struct Body {
    std::vector<unsigned char> b;
    Body& u32(uint32_t v) {
        unsigned char t[4];
        qv_put_u32(t, v);
        b.insert(b.end(), t, t + 4);
        return *this;
    }
    Body& u64(uint64_t v) {
        unsigned char t[8];
        qv_put_u64(t, v);
        b.insert(b.end(), t, t + 8);
        return *this;
    }
    Body& bytes(const void* p, size_t n) {
        const unsigned char* c = static_cast<const unsigned char*>(p);
        b.insert(b.end(), c, c + n);
        return *this;
    }
    Body& text(const char* s) {  // length-prefixed with its zero byte; nullptr = absent
        if (!s) return u32(0);
        u32((uint32_t)strlen(s) + 1);
        return bytes(s, strlen(s) + 1);
    }
};

// A receiver's fid list (122, 520, 95, 3), optionally with statuses.
inline int send_fids(qv_conn* h, int type, const std::vector<uint32_t>& fids, const std::vector<int32_t>& statuses = {},
                     uint32_t error = 0, const std::vector<uint64_t>& sizes = {}) {
    Body body;
    body.u32((uint32_t)fids.size());
    for (size_t i = 0; i < fids.size(); i++) body.u32(fids[i]).u64(i < sizes.size() ? sizes[i] : 0);
    for (int32_t s : statuses) body.u32((uint32_t)s);
    return send_raw(h, type, body.b, error);
}

// A batch of rows for the sender, freed with the object.
struct Batch {
    std::vector<qv_row*> rows;
    void add(const std::string& path, uint32_t iotype = 1, bool skip = false, const char* old = nullptr) {
        qv_row* r = qv_row_new(0, (int)rows.size(), (int)rows.size(), path.c_str(), 0, 0, iotype, nullptr, nullptr);
        r->skip = skip;
        if (old) r->oldname = strdup(old);
        rows.push_back(r);
    }
    // Writes the file, then adds its row.
    bool add_file(const std::string& path, const std::string& content) {
        if (!qv_test_write_file(path, content)) return false;
        add(path);
        return true;
    }
    qv_row** data() { return rows.data(); }
    int count() const { return (int)rows.size(); }
    ~Batch() {
        for (qv_row* r : rows) qv_row_free(r);
    }
};

inline std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = (char)(gen() & 0xff);
    return s;
}

// Names in a directory, "." and ".." left out.
inline std::vector<std::string> dir_names(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    return out;
}

inline struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}
