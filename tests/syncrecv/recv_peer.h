// Fixtures for the receiver-half tests: a receiver block over a store
// directory, trees read back as maps, a receiver run on its own thread, and
// a scripted sender that sends any file list it is given.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/qv_cbuf.h"
#include "core/qv_fhandle.h"
#include "sync/sync_peer.h"
#include "transport/qv_sync_recv.h"
#include "transport/qv_transmsg.h"
#include "transport/qvxcfg.h"

// A receiver block with every switch at its default: no thresholds, no
// deletes, no versions.
struct RcvBlock {
    qv_host_cfg h{};
    explicit RcvBlock(const std::string& store) {
        h.storepath = strdup(store.c_str());
        h.hname = strdup("rcvhost");
        h.alwayscopysmall = -1;
        h.alwayscopylarge = -1;
        h.prewait = 1;
        h.postwait = 1;
    }
    ~RcvBlock() { qv_host_cfg_free(&h); }
    RcvBlock(const RcvBlock&) = delete;
    RcvBlock& operator=(const RcvBlock&) = delete;
};

// A tree as a map: relative name -> content, "<dir>" for a directory,
// "-> target" for a symbolic link. Links are never followed.
inline void read_tree(const std::string& root, const std::string& rel, std::map<std::string, std::string>* out) {
    DIR* d = opendir((root + (rel.empty() ? "" : "/" + rel)).c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string r = rel.empty() ? n : rel + "/" + n;
        std::string p = root + "/" + r;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t len = readlink(p.c_str(), buf, sizeof buf);
            (*out)[r] = "-> " + std::string(buf, len > 0 ? (size_t)len : 0);
        } else if (S_ISDIR(st.st_mode)) {
            (*out)[r] = "<dir>";
            read_tree(root, r, out);
        } else {
            (*out)[r] = qv_test_read_file(p);
        }
    }
    closedir(d);
}

inline std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> m;
    read_tree(root, "", &m);
    return m;
}

// Makes the entries of a tree map ("<dir>" and "-> target" as read_tree
// writes them) beneath root.
inline void make_tree(const std::string& root, const std::map<std::string, std::string>& files) {
    mkdir(root.c_str(), 0755);
    for (const auto& [rel, content] : files) {
        std::string p = root + "/" + rel;
        std::string dir = p.substr(0, p.find_last_of('/'));
        for (size_t i = root.size() + 1; i <= dir.size(); ++i)
            if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
        if (content == "<dir>")
            mkdir(p.c_str(), 0755);
        else if (content.rfind("-> ", 0) == 0)
            EXPECT_EQ(symlink(content.substr(3).c_str(), p.c_str()), 0) << p;
        else
            EXPECT_TRUE(qv_test_write_file(p, content)) << p;
    }
}

// The receiver half on its own thread, serving the first message, or a
// message handed to it as if it had arrived (the framing stamps every sent
// message with this host's OS type; a Windows peer's list is made here).
struct ReceiverRun {
    std::thread thread;
    int result = 99;
    void start(qv_conn* h, qv_host_cfg* rcv, qv_config* cfg = nullptr, qv_pmsg* arrived = nullptr) {
        thread = std::thread([this, h, rcv, cfg, arrived] {
            Msg m(arrived ? arrived : recv_msg(h).release());
            result = m ? qv_sync_dispatch(h, "lnk", cfg, nullptr, rcv, m.get()) : -99;
        });
    }
    int join() {
        if (thread.joinable()) thread.join();
        return result;
    }
    ~ReceiverRun() { join(); }
};

// One entry of a scripted file list.
struct ListEntry {
    uint32_t fid;
    std::string name;
    uint32_t kind;
    uint32_t iotype;
    std::string old;
    long long size;
    ListEntry(uint32_t f, std::string n, uint32_t k = 2, uint32_t io = 1, std::string o = "", long long sz = 12)
        : fid(f), name(std::move(n)), kind(k), iotype(io), old(std::move(o)), size(sz) {}
};

// One record of a POSIX peer's section (core/qv_posixmeta.h flags: 1 link
// with its target, 2 hard link to the earlier fid `leader`).
struct PosixRecord {
    uint32_t fid;
    uint32_t flags;
    std::string target;
    uint32_t leader;
};

inline std::vector<unsigned char> list_body(uint32_t maxf, const std::vector<ListEntry>& entries,
                                            const std::vector<PosixRecord>& section = {}) {
    Body b;
    b.u32(maxf).u32((uint32_t)entries.size());
    for (const ListEntry& e : entries) {
        struct stat st {};
        st.st_size = e.size;
        st.st_mtime = 1500000000;
        st.st_mode = e.kind == 1 ? 0755 : 0644;
        st.st_uid = getuid();
        st.st_gid = getgid();
        char text[256];
        qv_stat_to_text(&st, text, sizeof text, 128);
        b.u32(e.fid).text(e.name.c_str()).text(e.old.c_str()).text("").text(text);
        b.u32(e.kind).u32(0).u32(e.iotype);
    }
    if (!section.empty()) {
        b.u32(0x51565032u).u32((uint32_t)section.size());
        for (const PosixRecord& r : section) {
            b.u32(r.fid).u32(r.flags).u32(0);
            if (r.flags & 1u) b.text(r.target.c_str());
            if (r.flags & 2u) b.u32(r.leader);
        }
    }
    return b.b;
}

// A fid list as the receiver sent it.
struct FidsSeen {
    bool ok = false;
    std::vector<uint32_t> fids;
    std::vector<uint64_t> sizes;
    std::vector<int32_t> statuses;
};

inline FidsSeen take_fids(qv_conn* h, int type) {
    FidsSeen f;
    Msg m = recv_msg(h);
    if (!m || m->msg != type || m->error != 0) return f;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m->data);
    const unsigned char* e = p + m->data_len;
    uint32_t n = 0;
    if (!(p = qv_get_u32(p, e, &n))) return f;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t fid = 0;
        uint64_t size = 0;
        if (!(p = qv_get_u32(p, e, &fid)) || !(p = qv_get_u64(p, e, &size))) return f;
        f.fids.push_back(fid);
        f.sizes.push_back(size);
    }
    for (uint32_t i = 0; i < n && p < e; ++i) {
        uint32_t s = 0;
        if (!(p = qv_get_u32(p, e, &s))) return f;
        f.statuses.push_back((int32_t)s);
    }
    f.ok = true;
    return f;
}

// One data message: the preamble and the bytes.
inline int send_data(qv_conn* h, uint32_t fid, uint64_t offset, const std::string& data, int more, uint32_t error = 0) {
    Body b;
    b.u32(fid).u64(offset).u32((uint32_t)data.size()).bytes(data.data(), data.size());
    return send_raw(h, QV_MSG_DATA, b.b, error, more);
}

inline int send_md5s(qv_conn* h, const std::vector<uint32_t>& fids, const std::vector<std::string>& md5s) {
    Body b;
    b.u32((uint32_t)fids.size());
    for (size_t i = 0; i < fids.size(); ++i) b.u32(fids[i]).text(md5s[i].c_str());
    return send_raw(h, QV_MSG_MD5_LIST, b.b);
}

inline int send_strategy(qv_conn* h, const char* value = "1000") {
    return send_raw(h, QV_MSG_STRATEGY, std::vector<unsigned char>(value, value + strlen(value) + 1));
}

// What a scripted transfer saw of the receiver.
struct Script {
    FidsSeen missing, candidates, update, errors;
};

// Plays a sender that answers every requested file with `data` and every
// candidate with `md5` (the receiver's own digest makes it unchanged),
// through to the error list. No delta: the update list must come back
// empty.
inline Script play_sender(qv_conn* h, int type, uint32_t maxf, const std::vector<ListEntry>& entries,
                          const std::string& data = "HOSTILE DATA", const std::string& md5 = "") {
    Script s;
    EXPECT_EQ(send_raw(h, type, list_body(maxf, entries)), 0);
    s.missing = take_fids(h, QV_MSG_MISSING);
    for (uint32_t fid : s.missing.fids) send_data(h, fid, 0, data, 0);
    s.candidates = take_fids(h, QV_MSG_UPDATE_CANDIDATES);
    if (!s.candidates.fids.empty())
        send_md5s(h, s.candidates.fids, std::vector<std::string>(s.candidates.fids.size(), md5));
    s.update = take_fids(h, QV_MSG_UPDATE_LIST);
    send_strategy(h);
    EXPECT_TRUE(s.update.fids.empty()) << "the scripted sender plays no delta";
    s.errors = take_fids(h, QV_MSG_ERRORS);
    return s;
}

inline int32_t error_status(const FidsSeen& errors, uint32_t fid) {
    for (size_t i = 0; i < errors.fids.size(); ++i)
        if (errors.fids[i] == fid) return i < errors.statuses.size() ? errors.statuses[i] : -12345;
    return 0;
}
