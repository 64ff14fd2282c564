// The HTTP side of qvweb: the page, /api/, /metrics, and the sessions and
// actions of signed-in browsers. The only file that includes the HTTP
// library.
//
// Who may do what:
// - Reading (the page, /api/ GETs, /metrics) is open to whoever reaches
//   the address. Bound to a loopback address (the default), a request must
//   also name a loopback host (Host header): a web site that points its
//   own name at 127.0.0.1 cannot read the page through a visitor's browser.
// - Actions exist only when switched on. A browser signs in by sending the
//   engine's control password, which qvweb checks by logging in to the
//   engine with it; sign-in is refused when the engine admits any password
//   ("*"). The session is a random cookie (HttpOnly, SameSite=Strict) that
//   lasts while it is used, and each action logs in to the engine with the
//   session's password, so the engine decides. A state-changing request
//   must be a JSON POST carrying the session's CSRF token in X-QV-CSRF, and
//   a browser's Origin (or Sec-Fetch-Site) must be this page's own.
//   Failed sign-ins from one address are limited to 5 a minute.
#include <openssl/rand.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/qv_log.h"
#include "core/qv_time.h"
#include "tools/qvweb.h"
#include "tools/qvweb_page.h"
#include "transport/qv_conn.h"
#include "transport/qv_transmsg.h"

using nlohmann::json;

namespace {

const char kCookie[] = "qvweb_session";
const char kCsrfHeader[] = "X-QV-CSRF";
// Seconds since the last use, not since sign-in: a session used every 20 minutes lives on.
const double kSessionIdle = 1800;
const size_t kMaxSessions = 64;
const size_t kMaxLoginFailures = 5;
const double kLoginWindow = 60;
const size_t kMaxBody = 16384;
const size_t kMaxPassword = 1024;
// Handlers run on several threads at once, so whatever Web changes while serving needs a lock.
const int kServerThreads = 4;

const char kJson[] = "application/json";
const char kCsp[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// The characters are overwritten first because clear alone only resets the length. This reaches
// just the string it is given: each copy of a password, such as the one Sessions::find hands out,
// has to be wiped by its holder.
void wipe(std::string* s) {
    if (!s->empty()) memset(&(*s)[0], 0, s->size());
    s->clear();
}

std::string random_hex(size_t bytes) {
    std::string raw(bytes, '\0');
    // The empty string is the sign of failure that Sessions::open tests for.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&raw[0]), static_cast<int>(bytes)) != 1) return "";
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        // The high half comes first: byte 0xaf becomes "af", so 32 bytes give 64 characters.
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct Session {
    std::string csrf;
    std::string password;
    // Time of the last use on the qv_mono_now clock; expire and oldest both go by it.
    double used = 0;
};

// Signed-in browsers, by cookie value. Guarded by its own lock.
class Sessions {
  public:
    ~Sessions() {
        for (auto& s : map_) wipe(&s.second.password);
    }
    // A new session for the password: its cookie value and CSRF token.
    std::pair<std::string, std::string> open(const std::string& password) {
        std::lock_guard<std::mutex> hold(lock_);
        // Idle sessions go first, so a live one is dropped for space only when 64 live ones
        // remain. The one unused for longest then makes room.
        expire();
        while (map_.size() >= kMaxSessions) drop(oldest());
        Session s;
        s.csrf = random_hex(32);
        s.password = password;
        s.used = qv_mono_now();
        std::string token = random_hex(32);
        // Both values must exist. An empty CSRF token would let a request without the header
        // through, since gate compares the lengths and then that many bytes.
        if (token.empty() || s.csrf.empty()) return {"", ""};
        map_[token] = s;
        return {token, s.csrf};
    }
    // The live session of the token (its use noted), or false.
    bool find(const std::string& token, Session* out) {
        std::lock_guard<std::mutex> hold(lock_);
        // Expiry comes before the lookup, so a session idle for too long cannot be revived by
        // using its cookie once more.
        expire();
        auto it = map_.find(token);
        if (token.empty() || it == map_.end()) return false;
        it->second.used = qv_mono_now();
        *out = it->second;
        return true;
    }
    // An unknown token changes nothing, as drop accepts the end iterator.
    void close(const std::string& token) {
        std::lock_guard<std::mutex> hold(lock_);
        drop(map_.find(token));
    }

  private:
    using Map = std::map<std::string, Session>;
    // drop, oldest and expire expect the caller to hold lock_. std::mutex is not recursive, so
    // they must not take it themselves.
    void drop(Map::iterator it) {
        if (it == map_.end()) return;
        wipe(&it->second.password);
        map_.erase(it);
    }
    // Returns the end iterator for an empty map. A plain scan is enough, since open keeps the map
    // at 64 entries or fewer.
    Map::iterator oldest() {
        auto best = map_.begin();
        for (auto it = map_.begin(); it != map_.end(); ++it)
            if (it->second.used < best->second.used) best = it;
        return best;
    }
    void expire() {
        const double now = qv_mono_now();
        for (auto it = map_.begin(); it != map_.end();) {
            // Taken before drop, because erasing from a map invalidates the iterator to the erased
            // entry but not the others.
            auto next = std::next(it);
            if (now - it->second.used > kSessionIdle) drop(it);
            it = next;
        }
    }
    std::mutex lock_;
    Map map_;
};

// Failed sign-ins per client address over the last minute.
class LoginLimit {
  public:
    // Only asks; a try counts against the address when failed is called. With failures at 0, 10,
    // 20, 30 and 40 seconds, the next try is refused until just after 60, when the first one
    // leaves the window.
    bool allowed(const std::string& addr) {
        std::lock_guard<std::mutex> hold(lock_);
        auto& times = prune(addr);
        return times.size() < kMaxLoginFailures;
    }
    void failed(const std::string& addr) {
        std::lock_guard<std::mutex> hold(lock_);
        prune(addr).push_back(qv_mono_now());
    }

  private:
    // The caller must hold the lock for as long as it uses the returned reference. Times are
    // appended in order, so trimming from the front can stop at the first one still inside the
    // window.
    std::deque<double>& prune(const std::string& addr) {
        auto& times = failures_[addr];
        while (!times.empty() && times.front() < qv_mono_now() - kLoginWindow) times.pop_front();
        return times;
    }
    std::mutex lock_;
    std::map<std::string, std::deque<double>> failures_;
};

// One object serves all requests. A request passes the Host check first and then its route: reads
// format the shared state under its lock, while a POST goes to login, or through gate before a
// logout or an action. Sessions, the failure limit, the chart text and the state each have a lock
// of their own, and talks with the engine take turns on qvweb_engine_lock.
class Web {
  public:
    Web(const qvweb_settings* settings, qvweb_state* state) : settings_(settings), state_(state) {}

    // The order matters: the routes are in place before listening starts, and binding comes before
    // the poller thread and the printed address, so a port already taken ends the call with no
    // thread started and no address announced.
    int serve() {
        httplib::Server svr;
        // The server takes ownership of the pool returned here.
        svr.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
        svr.set_payload_max_length(kMaxBody);
        svr.set_read_timeout(10, 0);
        svr.set_write_timeout(10, 0);
        // A connection kept open holds a pool thread while it waits for the next request, so with
        // four threads the wait has to be short.
        svr.set_keep_alive_timeout(5);
        // Unhandled lets the request go on to its route; Handled ends it with the 403 already
        // filled in.
        svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (host_allowed(req)) return httplib::Server::HandlerResponse::Unhandled;
            reply_error(res, 403, "This page answers only to a loopback host name");
            return httplib::Server::HandlerResponse::Handled;
        });
        svr.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("X-Frame-Options", "DENY");
            res.set_header("Referrer-Policy", "no-referrer");
            res.set_header("Content-Security-Policy", kCsp);
            // Live data and session answers are not to be stored at all. The page's own files may
            // be kept by the browser, but it has to check with the server before using them again.
            res.set_header("Cache-Control",
                           req.path.compare(0, 5, "/api/") == 0 || req.path == "/metrics" ? "no-store" : "no-cache");
        });
        routes(&svr);
        if (!svr.bind_to_port(settings_->address, settings_->port)) {
            QV_LOG(QV_LOG_ERROR, "qvweb: cannot listen on %s port %d: %s[%d]\n", settings_->address.c_str(),
                   settings_->port, strerror(errno), errno);
            return -1;
        }
        // The engine is asked from now on, whether pages are open or not.
        std::thread([this] { qvweb_poll_forever(settings_, state_); }).detach();
        QV_LOG(QV_LOG_NOTICE, "qvweb serves http://%s:%d/ for the engine on %s:%d (actions %s)\n", url_host().c_str(),
               settings_->port, settings_->engine.source.c_str(), settings_->engine.port,
               settings_->actions ? "on" : "off");
        printf("qvweb: http://%s:%d/\n", url_host().c_str(), settings_->port);
        // Flushed because the next call blocks: a program reading the address through a pipe would
        // otherwise not get it while the server runs.
        fflush(stdout);
        return svr.listen_after_bind() ? 0 : -1;
    }

  private:
    std::string url_host() const { return qvweb_url_host(settings_->address); }

    bool host_allowed(const httplib::Request& req) const {
        // Bound to anything but a loopback address, the server accepts whatever Host name a
        // request carries.
        if (!qvweb_loopback(settings_->address)) return true;
        const std::string host = req.get_header_value("Host");
        // The port is part of the comparison: on port 9080, "localhost:9080" matches and
        // "localhost" alone does not.
        const std::string port = ":" + std::to_string(settings_->port);
        for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
            if (host == name + port) return true;
        // Covers a loopback address that is not in the list above, when the server is bound to
        // one.
        return host == url_host() + port;
    }

    // A browser's request comes from this page: its Origin names this
    // host, or, without one, Sec-Fetch-Site says so. A client that sends
    // neither (no browser) passes here and still needs the CSRF token.
    static bool same_origin(const httplib::Request& req) {
        const std::string origin = req.get_header_value("Origin");
        if (!origin.empty()) return origin == "http://" + req.get_header_value("Host");
        const std::string site = req.get_header_value("Sec-Fetch-Site");
        return site.empty() || site == "same-origin" || site == "none";
    }

    static bool json_body(const httplib::Request& req, json* out) {
        const std::string type = req.get_header_value("Content-Type");
        // Only the start is compared, so a charset after the type is accepted. An HTML form cannot
        // send this type, and a script of another origin needs a CORS preflight to do so.
        if (type.compare(0, strlen(kJson), kJson) != 0) return false;
        *out = json::parse(req.body, nullptr, false);
        // The parser is told not to throw, so bad JSON shows up as a discarded value. Anything but
        // an object is refused as well, because the callers look fields up by name.
        return !out->is_discarded() && out->is_object();
    }

    static std::string cookie_of(const httplib::Request& req) {
        // The equals sign belongs to the prefix, so a cookie whose name merely begins alike is
        // passed over. From "a=1; qvweb_session=ab12" the second part, past its leading space,
        // gives "ab12".
        const std::string prefix = std::string(kCookie) + "=";
        for (size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
            std::istringstream in(req.get_header_value("Cookie", i));
            std::string part;
            while (std::getline(in, part, ';')) {
                size_t a = part.find_first_not_of(' ');
                if (a != std::string::npos && part.compare(a, prefix.size(), prefix) == 0)
                    return part.substr(a + prefix.size());
            }
        }
        return "";
    }

    static void reply_json(httplib::Response& res, int status, const json& doc) {
        res.status = status;
        // By default dump throws on text that is not valid UTF-8, which a name or reply from the
        // engine could hold; `replace` writes a replacement character instead.
        res.set_content(doc.dump(-1, ' ', false, json::error_handler_t::replace), kJson);
    }
    static void reply_error(httplib::Response& res, int status, const std::string& why) {
        reply_json(res, status, {{"ok", false}, {"error", why}});
    }

    // The gate of every state-changing request: actions on, a JSON POST
    // from this page, a live session and its CSRF token. False after the
    // refusal was sent.
    bool gate(const httplib::Request& req, httplib::Response& res, Session* session, json* body) {
        if (!settings_->actions) {
            reply_error(res, 403, "Actions are off: qvweb was started without them");
            return false;
        }
        if (!same_origin(req)) {
            reply_error(res, 403, "Refused: the request does not come from this page");
            return false;
        }
        if (!json_body(req, body)) {
            reply_error(res, 415, "Refused: a JSON object is expected");
            return false;
        }
        // Looked up only after the origin and body checks, so a request refused by those does not
        // count as use of the session. From here on `session` holds a copy of the password: a
        // wrong token wipes it below, and after a true result the caller has to.
        if (!sessions_.find(cookie_of(req), session)) {
            reply_error(res, 401, "Sign in with the engine's password first");
            return false;
        }
        const std::string token = req.get_header_value(kCsrfHeader);
        // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from
        // both sides. Its running time does not depend on where they differ, so it does not tell
        // how much of a guess was right.
        if (token.size() != session->csrf.size() ||
            CRYPTO_memcmp(token.data(), session->csrf.data(), token.size()) != 0) {
            wipe(&session->password);
            reply_error(res, 403, "Refused: the request carries no valid CSRF token");
            return false;
        }
        return true;
    }

    // Logs in to the engine with `password` for the pair: 0, or -1.
    int try_login(const std::string& password, const std::string& link, const std::string& receiver) {
        // Works on a copy, so the browser's password never enters the shared settings. The caller
        // must hold qvweb_engine_lock.
        qvcli_opts o = settings_->engine;
        o.password = password;
        o.password_given = true;
        qv_conn* c = qvcli_open(&o, link.c_str(), receiver.c_str());
        wipe(&o.password);
        if (!c) return -1;
        // Opening the connection includes the login and so was the whole test; nothing is asked
        // over it.
        qv_conn_free(c);
        return 0;
    }

    void login(const httplib::Request& req, httplib::Response& res) {
        json body;
        if (!settings_->actions) return reply_error(res, 403, "Actions are off: qvweb was started without them");
        if (!same_origin(req)) return reply_error(res, 403, "Refused: the request does not come from this page");
        if (!json_body(req, &body) || !body.contains("password") || !body["password"].is_string())
            return reply_error(res, 415, "Refused: a JSON object with the password is expected");
        // Checked before the password is read, so an address over the limit causes no engine
        // login, even with the right password.
        if (!limit_.allowed(req.remote_addr))
            return reply_error(res, 429, "Too many failed sign-ins from this address: wait a minute");
        std::string password = body["password"].get<std::string>();
        body["password"] = "";
        // Counts as a failed try without the engine being asked.
        if (password.empty() || password.size() > kMaxPassword) {
            limit_.failed(req.remote_addr);
            return reply_error(res, 403, "The engine refused this password");
        }
        // The login is tried for the first configured pair; front needs both lists to hold at
        // least one name.
        const std::string link = settings_->engine.links.front(), rcv = settings_->engine.receivers.front();
        int accepted, anyone;
        {
            std::lock_guard<std::mutex> talk(qvweb_engine_lock());
            accepted = try_login(password, link, rcv) == 0;
            // An engine that lets any password in lets anyone act.
            if (accepted)
                QV_LOG(QV_LOG_NOTICE,
                       "qvweb: checking that the engine refuses other passwords (two refusals "
                       "follow)\n");
            // Tries two passwords that ought to be refused, "*" and 32 random hex digits. If the
            // engine takes either, the sign-in is turned down. Both tries are skipped when the
            // given password was itself refused.
            anyone = accepted && (try_login("*", link, rcv) == 0 || try_login(random_hex(16), link, rcv) == 0);
        }
        if (!accepted || anyone) {
            wipe(&password);
            // Only a password the engine refused uses up a try; one turned down because the engine
            // admits any password does not.
            if (!accepted) limit_.failed(req.remote_addr);
            QV_LOG(QV_LOG_ERROR, "qvweb: sign-in from %s refused%s\n", req.remote_addr.c_str(),
                   anyone ? ": the engine admits any password" : "");
            return reply_error(res, 403,
                               anyone ? "Refused: the engine admits any password; actions need a password of its "
                                        "etc/qvpasswd"
                                      : "The engine refused this password");
        }
        // The session keeps a copy for later actions, so the local one can be wiped right after.
        std::pair<std::string, std::string> s = sessions_.open(password);
        wipe(&password);
        if (s.first.empty()) return reply_error(res, 500, "No session could be made");
        QV_LOG(QV_LOG_NOTICE, "qvweb: %s signed in\n", req.remote_addr.c_str());
        // Without a Max-Age the cookie ends with the browser session, while the idle limit is kept
        // on the server. The CSRF token goes in the body instead: the page has to send it back as
        // a header, which a browser does not add by itself as it does a cookie.
        res.set_header("Set-Cookie", std::string(kCookie) + "=" + s.first + "; Path=/; HttpOnly; SameSite=Strict");
        reply_json(res, 200, {{"ok", true}, {"csrf", s.second}});
    }

    // Passes the same gate as an action, so another site cannot sign the browser out.
    void logout(const httplib::Request& req, httplib::Response& res) {
        Session s;
        json body;
        if (!gate(req, res, &s, &body)) return;
        wipe(&s.password);
        sessions_.close(cookie_of(req));
        // Max-Age=0 makes the browser delete the cookie; the name and Path have to match those set
        // at login.
        res.set_header("Set-Cookie", std::string(kCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
        reply_json(res, 200, {{"ok", true}});
    }

    void session(const httplib::Request& req, httplib::Response& res) {
        Session s;
        // Lets a reloaded page get its CSRF token back. The lookup counts as use, so it also puts
        // off the session's expiry.
        bool in = settings_->actions && sessions_.find(cookie_of(req), &s);
        wipe(&s.password);
        reply_json(res, 200,
                   {{"actions", settings_->actions}, {"signed_in", in}, {"csrf", in ? json(s.csrf) : json(nullptr)}});
    }

    // One row of the table in routes: the path posted to, the engine message it sends, whether a
    // job id is required, and the wording for the log.
    struct Action {
        const char* path;
        int type;
        bool job;
        const char* word;
    };

    // A receiver or job action: checked, then sent on a login of its own
    // with the session's password.
    void act(const Action& a, const httplib::Request& req, httplib::Response& res) {
        Session s;
        json body;
        if (!gate(req, res, &s, &body)) return;
        const bool names = body.contains("link") && body["link"].is_string() && body.contains("receiver") &&
                           body["receiver"].is_string();
        // A whole number above 0 is needed: 42 passes, while 42.0 and "42" do not.
        const bool job =
            !a.job || (body.contains("job") && body["job"].is_number_integer() && body["job"].get<long long>() > 0);
        if (!names || !job) {
            wipe(&s.password);
            return reply_error(
                res, 400,
                a.job ? "A link, a receiver and a job id are expected" : "A link and a receiver are expected");
        }
        const std::string link = body["link"].get<std::string>(), rcv = body["receiver"].get<std::string>();
        // Only a pair found in the last report goes on, so the names put into the '|'-separated
        // payload are ones the engine itself reported. Until a first report has come, no pair is
        // known.
        if (!known(link, rcv)) {
            wipe(&s.password);
            return reply_error(res, 404, "No such link receiver");
        }
        // For link L and receiver R, job 42 gives "L|R|42|42", a range of one job. Without a job,
        // pause gives "L|R|1" and resume "L|R|0".
        std::string payload = link + "|" + rcv + "|";
        if (a.job) {
            const std::string id = std::to_string(body["job"].get<long long>());
            payload += id + "|" + id;
        } else {
            payload += a.type == QV_MSG_PAUSE ? "1" : "0";
        }
        std::string reply;
        int rc;
        {
            // Held from the login until the connection is freed, so that nothing else sharing this
            // lock talks to the engine in between.
            std::lock_guard<std::mutex> talk(qvweb_engine_lock());
            qvcli_opts o = settings_->engine;
            o.password = s.password;
            o.password_given = true;
            qv_conn* c = qvcli_open(&o, link.c_str(), rcv.c_str());
            wipe(&o.password);
            rc = c ? qvcli_ask(c, a.type, payload, &reply) : -1;
            if (!c) reply = "the engine refused the login";
            qv_conn_free(c);
        }
        wipe(&s.password);
        QV_LOG(QV_LOG_NOTICE, "qvweb: %s %s for link %s receiver %s from %s: %s\n", a.word, payload.c_str(),
               link.c_str(), rcv.c_str(), req.remote_addr.c_str(), rc == 0 ? "done" : "refused");
        // Asks the engine again at once, with neither the engine lock nor the state lock held, so
        // the state can show the action's effect before the next regular poll. This happens after
        // a refusal too.
        qvweb_poll_once(settings_, state_);
        // A failure on the engine's side is answered with 502, which tells it apart from the 4xx
        // refusals made by qvweb's own checks.
        reply_json(res, rc == 0 ? 200 : 502, {{"ok", rc == 0}, {"reply", reply}});
    }

    bool known(const std::string& link, const std::string& rcv) {
        // Takes the state's lock itself, so it must not be called with that lock already held.
        std::lock_guard<std::mutex> hold(state_->lock);
        for (const auto& r : state_->snap.receivers)
            if (r.link == link && r.receiver == rcv) return true;
        return false;
    }

    template <typename F>
    void with_state(httplib::Response& res, const char* type, F make) {
        std::string text;
        {
            // `make` runs under the lock, as the formatting functions require, and must not take
            // it again. The lock is released before the text is put into the response.
            std::lock_guard<std::mutex> hold(state_->lock);
            text = make();
        }
        res.set_content(text, type);
    }

    void chartjs(httplib::Response& res) {
        std::lock_guard<std::mutex> hold(chart_lock_);
        // The file is read on the first request and kept for later ones. An empty result is not
        // remembered, so the file is tried again each time and a library installed later is served
        // without a restart.
        if (chart_.empty()) {
            std::ifstream in(settings_->chartjs, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            chart_ = text.str();
        }
        if (chart_.empty()) {
            res.status = 404;
            res.set_content("The chart library is not installed (" + settings_->chartjs + ")\n", "text/plain");
            return;
        }
        res.set_content(chart_, "text/javascript; charset=utf-8");
    }

    void routes(httplib::Server* svr) {
        // The handlers keep the pointers rather than copies, so the texts must last as long as the
        // server does.
        auto page = [](const char* text, const char* type) {
            return [text, type](const httplib::Request&, httplib::Response& res) { res.set_content(text, type); };
        };
        svr->Get("/", page(kQvwebPage_html, "text/html; charset=utf-8"));
        svr->Get("/index.html", page(kQvwebPage_html, "text/html; charset=utf-8"));
        svr->Get("/qvweb.css", page(kQvwebPage_css, "text/css; charset=utf-8"));
        svr->Get("/qvweb.js", page(kQvwebPage_js, "text/javascript; charset=utf-8"));
        svr->Get("/chart.js", [this](const httplib::Request&, httplib::Response& res) { chartjs(res); });
        svr->Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
            with_state(res, kJson, [this] { return qvweb_json_status(settings_, state_); });
        });
        // `part` is captured by value: the loop variable is gone when a handler runs, while the
        // literal it points at stays.
        for (const char* part : {"receivers", "jobs", "failures", "causes"})
            svr->Get(std::string("/api/") + part, [this, part](const httplib::Request&, httplib::Response& res) {
                with_state(res, kJson, [this, part] { return qvweb_json_part(settings_, state_, part); });
            });
        svr->Get("/api/history", [this](const httplib::Request&, httplib::Response& res) {
            with_state(res, kJson, [this] { return qvweb_json_history(state_); });
        });
        svr->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
            with_state(res, "text/plain; version=0.0.4; charset=utf-8",
                       [this] { return qvweb_metrics_text(settings_, state_); });
        });
        svr->Get("/api/session", [this](const httplib::Request& req, httplib::Response& res) { session(req, res); });
        svr->Post("/api/login", [this](const httplib::Request& req, httplib::Response& res) { login(req, res); });
        svr->Post("/api/logout", [this](const httplib::Request& req, httplib::Response& res) { logout(req, res); });
        // Static because each handler keeps a reference to its row and uses it after routes has
        // returned.
        static const Action actions[] = {
            {"/api/receivers/pause", QV_MSG_PAUSE, false, "pause"},
            {"/api/receivers/resume", QV_MSG_RESUME, false, "resume"},
            {"/api/jobs/pause", QV_MSG_JOB_PAUSE, true, "job pause"},
            {"/api/jobs/resume", QV_MSG_JOB_RESUME, true, "job resume"},
            {"/api/jobs/cancel", QV_MSG_JOB_CANCEL, true, "job cancel"},
        };
        for (const Action& a : actions)
            svr->Post(a.path, [this, &a](const httplib::Request& req, httplib::Response& res) { act(a, req, res); });
    }

    const qvweb_settings* settings_;
    qvweb_state* state_;
    Sessions sessions_;
    LoginLimit limit_;
    std::mutex chart_lock_;
    std::string chart_;
};

}  // namespace

int qvweb_serve(const qvweb_settings* settings, qvweb_state* state) {
    // The handlers hold this object's address. serve blocks for as long as the server listens, so
    // a local object lives long enough for them.
    Web web(settings, state);
    return web.serve();
}
