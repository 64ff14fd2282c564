// The engine watched live, with the real programs on loopback: qvweb's
// /api/ and /metrics follow a job that waits, runs and ends, and say so
// when the engine goes away; its actions are only for a browser of its own
// page that signed in with the engine's password; qvstat -W draws the
// same progress on a terminal and in a log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/qv_time.h"
#include "tests/tools/web_env.h"

using namespace web;

namespace {

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

const char kPromtool[] = "/usr/bin/promtool";

// promtool's verdict on a metrics text: "" when it accepts it, else what
// it said. Empty too (with a note) where promtool is not installed.
std::string promtool_check(const std::string& text, const std::string& dir) {
    if (access(kPromtool, X_OK) != 0) {
        fprintf(stderr, "note: %s is not installed: metrics not checked by promtool\n", kPromtool);
        return "";
    }
    const std::string file = dir + "/metrics.txt";
    qv_test_write_file(file, text);
    QvRunResult r = qv_test_run({"/bin/sh", "-c", std::string(kPromtool) + " check metrics < '" + file + "'"});
    return r.status == 0 ? "" : r.out + r.err;
}

std::string labels() { return "{link=\"L1\",receiver=\"127.0.0.1\"}"; }

class WebLive : public WebFixture {
  protected:
    // qvstat -W 1 (with `args`) writing to `out`, a file: its pid.
    pid_t watch(const std::vector<std::string>& args, const std::string& out) {
        std::vector<std::string> argv = {e2e::bin("qvstat"), "-p", std::to_string(engine.port()), "-W", "1"};
        argv.insert(argv.end(), args.begin(), args.end());
        return qv_test_spawn(argv, esite.env(), out, esite.base + "/watch.err", true);
    }
};

TEST_F(WebLive, FollowsAJobThatWaitsRunsAndEnds) {
    const long long job = paused_job(3, 6);
    ASSERT_GT(job, 0);

    // Paused: every row waits, none is in transit, nothing is sent.
    json s;
    ASSERT_TRUE(status_until([&](const json& st) { return receiver_of(st)["pending"] == entries; }, &s)) << s.dump();
    json r = receiver_of(s);
    EXPECT_EQ(r["state"], "paused");
    EXPECT_EQ(r["in_transit"], 0);
    EXPECT_EQ(r["files_sent"], 0);
    EXPECT_TRUE(r["eta_seconds"].is_null());
    json j = job_of(s, job);
    EXPECT_EQ(j["pending"], entries);
    EXPECT_EQ(j["progress"], 0.0);
    EXPECT_EQ(j["ended"], false);
    EXPECT_TRUE(s["engine"]["up"].get<bool>());
    std::string metrics = get("/metrics").body;
    EXPECT_EQ(metric(metrics, "qvcdist_rows_pending" + labels()), std::to_string(entries)) << metrics;
    EXPECT_EQ(metric(metrics, "qvcdist_rows_in_transit" + labels()), "0");
    EXPECT_EQ(metric(metrics, "qvcdist_receiver_state{link=\"L1\",receiver=\"127.0.0.1\",state=\"paused\"}"), "1");
    EXPECT_EQ(metric(metrics, "qvcdist_engine_up"), "1");
    EXPECT_EQ(promtool_check(metrics, esite.base), "");

    // Running until the job has no row left: everything counted as sent.
    ASSERT_EQ(tool("qvresume", {"-l", "L1", "-r", "127.0.0.1"}).status, 0);
    ASSERT_TRUE(status_until([&](const json& st) { return job_of(st, job)["ended"] == true; }, &s)) << s.dump();
    ASSERT_TRUE(status_until([&](const json& st) { return job_of(st, job)["finished"] == true; }, &s)) << s.dump();
    j = job_of(s, job);
    EXPECT_EQ(j["files_sent"], entries);
    EXPECT_EQ(j["progress"], 1.0);
    EXPECT_EQ(j["path"], src);
    r = receiver_of(s);
    EXPECT_EQ(r["state"], "running");
    EXPECT_EQ(r["pending"], 0);
    EXPECT_EQ(r["in_transit"], 0);
    EXPECT_EQ(r["files_sent"], entries);
    EXPECT_GE(r["bytes_sent"].get<long long>(), 18 * 20);
    EXPECT_GE(r["runs"].get<long long>(), 1);
    EXPECT_EQ(r["eta_seconds"], 0);
    metrics = get("/metrics").body;
    EXPECT_EQ(metric(metrics, "qvcdist_files_sent_total" + labels()), std::to_string(entries)) << metrics;
    EXPECT_EQ(metric(metrics, "qvcdist_sender_run_duration_seconds_count" + labels()),
              std::to_string(r["runs"].get<long long>()));
    EXPECT_EQ(metric(metrics, "qvcdist_jobs_active" + labels()), "0");
    EXPECT_EQ(promtool_check(metrics, esite.base), "");

    // The chart saw the backlog while it waited and the send rate once it
    // ran.
    json history = get("/api/history").doc();
    ASSERT_EQ(history["series"].size(), 1u) << history.dump();
    bool backlog = false, rate = false;
    for (const json& p : history["series"][0]["points"]) {
        backlog = backlog || p[2] == entries;
        rate = rate || p[1].get<double>() > 0;
    }
    EXPECT_TRUE(backlog && rate) << history.dump();

    // The engine goes away: qvweb says so and shows no stale figures.
    engine.qvexit();
    ASSERT_EQ(engine.wait(), 0);
    ASSERT_TRUE(status_until([](const json& st) { return st["engine"]["up"] == false; }, &s)) << s.dump();
    EXPECT_NE(s["engine"]["error"], "");
    metrics = get("/metrics").body;
    EXPECT_EQ(metric(metrics, "qvcdist_engine_up"), "0");
    EXPECT_FALSE(has(metrics, "qvcdist_rows_pending")) << metrics;
    EXPECT_EQ(promtool_check(metrics, esite.base), "");
}

// In transit are the rows that sender runs carry now: once a paused
// receiver's run has ended, the rows of batches that wait in its send
// queue are pending, not in transit. Each batch gets a sender of its own
// (one worker, two rows a batch), started through a script: the first
// sender goes at once, every later one waits at a gate that the test opens
// only once the pause was answered, so that the pause always comes while
// the job is under way and the run it holds up ends after it.
TEST_F(WebLive, InTransitAreOnlyTheRowsARunCarries) {
    tree_of_files(1, 9);
    entries = static_cast<int>(e2e::tree(src).size()) + 1;
    const std::string gated = esite.base + "/gated_sender", gate = esite.base + "/gate";
    qv_test_write_file(gated, "#!/bin/sh\nmkdir '" + esite.base + "/first_run' 2>/dev/null ||\n" + "  while [ ! -e '" +
                                  gate + "' ]; do sleep 0.1; done\nexec " + e2e::bin("qv_sender") + " \"$@\"\n");
    chmod(gated.c_str(), 0755);
    start_hosts("rowsize='2' workers='1'", {{"QV_SENDER_PGM", gated}, {"QV_SENDER_BATCHES", "1"}});
    start_web();
    const long long job = queue(src);
    ASSERT_GT(job, 0);
    json s;
    ASSERT_TRUE(status_until([](const json& st) { return receiver_of(st)["files_sent"] >= 1; }, &s)) << s.dump();
    ASSERT_EQ(tool("qvpause", {"-l", "L1", "-r", "127.0.0.1"}).status, 0);
    qv_test_write_file(gate, "");
    ASSERT_TRUE(status_until(
        [](const json& st) { return receiver_of(st)["in_transit"] == 0 && receiver_of(st)["sending"] == false; }, &s))
        << s.dump();
    // Nothing moves while paused: the figures stay, and add up.
    qv_sleep(2);
    s = status();
    json r = receiver_of(s), j = job_of(s, job);
    const long long sent = r["files_sent"].get<long long>();
    EXPECT_LT(sent, entries) << s.dump();
    EXPECT_EQ(r["in_transit"], 0) << s.dump();
    EXPECT_EQ(r["pending"], entries - sent) << s.dump();
    EXPECT_EQ(j["in_transit"], 0) << s.dump();
    EXPECT_EQ(j["pending"], entries - sent) << s.dump();
    EXPECT_EQ(j["files_sent"], sent) << s.dump();
    EXPECT_EQ(metric(get("/metrics").body, "qvcdist_rows_in_transit" + labels()), "0");

    ASSERT_EQ(tool("qvresume", {"-l", "L1", "-r", "127.0.0.1"}).status, 0);
    ASSERT_TRUE(status_until([&](const json& st) { return job_of(st, job)["ended"] == true; }, &s)) << s.dump();
    EXPECT_EQ(job_of(s, job)["files_sent"], entries) << s.dump();
}

// A run carries a whole job of a few files, paced by the receiver's rate
// cap (without compression, so that the data go as messages of their own,
// each held back by the cap) so that it lasts several seconds whatever the
// load: while it goes on nothing counts as sent yet, but the senders tell
// what went out, so the rate and the ETA move on the page, in /metrics and
// in qvstat -W. A FIFO beside them is not replicated, and not given up
// either.
TEST_F(WebLive, RatesMoveWhileARunGoesOn) {
    const int kFiles = 6, kSize = 48 << 10;
    e2e::make_dirs(src);
    std::mt19937 noise(7);
    for (int f = 0; f < kFiles; ++f) {
        std::string bytes(kSize, '\0');
        for (char& c : bytes) c = static_cast<char>(noise());
        qv_test_write_file(src + "/file " + std::to_string(f) + ".bin", bytes);
    }
    ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0600), 0);
    entries = kFiles + 2;
    start_hosts("maxbw='32768' compression='0'");
    start_web();
    const long long job = queue(src);
    ASSERT_GT(job, 0);
    const std::string out = esite.base + "/watch.out";
    pid_t watcher = watch({"-m", std::to_string(job)}, out);
    ASSERT_GT(watcher, 0);

    json s;
    ASSERT_TRUE(status_until(
        [&](const json& st) {
            const json r = receiver_of(st), j = job_of(st, job);
            return r["files_sent"] == 0 && r["in_transit"] == entries && r["rate_bytes"].get<double>() > 0 &&
                   !r["eta_seconds"].is_null() && j["rate_bytes"].get<double>() > 0 && j["files_sent"] == 0;
        },
        &s))
        << s.dump();
    EXPECT_GT(receiver_of(s)["bytes_out"].get<long long>(), 0) << s.dump();
    const std::string metrics = get("/metrics").body;
    EXPECT_GT(atof(metric(metrics, "qvcdist_transferred_bytes_total" + labels()).c_str()), 0) << metrics;
    EXPECT_EQ(promtool_check(metrics, esite.base), "");
    // qvstat -W: a line of the job under way (nothing sent yet) with a rate.
    auto moving_line = [&] {
        std::string text = qv_test_read_file(out);
        for (size_t at = 0, end; at < text.size(); at = end + 1) {
            end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at);
            if (has(line, " 0/" + std::to_string(entries) + " files") && has(line, "B/s") && !has(line, " 0 B/s"))
                return true;
        }
        return false;
    };
    EXPECT_TRUE(eventually(moving_line)) << qv_test_read_file(out);

    EXPECT_EQ(e2e::wait_exit(watcher, 120), 0) << qv_test_read_file(out);
    ASSERT_TRUE(status_until([&](const json& st) { return job_of(st, job)["ended"] == true; }, &s)) << s.dump();
    const json r = receiver_of(s);
    EXPECT_EQ(r["files_sent"], entries - 1) << s.dump();
    EXPECT_EQ(r["given_up"], 0) << s.dump();
    EXPECT_EQ(r["given_up_rows"], 0) << s.dump();
    EXPECT_EQ(r["files_out"], kFiles) << s.dump();
    EXPECT_EQ(r["bytes_out"], kFiles * kSize) << s.dump();

    // A row the journal holds as given up (from before this engine's
    // start, say) is one given up now, though none was since the start.
    ASSERT_TRUE(eng::sql_exec(esite.base + "/data/L1_db",
                              "insert into \"gaveup_qv_L1_127.0.0.1\" (zfmd, jobid, filename, iotype, "
                              "numfailures, lastcause) values ('z', 1, '/gone', 0, 3, 'unreadable')"));
    ASSERT_TRUE(status_until([](const json& st) { return receiver_of(st)["given_up_rows"] == 1; }, &s)) << s.dump();
    EXPECT_EQ(receiver_of(s)["given_up"], 0) << s.dump();
    const std::string after = get("/metrics").body;
    EXPECT_EQ(metric(after, "qvcdist_rows_given_up" + labels()), "1") << after;
    EXPECT_EQ(metric(after, "qvcdist_rows_given_up_total" + labels()), "0") << after;
}

// A receiver that does not answer is down, with the cause the engine
// knows, in the page's figures, its failures and the metrics; once it
// answers again the job goes through and the state is running.
TEST_F(WebLive, ADownReceiverShowsItsCauseUntilItAnswers) {
    tree_of_files(1, 3);
    entries = static_cast<int>(e2e::tree(src).size()) + 1;
    start_hosts();
    start_web();
    const int port = receiver.port();
    receiver.kill_all();
    const long long job = queue(src);
    ASSERT_GT(job, 0);
    json s;
    ASSERT_TRUE(status_until([](const json& st) { return receiver_of(st)["state"] == "down"; }, &s)) << s.dump();
    json r = receiver_of(s);
    // The sender's own word for it, through the rows' causes.
    EXPECT_TRUE(has(r["cause"].get<std::string>(), "could not connect to 127.0.0.1 port " + std::to_string(port)))
        << s.dump();
    EXPECT_EQ(r["files_sent"], 0);
    EXPECT_EQ(r["pending"].get<long long>() + r["in_transit"].get<long long>(), entries) << s.dump();
    ASSERT_FALSE(s["failures"].empty()) << s.dump();
    EXPECT_EQ(s["failures"][0]["cause"], r["cause"]);
    EXPECT_EQ(s["failures"][0]["job"], job);
    const std::string metrics = get("/metrics").body;
    EXPECT_EQ(metric(metrics, "qvcdist_receiver_state{link=\"L1\",receiver=\"127.0.0.1\",state=\"down\"}"), "1");
    EXPECT_TRUE(has(metrics, "\nqvcdist_failures_total{link=\"L1\",receiver=\"127.0.0.1\",cause=\"" +
                                 r["cause"].get<std::string>() + "\"} "))
        << metrics;
    EXPECT_EQ(promtool_check(metrics, esite.base), "");

    ASSERT_TRUE(start_receiver_on(port));
    ASSERT_TRUE(status_until([&](const json& st) { return job_of(st, job)["ended"] == true; }, &s, 120)) << s.dump();
    r = receiver_of(s);
    EXPECT_EQ(r["state"], "running") << s.dump();
    EXPECT_EQ(r["cause"], "");
    EXPECT_EQ(r["files_sent"], entries);
}

// Who may act: a browser of this page (Origin, Sec-Fetch-Site), with a
// JSON body, signed in with the engine's password, carrying its CSRF
// token, on a loopback host name. Each refusal leaves the engine as it
// was.
TEST_F(WebLive, ActionsOnlyForASignedInPageOfThisOrigin) {
    const long long job = paused_job(1, 4, {"-A"});
    ASSERT_GT(job, 0);
    const std::string target = R"({"link":"L1","receiver":"127.0.0.1"})";
    const std::string job_target = R"({"link":"L1","receiver":"127.0.0.1","job":)" + std::to_string(job) + "}";

    EXPECT_EQ(get("/api/session").doc()["actions"], true);
    EXPECT_EQ(post("/api/receivers/resume", target).status, 401);
    EXPECT_EQ(post("/api/login", R"({"password":"wrong"})").status, 403);
    Answer login = post("/api/login", std::string(R"({"password":")") + e2e::kSharedPassword + "\"}");
    ASSERT_EQ(login.status, 200) << login.body;
    EXPECT_TRUE(has(login.cookie, "HttpOnly") && has(login.cookie, "SameSite=Strict")) << login.cookie;
    const std::string csrf = login.doc()["csrf"].get<std::string>();
    const std::string cookie = cookie_pair(login.cookie);
    const httplib::Headers signed_in = {{"Cookie", cookie}, {"X-QV-CSRF", csrf}};
    EXPECT_EQ(get("/api/session", {{"Cookie", cookie}}).doc()["csrf"], csrf);

    struct Refusal {
        const char* name;
        httplib::Headers headers;
        std::string type;
        int status;
    } refusals[] = {
        {"no CSRF token", {{"Cookie", cookie}}, "application/json", 403},
        {"a wrong CSRF token", {{"Cookie", cookie}, {"X-QV-CSRF", csrf.substr(1) + "0"}}, "application/json", 403},
        {"another site's page",
         {{"Cookie", cookie}, {"X-QV-CSRF", csrf}, {"Origin", "http://evil.example"}},
         "application/json",
         403},
        {"a cross-site fetch",
         {{"Cookie", cookie}, {"X-QV-CSRF", csrf}, {"Sec-Fetch-Site", "cross-site"}},
         "application/json",
         403},
        {"a form post", signed_in, "application/x-www-form-urlencoded", 415},
        {"another host name",
         {{"Cookie", cookie}, {"X-QV-CSRF", csrf}, {"Host", "evil.example"}},
         "application/json",
         403},
        {"no session", {{"X-QV-CSRF", csrf}}, "application/json", 401},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(post("/api/receivers/resume", target, c.headers, c.type).status, c.status);
        EXPECT_EQ(receiver_of(status())["state"], "paused");
    }

    // Signed in, each action reaches the engine. The receiver stays paused
    // until the job is cancelled, so that the job's rows are there for
    // the job actions.
    struct Step {
        const char* path;
        std::string body;
        std::function<bool(const json&)> done;
    } steps[] = {
        {"/api/jobs/pause", job_target, [&](const json& st) { return job_of(st, job)["paused"] == entries; }},
        {"/api/jobs/resume", job_target, [&](const json& st) { return job_of(st, job)["paused"] == 0; }},
        {"/api/jobs/cancel", job_target, [](const json& st) { return receiver_of(st)["pending"] == 0; }},
        {"/api/receivers/resume", target, [](const json& st) { return receiver_of(st)["state"] == "running"; }},
        {"/api/receivers/pause", target, [](const json& st) { return receiver_of(st)["state"] == "paused"; }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.path);
        Answer a = post(step.path, step.body, signed_in);
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.doc()["ok"], true) << a.body;
        json s;
        EXPECT_TRUE(status_until(step.done, &s)) << s.dump();
    }
    // Only the link receivers of the report, named exactly; a job action
    // needs its job.
    EXPECT_EQ(post("/api/receivers/pause", R"({"link":"L*","receiver":"127.0.0.1"})", signed_in).status, 404);
    EXPECT_EQ(post("/api/jobs/cancel", target, signed_in).status, 400);

    EXPECT_EQ(post("/api/logout", "{}", signed_in).status, 200);
    EXPECT_EQ(post("/api/receivers/resume", target, signed_in).status, 401);
}

// Without -A nothing acts, and an engine that admits any password admits
// no browser.
TEST_F(WebLive, NoActionsWhenOffOrWhenTheEngineAdmitsAnyPassword) {
    start_hosts();
    start_web();
    EXPECT_EQ(get("/api/session").doc()["actions"], false);
    Answer a = post("/api/login", std::string(R"({"password":")") + e2e::kSharedPassword + "\"}");
    EXPECT_EQ(a.status, 403);
    EXPECT_TRUE(has(a.body, "Actions are off")) << a.body;
    stop_web();

    engine.qvexit();
    ASSERT_EQ(engine.wait(), 0);
    qv_test_write_file(esite.etc + "/qvpasswd", "*:*\n");
    ASSERT_TRUE(engine.start());
    start_web({"-A"});
    a = post("/api/login", R"({"password":"*"})");
    EXPECT_EQ(a.status, 403);
    EXPECT_TRUE(has(a.body, "admits any password")) << a.body;
}

// An engine on another host: qvweb asks it over TLS keyed by the control
// password, and an engine that takes logins over TLS only shows as down,
// with the cause, to a qvweb of the legacy wire. The loopback counts as
// another host here (QV_CONTROL_TLS=always at the engine).
TEST_F(WebLive, AnEngineOnAnotherHostIsAskedOverTls) {
    start_hosts("", {{"QV_CONTROL_TLS", "always"}});
    struct Case {
        const char* name;
        const char* web_tls;
        bool up;
        const char* error;
    } cases[] = {
        {"tls", "always", true, nullptr},
        {"the legacy wire", "legacy", false, "over TLS only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_web({}, {{"QV_CONTROL_TLS", c.web_tls}});
        json s;
        EXPECT_TRUE(status_until(
            [&](const json& st) { return st["engine"]["asked_at"] != nullptr && st["engine"]["up"] == c.up; }, &s))
            << s.dump();
        if (c.up) {
            EXPECT_FALSE(receiver_of(s).is_null()) << s.dump();
        } else {
            EXPECT_TRUE(has(s["engine"]["error"].get<std::string>(), c.error)) << s.dump();
        }
        stop_web();
    }
    // The test's own qvexit would speak the legacy wire.
    engine.kill_now();
}

// qvstat -W: progress lines in a log until the job of the range is done,
// and the end when the engine goes away.
TEST_F(WebLive, QvstatWatchesAJobAndTheEngine) {
    const long long job = paused_job(2, 5);
    ASSERT_GT(job, 0);
    const std::string out = esite.base + "/watch.out";
    pid_t watcher = watch({"-m", std::to_string(job)}, out);
    ASSERT_GT(watcher, 0);
    EXPECT_TRUE(eventually([&] { return has(qv_test_read_file(out), "0/" + std::to_string(entries) + " files"); }))
        << qv_test_read_file(out);
    EXPECT_TRUE(has(qv_test_read_file(out), "L1 -> 127.0.0.1  paused"));
    ASSERT_EQ(tool("qvresume", {"-l", "L1", "-r", "127.0.0.1"}).status, 0);
    EXPECT_EQ(e2e::wait_exit(watcher, 120), 0) << qv_test_read_file(out);
    std::string text = qv_test_read_file(out);
    EXPECT_TRUE(has(text, "[" + std::string(30, '#') + "] 100%  " + std::to_string(entries) + "/" +
                              std::to_string(entries) + " files"))
        << text;
    EXPECT_TRUE(has(text, "ETA done")) << text;

    // On a terminal the screen is drawn again each time.
    QvRunResult tty = qv_test_run(
        {"/usr/bin/script", "-qec",
         e2e::bin("qvstat") + " -p " + std::to_string(engine.port()) + " -W 1 -m " + std::to_string(job), "/dev/null"},
        esite.env());
    EXPECT_EQ(tty.status, 0) << tty.out << tty.err;
    EXPECT_TRUE(has(tty.out, "\033[H\033[2J") && has(tty.out, "Jobs") && has(tty.out, "ETA done")) << tty.out;

    watcher = watch({}, out);
    ASSERT_GT(watcher, 0);
    EXPECT_TRUE(eventually([&] { return has(qv_test_read_file(out), "job " + std::to_string(job)); }));
    engine.qvexit();
    ASSERT_EQ(engine.wait(), 0);
    EXPECT_EQ(e2e::wait_exit(watcher, 60), 1) << qv_test_read_file(out);
    EXPECT_TRUE(has(qv_test_read_file(out), "went away")) << qv_test_read_file(out);
}

}  // namespace

namespace {

// qvweb's own options are checked before anything starts; an address it
// cannot listen on ends it with status 1.
TEST(WebOptions, RefusedBeforeAnythingStarts) {
    const std::string base = qv_test_make_dir("weboptions");
    e2e::make_dirs(base + "/logs");
    const std::map<std::string, std::string> env = {{"QV_BASE_DIR", base}, {"QV_BIN_DIR", QV_TEST_BIN_DIR}};
    // A port that is taken: the test holds it.
    int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(held, 1), 0);
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string taken = std::to_string(ntohs(a.sin_port));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string says;  // on standard error
    } cases[] = {
        {"a password on the command line", {"-w", "secret"}, "see 'qvweb --help'"},
        {"port 0", {"-P", "0"}, "see 'qvweb --help'"},
        {"a port that is no number", {"-P", "80x"}, "see 'qvweb --help'"},
        {"asking every 0 s", {"-i", "0"}, "see 'qvweb --help'"},
        {"a stray word", {"now"}, "see 'qvweb --help'"},
        {"a port that is taken", {"-P", taken}, "cannot serve on 127.0.0.1 port " + taken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {e2e::bin("qvweb")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        QvRunResult r = qv_test_run(argv, env);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(has(r.err, c.says)) << r.err;
    }
    close(held);
}

}  // namespace
