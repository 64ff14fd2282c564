// Fixtures for the engine's intake: a real engine with links to receivers
// that need not exist (the engine only journals for them), a tree of files
// to queue, requests sent by a logged-in control client, and the journal
// rows read back from the engine's SQLite files.
#pragma once

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "tests/engine/engine_env.h"

namespace intake {

using namespace eng;

// "web" sends to host1 (which refuses *.log) and host10, and keeps *.tmp
// back; "web2" sends everything to host1.
inline std::string two_links_xml() {
    return "<config>"
           "<link name='web'><sender hname='localhost' exclude='[.]tmp$'/>"
           "<receiver hname='host1' storepath='/s' password='p' exclude='[.]log$'/>"
           "<receiver hname='host10' storepath='/s' password='p'/></link>"
           "<link name='web2'><sender hname='localhost'/>"
           "<receiver hname='host1' storepath='/s' password='p'/></link>"
           "</config>\n";
}

// A site running the engine, with a tree to queue from.
struct Bed {
    Site site;
    Engine engine;
    std::string tree;

    explicit Bed(const std::string& tag, const std::string& xml = two_links_xml()) : site(tag), engine(site) {
        site.configure(xml);
        tree = site.base + "/tree";
        e2e::make_dirs(tree);
    }
    // The engine sends what it journals; here a stand-in sender holds each
    // batch in transit until the engine stops, so that the rows stay in the
    // journal to be looked at.
    bool start(std::map<std::string, std::string> env = {}) {
        std::string mode = site.base + "/standin.mode";
        qv_test_write_file(mode, "hold\n");
        env.emplace("QV_SENDER_PGM", qv_test_prog("standin_sender"));
        env.emplace("QV_STANDIN_SCRIPT", mode);
        return engine.start(env);
    }

    std::string file(const std::string& rel, const std::string& text = "x") const {
        std::string p = tree + "/" + rel;
        size_t slash = p.rfind('/');
        e2e::make_dirs(p.substr(0, slash));
        qv_test_write_file(p, text);
        return p;
    }
    // What to show when a request went wrong: the engine's error output and
    // the end of its log.
    std::string diag() const {
        std::string log = engine.log();
        return "\n--- engine stderr:\n" + engine.err() + "\n--- engine log (end):\n" +
               log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
    std::string db(const std::string& link) const { return site.base + "/data/" + link + "_db"; }

    // One request on a fresh logged-in connection.
    Reply request(int type, const std::string& payload) {
        Client c(engine.port());
        if (!c.connected() || !c.login()) {
            Reply r;
            r.closed = true;
            return r;
        }
        return c.request(type, payload);
    }
    // Request 120; the job id, or -1 for an error reply (its code in *error).
    long queue(const std::string& link, const std::string& rcv, const std::string& path, Reply* out = nullptr) {
        Reply r = request(QV_MSG_SYNC_REQUEST, link + "|" + rcv + "|" + path + "|1");
        if (out) *out = r;
        if (r.closed || r.timed_out || r.error != 0) return -1;
        return job_of(r);
    }

    static long job_of(const Reply& r) {
        if (r.data.size() != 4) return -1;
        uint32_t be;
        memcpy(&be, r.data.data(), 4);
        return static_cast<long>(ntohl(be));
    }

    // The rows of a receiver's journal table as "path:iotype[:orig]", in
    // path order, for the paths that start with `prefix`.
    std::vector<std::string> rows(const std::string& link, const std::string& rcv, const std::string& prefix = "") {
        std::string sql =
            "select group_concat(r, '\n') from (select filename || ':' || iotype || "
            "case when origfilename != '' then ':' || origfilename else '' end as r from \"qv_" +
            link + "_" + rcv + "\" where substr(filename, 1, " + std::to_string(prefix.size()) + ") = '" + prefix +
            "' order by filename, iotype)";
        return e2e::lines_of(sql_value(db(link), sql));
    }
    long count(const std::string& link, const std::string& rcv, const std::string& where = "1") {
        return atol(sql_value(db(link), "select count(*) from \"qv_" + link + "_" + rcv + "\" where " + where).c_str());
    }
};

}  // namespace intake
