// Sync requests (120), file lists (126) and change journals (128): see
// qv_ddistmsg_sync.h.
#include "engine/qv_ddistmsg_sync.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/platform/qv_snap_provider.h"
#include "core/qv_capacity_q.h"
#include "core/qv_defs.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_owned.h"
#include "core/qv_strings.h"
#include "core/qv_time.h"
#include "core/qv_util.h"
#include "engine/qv_ddistmsg.h"
#include "engine/qvdist_engine.h"
#include "engine/qvdist_state.h"
#include "engine/qvjournal.h"
#include "engine/qvjournal_collector.h"
#include "transport/qv_conn.h"
#include "transport/qv_sql.h"
#include "transport/qv_sync.h"
#include "transport/qv_transmsg.h"
#include "transport/qvxcfg.h"

namespace {

const uint32_t kReplyPartial = 0xFFFFFFFFu;

// The payload split at '|'; an empty pattern is ".*".
struct Request {
    std::vector<std::string> fields;
    std::string link, receiver;
};

std::string payload_text(const qv_pmsg* m) {
    if (!m->data || m->data_len == 0) return "";
    return std::string(m->data, strnlen(m->data, m->data_len));
}

bool parse(const qv_pmsg* m, Request* r) {
    std::string text = payload_text(m);
    size_t start = 0;
    for (;;) {
        size_t bar = text.find('|', start);
        r->fields.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    if (r->fields.size() < 3) {
        QV_LOG(QV_LOG_ERROR, "Unknown message payload: %ld [%s]\n", static_cast<long>(m->msg), text.c_str());
        return false;
    }
    r->link = r->fields[0].empty() ? ".*" : r->fields[0];
    r->receiver = r->fields[1].empty() ? ".*" : r->fields[1];
    QV_LOG(QV_LOG_DEBUG, "Request for [%s] \n", text.c_str());
    return true;
}

int echo(qv_ddistmsg_conn* c, const qv_pmsg* m, uint32_t error) {
    qv_send_msg_error(c->conn, m->msg, m->data, m->data_len, error);
    return -1;
}

int reply_text(qv_ddistmsg_conn* c, const qv_pmsg* m, uint32_t error, const std::string& text) {
    qv_send_msg_error(c->conn, m->msg, text.c_str(), static_cast<uint32_t>(text.size() + 1), error);
    return -1;
}

// Some link this host sends on, selected by the link pattern, has a
// receiver the receiver pattern selects; with `free_only`, one that is not
// paused.
bool has_target(const qvdist_engine* engine, const std::string& link, const std::string& receiver, bool free_only) {
    for (const auto& lnk : engine->links) {
        if (qv_journal_pattern_match(lnk->name.c_str(), link.c_str(), 'l') != 1) continue;
        for (const auto& r : lnk->receivers) {
            if (qv_journal_pattern_match(r->name.c_str(), receiver.c_str(), 'r') != 1) continue;
            if (!free_only || !r->paused()) return true;
        }
    }
    return false;
}

// What a client is told when a journal was found damaged while the engine
// ran ("" when none was): the file, and the way out.
std::string damage_note(const qvdist_engine* engine) {
    std::string note;
    for (const auto& lnk : engine->links)
        if (lnk->journal.damaged && lnk->journal.name)
            note += std::string("; the journal ") + lnk->journal.name +
                    " is damaged: restart the engine, which sets it aside and starts a fresh one";
    return note;
}

// The common checks of the three requests: 0 to go on, else the reply
// was sent.
int admit(qv_ddistmsg_conn* c, const qv_pmsg* m, Request* r) {
    if (!parse(m, r)) return echo(c, m, QV_REPLY_BAD_PAYLOAD);
    if (qv_ddistmsg_link_known(c->engine->cfg, r->link.c_str(), r->receiver.c_str()) != 1 ||
        !has_target(c->engine, r->link, r->receiver, false)) {
        QV_LOG(QV_LOG_ERROR, "No link this host sends on matches %s:%s\n", r->link.c_str(), r->receiver.c_str());
        return echo(c, m, QV_REPLY_NO_MATCH);
    }
    return 0;
}

// A new job (or the open real-time one) with its joblist row; -1 on a
// database error.
int start_job(qvdist_engine* engine, const Request& r, const char* dirname, bool realtime) {
    qv_dbh* statdb = &engine->statdb;
    if (statdb->signature != QV_SIGNATURE) return -1;
    QV_SQL_LOCK(statdb);
    int jobid = realtime ? qv_journal_rt_jobid(statdb) : qv_journal_new_jobid(statdb);
    if (jobid > 0 && qv_journal_insert_job(statdb, jobid, r.link.c_str(), r.receiver.c_str(), dirname) != 0) jobid = -1;
    QV_SQL_UNLOCK(statdb);
    if (jobid <= 0)
        QV_LOG(QV_LOG_ERROR, "Could not start a job for %s:%s [%s]\n", r.link.c_str(), r.receiver.c_str(), dirname);
    return jobid;
}

// Where a job's items go: the collector queue, for the request's link and
// receiver patterns.
qv_queue_target job_target(const qvdist_engine* engine, const Request& r, int jobid) {
    qv_queue_target t;
    t.cfg = engine->cfg;
    t.jobid = jobid;
    t.link = r.link;
    t.receiver = r.receiver;
    t.q = qvdist_collector_queue();
    return t;
}

int put_item(qv_queue_target* t, int op, const char* path, const char* orig, int kind) {
    qv_change* item = qv_change_new(t->jobid, static_cast<uint32_t>(op), static_cast<uint32_t>(kind), path, orig,
                                    t->link.c_str(), t->receiver.c_str());
    if (!item || qv_capacity_q_put(t->q, item) < 0) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        qv_change_free(item);
        return -1;
    }
    t->queued++;
    return 0;
}

// A directory that cannot be opened because of its permissions is a
// directory this engine may not read; logged, and the walk goes on.
bool denied(int err) { return err == EACCES || err == EPERM; }

std::string child_path(const std::string& dir, const char* name) {
    return dir == "/" ? "/" + std::string(name) : dir + "/" + name;
}

int walk_dir(qv_queue_target* t, int dirfd, const std::string& dir, int op);

// The mirror row of a directory walked for a reconciliation.
int put_mirror(qv_queue_target* t, const std::string& dir) {
    if (!t->mirror) return 0;
    const std::string row = dir == "/" ? "/." : dir + "/.";
    if (qv_journal_path_ok(row.c_str(), "a reconciliation") != 0) return 0;
    return put_item(t, QV_SYNC_OP_MIRROR, row.c_str(), nullptr, QV_KIND_DIR);
}

// One entry of a directory being walked, reached through `dirfd`.
int walk_entry(qv_queue_target* t, int dirfd, const std::string& dir, const char* name, int op) {
    std::string path = child_path(dir, name);
    if (qv_journal_path_ok(path.c_str(), "a directory walk") != 0) return 0;
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) QV_LOG_ERRNO(path.c_str());
        return 0;
    }
    // A link is queued as itself, never followed; a device, FIFO or socket
    // too, for the sender to report that it is not replicated.
    if (!S_ISDIR(st.st_mode)) return put_item(t, op, path.c_str(), nullptr, QV_KIND_FILE);
    // The engine's own snapshots: a second copy of the tree.
    if (strcmp(name, QV_SNAP_DIR) == 0) return 0;
    if (!qv_journal_link_accepts(t->cfg, path.c_str(), t->link.c_str())) {
        QV_LOG(QV_LOG_EXCLUDES, "Link:%s Excluded %s\n", t->link.c_str(), path.c_str());
        return 0;
    }
    if (put_item(t, op, path.c_str(), nullptr, QV_KIND_DIR) != 0) return -1;
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR || err == ELOOP) return 0;  // gone or replaced meanwhile
        QV_LOG_ERRNO(path.c_str());
        return denied(err) ? 0 : -1;
    }
    if (walk_dir(t, fd, path, op) != 0) {
        QV_LOG(QV_LOG_ERROR, "failed to queue in the collector %s\n", path.c_str());
        return -1;
    }
    return put_mirror(t, path);
}

// Lists the open directory `fd` (taken over) and queues what is in it.
int walk_dir(qv_queue_target* t, int fd, const std::string& dir, int op) {
    DIR* d = fdopendir(fd);
    if (!d) {
        QV_LOG_ERRNO(dir.c_str());
        close(fd);
        return -1;
    }
    int rc = 0;
    for (;;) {
        if (qvdist_finished()) {
            QV_LOG(QV_LOG_ERROR, "The walk of %s ended: the engine is stopping\n", dir.c_str());
            rc = -1;
            break;
        }
        errno = 0;
        struct dirent* e = readdir(d);
        if (!e) {
            if (errno != 0) {
                QV_LOG_ERRNO(dir.c_str());
                rc = -1;
            }
            break;
        }
        if (!e->d_name[0] || !strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (walk_entry(t, dirfd(d), dir, e->d_name, op) != 0) rc = -1;
    }
    closedir(d);
    return rc;
}

// A path as the engine stores it: '/' runs squeezed, no trailing '/',
// absolute. Empty when it cannot be made.
std::string absolute_path(const std::string& raw) {
    std::string clean;
    if (qv_journal_clean_path(raw.c_str(), &clean) != 0) return "";
    std::string full;
    if (qv_full_path_text(clean.c_str(), &full) != 0) return "";
    return full;
}

// ---- Request files ----------------------------------------------------

std::string real_path(const char* path) {
    char* r = realpath(path, nullptr);
    std::string out = r ? r : "";
    free(r);
    return out;
}

bool inside(const std::string& path, const std::string& dir) {
    return !dir.empty() && path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

// The request file opened for reading: a regular file the client may name.
// For a journal, *rtfd and *leaf are set so that it can be removed in its
// directory later. -1 (logged) otherwise.
int open_request_file(qv_ddistmsg_conn* c, int type, const std::string& name, int* rtfd, std::string* leaf,
                      struct stat* st) {
    if (name.empty() || name[0] != '/') {
        QV_LOG(QV_LOG_ERROR, "Request file must be an absolute path: [%s]\n", name.c_str());
        return -1;
    }
    int fd = -1;
    if (type == QV_MSG_RT_JOURNAL) {
        size_t slash = name.rfind('/');
        std::string dir = slash == 0 ? "/" : name.substr(0, slash);
        *leaf = name.substr(slash + 1);
        std::string rt = real_path(c->engine->cfg->dircfg.rtjournaldir);
        if (leaf->empty() || *leaf == "." || *leaf == ".." || rt.empty() || real_path(dir.c_str()) != rt) {
            QV_LOG(QV_LOG_ERROR, "Journal file %s is not in the rtjournal directory %s\n", name.c_str(), rt.c_str());
            return -1;
        }
        *rtfd = open(rt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (*rtfd < 0) {
            QV_LOG_ERRNO(rt.c_str());
            return -1;
        }
        fd = openat(*rtfd, leaf->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } else {
        std::string full;
        std::string real = real_path(name.c_str());
        if (qv_full_path_text(name.c_str(), &full) != 0 || real.empty() || real != full) {
            QV_LOG(QV_LOG_ERROR, "List file %s is missing or reached through a symbolic link\n", name.c_str());
            return -1;
        }
        const char* tmp = c->engine->cfg->dircfg.tmpdir;
        if (!qv_ddistmsg_from_this_host(c->conn->so) && !inside(real, real_path(tmp))) {
            QV_LOG(QV_LOG_ERROR, "List file %s refused: a client on another host may only name files in %s\n",
                   name.c_str(), tmp);
            return -1;
        }
        fd = open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) {
        QV_LOG_ERRNO(name.c_str());
        return -1;
    }
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        QV_LOG(QV_LOG_ERROR, "%s is not a regular file\n", name.c_str());
        close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// Removes the journal file once its rows are committed, provided the name
// still holds the file that was read.
void remove_journal(int rtfd, const std::string& leaf, const struct stat& read) {
    struct stat now;
    if (fstatat(rtfd, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (now.st_dev != read.st_dev || now.st_ino != read.st_ino) {
        QV_LOG(QV_LOG_ERROR, "Journal file %s was replaced while it was read; left in place\n", leaf.c_str());
        return;
    }
    if (unlinkat(rtfd, leaf.c_str(), 0) != 0) QV_LOG_ERRNO(leaf.c_str());
}

bool parse_op(const std::string& text, int* op) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < 0 || v > INT_MAX) return false;
    *op = static_cast<int>(v);
    return true;
}

// One line of a change journal. 0 queued or skipped for good, -1 not
// queued (the journal must stay).
int journal_line(qv_queue_target* t, const std::string& line) {
    const std::vector<std::string> f = qv_split_fields(line, '|');
    int op = 0;
    if (f.size() != 3 || !parse_op(f[0], &op)) {
        QV_LOG(QV_LOG_ERROR, "RECEIVED Invalid FS CHANGE: Invalid line: %s\n", line.c_str());
        return 0;
    }
    const std::string& path = f[1];
    if (path.empty()) {
        QV_LOG(QV_LOG_ERROR, "RECEIVED Invalid FS CHANGE: Invalid file or dir name : %s\n", line.c_str());
        return 0;
    }
    const char* orig = op == QV_OP_RENAME ? f[2].c_str() : nullptr;
    QV_LOG(QV_LOG_JOURNAL, "Journal OP: %8d link=%s receiver=%s fn=[%s] maxn=%d line=[%s]\n", op, t->link.c_str(),
           t->receiver.c_str(), path.c_str(), 3, line.c_str());
    if (qv_journal_path_ok(path.c_str(), "a change journal") != 0 ||
        (orig && qv_journal_path_ok(orig, "a change journal") != 0))
        return 0;
    if (op == 1) {
        // An entry made at the source (or moved in unseen). A directory
        // made under a name that an earlier one had is new there: what the
        // receiver still holds under that name went with the earlier one
        // (renamed away or removed, rows that this walk's take the place
        // of in the journal, one row per path). So its walk mirrors each
        // directory it finds, as a reconciliation does.
        const bool mirror = t->mirror;
        t->mirror = true;
        const int rc = qv_ddistmsg_queue_path(t, path.c_str(), QV_OP_WALK);
        t->mirror = mirror;
        return rc;
    }
    if (op == QV_OP_RENAME) {
        QV_LOG(QV_LOG_JOURNAL, "[%s] renamed to [%s]\n", path.c_str(), orig);
        if (qv_ddistmsg_queue_change(t, QV_OP_DELETE, path.c_str(), nullptr) != 0) return -1;
    }
    return qv_ddistmsg_queue_change(t, op, path.c_str(), orig);
}

// One line of a list file. Its text is not logged at the default level:
// a list may name what the administrator did not mean to show.
int list_line(qv_queue_target* t, const std::string& line, long lineno) {
    if (line.empty()) {
        QV_LOG(QV_LOG_ERROR, "RECEIVED Invalid FS CHANGE: Invalid file or dir name at line %ld\n", lineno);
        return 0;
    }
    QV_LOG(QV_LOG_JOURNAL, "Journal OP: %8d link=%s receiver=%s fn=[%s] maxn=%d line=[%s]\n", 0, t->link.c_str(),
           t->receiver.c_str(), line.c_str(), 1, line.c_str());
    if (strchr(line.c_str(), '|') || line.size() > QV_JOURNAL_MAX_PATH) {
        QV_LOG(QV_LOG_ERROR, "List line %ld refused: it holds '|' or is too long for a journal row\n", lineno);
        return -1;
    }
    return qv_ddistmsg_queue_change(t, 0, line.c_str(), nullptr);
}

}  // namespace

int qv_ddistmsg_queue_path(qv_queue_target* t, const char* path, int op) {
    if (!path || qv_journal_path_ok(path, "a walk") != 0) return -1;
    if (!qv_journal_link_accepts(t->cfg, path, t->link.c_str())) {
        QV_LOG(QV_LOG_EXCLUDES, "Link:%s Excluded %s\n", t->link.c_str(), path);
        return 0;
    }
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            QV_LOG(QV_LOG_INFO, "%s is gone; skipped\n", path);
            return 0;
        }
        QV_LOG(QV_LOG_ERROR, "Unknown error for %s\n", path);
        QV_LOG_ERRNO(path);
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) return put_item(t, op, path, nullptr, QV_KIND_FILE);
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR || err == ELOOP) return 0;
        QV_LOG_ERRNO(path);
        return -1;
    }
    if (put_item(t, op, path, nullptr, QV_KIND_DIR) != 0) {
        close(fd);
        return -1;
    }
    if (walk_dir(t, fd, path, op) != 0) return -1;
    return put_mirror(t, path);
}

int qv_ddistmsg_queue_change(qv_queue_target* t, int op, const char* path, const char* orig) {
    if (!path) return -1;
    if (!strcmp(path, ".") || !strcmp(path, "..")) return 0;
    if (orig && (!strcmp(orig, ".") || !strcmp(orig, ".."))) {
        QV_LOG(QV_LOG_ERROR, "Invalid original file name :%s, IO op=%d\n", orig, op);
        return 0;
    }
    if (qv_journal_path_ok(path, "a change") != 0 || (orig && qv_journal_path_ok(orig, "a change") != 0)) return -1;
    if (put_item(t, op, path, orig, QV_KIND_FILE) != 0) return -1;
    QV_LOG(QV_LOG_JOURNAL, "Journal Queue has %ld messages\n", static_cast<long>(qv_capacity_q_count(t->q)));
    return 0;
}

int qv_ddistmsg_queue_list_file(int type, int fd, qv_queue_target* t) {
    FILE* f = fdopen(fd, "r");
    if (!f) {
        QV_LOG_ERRNO("fdopen");
        close(fd);
        return -1;
    }
    int result = 0;
    char* buf = nullptr;
    size_t cap = 0;
    long lineno = 0;
    for (;;) {
        errno = 0;
        ssize_t n = getline(&buf, &cap, f);
        if (n < 0) {
            if (ferror(f)) {
                QV_LOG(QV_LOG_ERROR, "Read error in request file at line %ld: %s[%d]\n", lineno + 1, strerror(errno),
                       errno);
                result = -1;
            }
            break;
        }
        lineno++;
        std::string line(buf, static_cast<size_t>(n));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (line.size() > QV_DDISTMSG_MAX_LINE) {
            QV_LOG(QV_LOG_ERROR, "Line %ld of a request file is longer than %d bytes; refused\n", lineno,
                   QV_DDISTMSG_MAX_LINE);
            if (type != QV_MSG_RT_JOURNAL) result = -1;
            continue;
        }
        int rc = type == QV_MSG_RT_JOURNAL ? journal_line(t, line) : list_line(t, line, lineno);
        if (rc != 0) result = -1;
    }
    free(buf);
    fclose(f);
    return result;
}

int qv_ddistmsg_sync_request(qv_ddistmsg_conn* c, qv_pmsg* m) {
    double arrived = qv_mono_now();
    Request r;
    if (admit(c, m, &r) != 0) return -1;
    if (qv_getenv_int("QV_JOBS_ON_PAUSE", 1) == 0 && !has_target(c->engine, r.link, r.receiver, true)) {
        QV_LOG(QV_LOG_ERROR, "All links paused for %s:%s!\n", r.link.c_str(), r.receiver.c_str());
        return reply_text(c, m, QV_REPLY_NO_MATCH, "All links paused for " + r.link + ":" + r.receiver + "!\n");
    }
    std::string path = absolute_path(r.fields[2]);
    if (path.empty()) QV_LOG(QV_LOG_ERROR, "Invalid path received:%s\n", r.fields[2].c_str());
    long count = qvdist_next_sync_request();
    if (path.empty() || qv_journal_path_ok(path.c_str(), "a sync request") != 0) {
        QV_LOG(QV_LOG_ERROR, "error: got [%s]\n", payload_text(m).c_str());
        return echo(c, m, QV_REPLY_BAD_PAYLOAD);
    }
    struct stat st;
    // A link named here is queued as itself; a device, FIFO or socket
    // asked for by name is refused (a walk queues them for the sender to
    // report as not replicated).
    if (lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) {
        if (errno) QV_LOG_ERRNO(path.c_str());
        QV_LOG(QV_LOG_ERROR, "%s is not a file, directory or link that can be queued\n", path.c_str());
        return echo(c, m, QV_REPLY_BAD_PAYLOAD);
    }
    // The fourth field 2 asks for a reconciliation of the tree.
    const bool mirror = r.fields.size() > 3 && r.fields[3] == "2";
    QV_LOG(QV_LOG_INFO, "SYNCREQUEST  link=[%s] receiver=[%s]:  %s%s\n", r.link.c_str(), r.receiver.c_str(),
           path.c_str(),
           mirror ? " (reconciliation: what a receiver holds beyond it goes where its deletes are on)" : "");
    int jobid = start_job(c->engine, r, path.c_str(), false);
    if (jobid <= 0) return echo(c, m, kReplyPartial);
    QV_LOG(QV_LOG_INFO, "Starting job id %ld  for link=[%s] receiver=[%s]:  %s\n", static_cast<long>(jobid),
           r.link.c_str(), r.receiver.c_str(), path.c_str());
    qvdist_set_queuing(1);
    double walk_start = qv_mono_now();
    qv_queue_target t = job_target(c->engine, r, jobid);
    t.mirror = mirror;
    int rc = t.q ? qv_ddistmsg_queue_path(&t, path.c_str(), QV_OP_WALK) : -1;
    // The reply waits for the rows to be in the journal files.
    if (!t.q || qv_journal_wait_committed(t.q) != 0) rc = -1;
    qvdist_set_queuing(0);
    QV_LOG(QV_LOG_DEBUG, "QLRCV in %10.6lf Queued %ld files in %10.6lf sec for job %ld for dir %s\n",
           qv_mono_now() - walk_start, count, qv_mono_now() - arrived, static_cast<long>(jobid), path.c_str());
    if (rc != 0) {
        QV_LOG(QV_LOG_ERROR, "Job %d for %s was queued only in part\n", jobid, path.c_str());
        return reply_text(c, m, kReplyPartial,
                          "Job " + std::to_string(jobid) + " for " + path + " was queued only in part" +
                              damage_note(c->engine) + "\n");
    }
    uint32_t be = htonl(static_cast<uint32_t>(jobid));
    return qv_send_msg_error(c->conn, m->msg, &be, sizeof be, QV_REPLY_DONE);
}

int qv_ddistmsg_queue_request(qv_ddistmsg_conn* c, qv_pmsg* m) {
    Request r;
    if (admit(c, m, &r) != 0) return -1;
    const bool rt = m->msg == QV_MSG_RT_JOURNAL;
    int rtfd = -1;
    std::string leaf;
    struct stat st;
    int fd = open_request_file(c, m->msg, r.fields[2], &rtfd, &leaf, &st);
    if (fd < 0) {
        if (rtfd >= 0) close(rtfd);
        return echo(c, m, QV_REPLY_BAD_PAYLOAD);
    }
    int jobid = start_job(c->engine, r, rt ? QV_JOB_RT : QV_JOB_FILE_LIST, rt);
    qv_queue_target t = job_target(c->engine, r, jobid);
    int rc = -1;
    if (jobid > 0 && t.q) {
        // Rows of a list or a change journal are queued like a tree's: no
        // snapshot is retired meanwhile.
        qvdist_set_queuing(1);
        rc = qv_ddistmsg_queue_list_file(m->msg, fd, &t);
        fd = -1;
        if (qv_journal_wait_committed(t.q) != 0) rc = -1;
        qvdist_set_queuing(0);
    }
    if (fd >= 0) close(fd);
    // The journal goes only once every line is in the journal files.
    if (rt && rc == 0) remove_journal(rtfd, leaf, st);
    if (rtfd >= 0) close(rtfd);
    if (rc != 0) {
        echo(c, m, kReplyPartial);
        return 0;
    }
    qv_send_msg_error(c->conn, m->msg, nullptr, 0, QV_REPLY_DONE);
    return 0;
}
