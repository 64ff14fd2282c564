// Fixtures for watching the engine live: a real receiver and a real engine
// (qvdist) with a link between them on loopback, the real qvweb serving
// the engine's page on a free port (asking the engine every second), and
// an HTTP client for its page, /api/ and /metrics.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/qv_strings.h"
#include "tests/engine/road_env.h"

namespace web {

using e2e::eventually;
using nlohmann::json;

// What came back for one HTTP request.
struct Answer {
    int status = 0;  // 0: no answer
    std::string body;
    std::string cookie;  // the Set-Cookie header, if any
    json doc() const { return json::parse(body, nullptr, false); }
};

// One HTTP request to qvweb on 127.0.0.1:port, with the headers given (a
// Host header among them replaces the client's own).
inline Answer http(int port, const std::string& method, const std::string& path, const std::string& body = "",
                   const httplib::Headers& headers = {}, const std::string& type = "application/json") {
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(10, 0);
    cli.set_read_timeout(60, 0);
    httplib::Result r =
        method == "GET" ? cli.Get(path.c_str(), headers) : cli.Post(path.c_str(), headers, body, type.c_str());
    Answer a;
    if (!r) return a;
    a.status = r->status;
    a.body = r->body;
    a.cookie = r->get_header_value("Set-Cookie");
    return a;
}

// The value of the cookie in a Set-Cookie header ("name=value; ...").
inline std::string cookie_pair(const std::string& set_cookie) { return set_cookie.substr(0, set_cookie.find(';')); }

// The sample `name{labels}` of a metrics text, or "" when it has none.
inline std::string metric(const std::string& text, const std::string& name_and_labels) {
    size_t at = text.find("\n" + name_and_labels + " ");
    if (at == std::string::npos) return "";
    at += name_and_labels.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
}

// The receiver "127.0.0.1" of the link L1 in an /api/status document, or
// null.
inline json receiver_of(const json& status, const std::string& link = "L1") {
    if (status.is_object() && status.contains("receivers"))
        for (const json& r : status["receivers"])
            if (r["link"] == link) return r;
    return nullptr;
}

inline json job_of(const json& status, long long job) {
    if (status.is_object() && status.contains("jobs"))
        for (const json& j : status["jobs"])
            if (j["job"] == job) return j;
    return nullptr;
}

// The road of the engine tests (receiver and engine sites, the link L1)
// with qvweb beside the engine. The link's name may be set before
// start_hosts().
class WebFixture : public eng::RoadFixture {
  protected:
    std::string link = "L1";
    pid_t web_pid = -1;
    int web_port = -1;
    int entries = 0;  // entries the tree queues: files, directories and the root

    void TearDown() override {
        stop_web();
        engine.qvexit();
        engine.wait();
        eng::RoadFixture::TearDown();
    }

    // The receiver, then the engine pointed at it (with `env`), both with
    // the link `link` and the receiver attributes `attrs`.
    void start_hosts(const std::string& attrs = "", const std::map<std::string, std::string>& env = {}) {
        const std::string name = qv_xml_escape(link.c_str());
        rsite.configure(e2e::link_xml(name, store, "strip='" + src + "' " + attrs));
        ASSERT_TRUE(receiver.start());
        esite.configure(
            e2e::link_xml(name, store, "strip='" + src + "' port='" + std::to_string(receiver.port()) + "' " + attrs));
        ASSERT_TRUE(engine.start(env));
    }

    // qvweb for the engine with the arguments given; waits until it serves.
    void start_web(const std::vector<std::string>& args = {}, const std::map<std::string, std::string>& env = {}) {
        for (int attempt = 0; attempt < 5 && web_pid < 0; ++attempt) {
            web_port = e2e::free_port();
            std::vector<std::string> argv = {
                e2e::bin("qvweb"), "-p", std::to_string(engine.port()), "-P", std::to_string(web_port), "-i", "1"};
            argv.insert(argv.end(), args.begin(), args.end());
            std::map<std::string, std::string> all = esite.env();
            for (const auto& kv : env) all[kv.first] = kv.second;
            web_pid = qv_test_spawn(argv, all, esite.base + "/web.out", esite.base + "/web.err", true);
            bool up = eventually([&] { return http(web_port, "GET", "/api/session").status == 200 || !web_running(); });
            if (!up || !web_running()) stop_web();
        }
        ASSERT_GT(web_pid, 0) << qv_test_read_file(esite.base + "/web.err");
    }
    bool web_running() const { return web_pid > 0 && waitpid(web_pid, nullptr, WNOHANG) == 0; }
    void stop_web() {
        if (web_pid > 0) {
            killpg(web_pid, SIGKILL);
            waitpid(web_pid, nullptr, 0);
            web_pid = -1;
        }
    }

    // The usual start of a test: a tree of text files, both hosts, qvweb
    // (with `web_args`), the receiver paused and the tree (or `path`)
    // queued, so that the job's rows wait. The job's id.
    long long paused_job(int dirs, int per_dir, const std::vector<std::string>& web_args = {},
                         const std::string& path = "") {
        tree_of_files(dirs, per_dir);
        entries = static_cast<int>(e2e::tree(src).size()) + 1;
        start_hosts();
        start_web(web_args);
        EXPECT_EQ(tool("qvpause", {"-l", link, "-r", "127.0.0.1"}).status, 0);
        return queue(path.empty() ? src : path);
    }

    Answer get(const std::string& path, const httplib::Headers& headers = {}) {
        return http(web_port, "GET", path, "", headers);
    }
    Answer post(const std::string& path, const std::string& body, const httplib::Headers& headers = {},
                const std::string& type = "application/json") {
        return http(web_port, "POST", path, body, headers, type);
    }
    json status() { return get("/api/status").doc(); }
    // Waits until the status satisfies `ok`; the last status seen.
    template <typename F>
    bool status_until(F ok, json* last, int seconds = 60) {
        return eventually(
            [&] {
                *last = status();
                return ok(*last);
            },
            seconds);
    }

    // Queues a path on the link; its job id, from the engine's live
    // report.
    long long queue(const std::string& what) {
        QvRunResult q = tool("qvq", {"-l", link, "-n", what});
        EXPECT_EQ(q.status, 0) << q.out << q.err;
        long long job = -1;
        eventually([&] {
            json s = status();
            if (!s.is_object() || !s.contains("jobs")) return false;
            for (const json& j : s["jobs"])
                if (j["path"] == what) job = j["job"].get<long long>();
            return job > 0;
        });
        return job;
    }
};

}  // namespace web
