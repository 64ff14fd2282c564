// The snapshot life cycle of the engine: one snapshot per job, taken by
// qvsnap into the job's meta file (qvsnapshot.h), removed by qvrmsnap once
// no journal holds a row of the job, and swept at start-up.
#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/qv_dirconfig.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_strings.h"
#include "core/qv_time.h"
#include "core/qv_util.h"
#include "core/qv_windows.h"
#include "engine/qvdist_engine.h"
#include "engine/qvdist_state.h"
#include "engine/qvjournal.h"
#include "engine/qvremote.h"
#include "engine/qvsnapshot.h"
#include "transport/qv_sql.h"

namespace {

// qv_remote_meta_path builds names with this prefix and job_of parses them, so both must change
// together. meta_files accepts it anywhere in a name, job_of only at the start.
const char kMetaPrefix[] = "qvsnapmeta_";

// Held shared while a batch is read from a snapshot and exclusively while qvrmsnap runs, so no
// snapshot is removed under a reader.
std::shared_mutex g_snap_mu;
// How this thread last took g_snap_mu. The unlock call has no argument and picks the matching
// release from this, so the thread that locked must also unlock.
thread_local bool t_exclusive = false;

std::string tool(const char* name) { return qv_path_join(qv_dirconfig_bin_dir(), name); }

bool meta_exists(const char* meta) {
    struct stat sb;
    return stat(meta, &sb) == 0;
}

// The job id of a meta file name, or -1 for another name.
int job_of(const char* name) {
    size_t n = strlen(kMetaPrefix);
    if (strncmp(name, kMetaPrefix, n) != 0 || !name[n]) return -1;
    char* end = nullptr;
    errno = 0;
    // Base 10 is explicit because the names are zero-padded: "qvsnapmeta_00000042" gives 42, where
    // base 0 would read octal. Trailing text, as in "qvsnapmeta_42.tmp", gives -1.
    long v = strtol(name + n, &end, 10);
    if (errno != 0 || *end != '\0' || v < 0 || v > 0x7fffffffL) return -1;
    return static_cast<int>(v);
}

// Collects full paths before the caller acts on them, so removals never disturb the directory
// scan. A directory that is unset or cannot be opened gives an empty list.
std::vector<std::string> meta_files() {
    std::vector<std::string> out;
    const char* dir = qv_dirconfig_meta_dir();
    if (!dir) return out;
    DIR* d = opendir(dir);
    if (!d) return out;
    while (struct dirent* e = readdir(d))
        if (strstr(e->d_name, kMetaPrefix)) out.push_back(qv_path_join(dir, e->d_name));
    closedir(d);
    return out;
}

// 1 when some receiver's journal still holds a row of the job, or one
// could not be asked.
bool job_in_journals(qvdist_engine* engine, int jobid) {
    for (const auto& lnk : engine->links)
        for (const auto& rcv : lnk->receivers)
            if (!rcv->table.empty() && qv_journal_job_has_rows(rcv.get(), jobid) != 0) return true;
    return false;
}

int set_vsfini(qvdist_engine* engine, int jobid) {
    qv_dbh* statdb = &engine->statdb;
    QV_SQL_LOCK(statdb);
    int rc = -1;
    sqlite3_stmt* st = nullptr;
    if (qv_sql_prepare(statdb, "update  joblist set vsfini=1 where (jobid == ?1);", &st) == 0) {
        sqlite3_bind_int(st, 1, jobid);
        int code = 0, done = 0;
        rc = qv_sql_step(statdb, st, &code, &done);
        sqlite3_finalize(st);
    }
    QV_SQL_UNLOCK(statdb);
    return rc;
}

}  // namespace

// The mutex is not recursive. qv_remote_clean_snapshot takes it exclusively, so a thread must
// finish any cleaning or re-creation before it takes the shared lock to read.
void qv_remote_snap_lock(int exclusive) {
    QV_LOG(QV_LOG_THREADS, "GETLCK %p @ (%s [%d]\n", static_cast<void*>(&g_snap_mu), __FILE__, __LINE__);
    if (exclusive)
        g_snap_mu.lock();
    else
        g_snap_mu.lock_shared();
    t_exclusive = exclusive != 0;
    QV_LOG(QV_LOG_THREADS, "HAVELCK %p @ (%s [%d]\n", static_cast<void*>(&g_snap_mu), __FILE__, __LINE__);
}

void qv_remote_snap_unlock(void) {
    if (t_exclusive)
        g_snap_mu.unlock();
    else
        g_snap_mu.unlock_shared();
    QV_LOG(QV_LOG_THREADS, "RELEASELCK %p @ (%s [%d]\n", static_cast<void*>(&g_snap_mu), __FILE__, __LINE__);
}

std::string qv_remote_volume_of(const char* path) {
    std::string p = path ? path : "";
    struct stat sb;
    // A file may already be gone, so this climbs to the nearest ancestor that exists: with only /a
    // present, /a/b/c becomes /a/b, then /a. A relative name without a slash falls back to "/".
    while (p.size() > 1 && stat(p.c_str(), &sb) != 0) {
        size_t slash = p.find_last_of('/');
        p = slash == std::string::npos || slash == 0 ? "/" : p.substr(0, slash);
    }
    qv_volname root;
    return qv_drive_root(p.c_str(), &root) == 0 ? std::string(root.root) : std::string();
}

std::string qv_remote_meta_path(int jobid) {
    const char* dir = qv_dirconfig_meta_dir();
    if (!dir || !*dir) return "";
    qv_mkdirs(dir, 0700, 1);
    char name[32];
    snprintf(name, sizeof name, "%s%08d", kMetaPrefix, jobid);
    return qv_path_join(dir, name);
}

// Returns 0 when a usable snapshot is already there or a new one was made. A negative max_age
// forces a new one whatever the age.
int qv_remote_ensure_snapshot(const char* template_path, const char* meta_path, int max_age) {
    double t0 = qv_now();
    bool removed = false;
    if (max_age < 0) {
        qv_remote_clean_snapshot(meta_path);
        removed = true;
    }
    struct stat sb;
    // Looked up after the forced cleaning, so a meta file that cleaning removed counts as missing
    // here.
    bool missing = stat(meta_path, &sb) != 0;
    double age = missing ? 0 : qv_now() - static_cast<double>(sb.st_mtime);
    // With max_age 300, a meta file written 200 seconds ago is kept and one written 400 seconds
    // ago is replaced. An empty file is replaced at any age.
    if (!(max_age < 0 || missing || sb.st_size == 0 || age > max_age)) return 0;
    QV_LOG(QV_LOG_INFO, "[Re]creating metafile %s snap age=%.0lf maxage=%d\n", meta_path, age, max_age);
    // The old snapshot must go first: its meta file is about to be reused. If removal fails here,
    // nothing new is created.
    if (!removed && !missing && qv_remote_clean_snapshot(meta_path) != 0) return -1;
    int rc = qv_ddistmsg_create_snapshot(meta_path, template_path);
    if (rc == 0)
        QV_LOG(QV_LOG_INFO, "[Re]created snapshot using %s as a template  and %s, took  %.6lf seconds\n", template_path,
               meta_path, qv_now() - t0);
    else
        QV_LOG(QV_LOG_INFO, "Failed to create snapshot using  %s as a template and %s, took %.6lf seconds\n",
               template_path, meta_path, qv_now() - t0);
    return rc;
}

int qv_remote_clean_snapshot(const char* meta_path) {
    // Returns 0 also when there was nothing to do, so success does not prove that the meta file is
    // gone.
    if (!qvdist_get_settings()->use_snapshots || !meta_exists(meta_path)) return 0;
    chmod(meta_path, 0600);
    // Waits for batches still reading from any snapshot, since one lock covers all jobs.
    qv_remote_snap_lock(1);
    int code = qv_run_exit_code({tool("qvrmsnap"), meta_path}, 0);
    qv_remote_snap_unlock();
    if (code == 0) {
        QV_LOG(QV_LOG_INFO, "Cleaned snap shot related to meta file %s\n", meta_path);
        return 0;
    }
    QV_LOG(QV_LOG_ERROR, "Failed to clean snapshot related to meta file %s (qvrmsnap exit status %d)\n", meta_path,
           code);
    return -1;
}

void qv_remote_clean_all_snapshots(void) {
    const char* dir = qv_dirconfig_meta_dir();
    if (!dir || !*dir) {
        QV_LOG(QV_LOG_ERROR, "Meta snap dir not set. Needed for snap cleanup\n");
        return;
    }
    for (const std::string& meta : meta_files()) {
        QV_LOG(QV_LOG_INFO, "Cleaning meta snap %s\n", meta.c_str());
        // With snapshots switched off, cleaning succeeds without running qvrmsnap and the file is
        // unlinked here. After a failed removal the file stays, for a later attempt.
        if (qv_remote_clean_snapshot(meta.c_str()) == 0 && meta_exists(meta.c_str())) unlink(meta.c_str());
    }
}

int qv_remote_clean_pass(qvdist_engine* engine, double min_age) {
    int removed = 0;
    for (const std::string& meta : meta_files()) {
        if (qvdist_stopping()) break;
        const char* base = strrchr(meta.c_str(), '/');
        int jobid = job_of(base ? base + 1 : meta.c_str());
        struct stat sb;
        if (jobid < 0 || stat(meta.c_str(), &sb) != 0) continue;
        if (qv_now() - static_cast<double>(sb.st_mtime) < min_age) continue;
        // A request still queuing may add rows of any job.
        if (qvdist_queuing() > 0) break;
        // The journals are asked only after the cheaper name and age tests have passed.
        if (job_in_journals(engine, jobid)) continue;
        if (qv_remote_clean_snapshot(meta.c_str()) != 0) continue;
        // The snapshot is already gone, so a failed update is logged and the job still counts as
        // removed.
        if (set_vsfini(engine, jobid) != 0) QV_LOG(QV_LOG_ERROR, "Could not mark job %d's snapshot retired\n", jobid);
        QV_LOG(QV_LOG_INFO, "Job %d done, removed meta file %s\n", jobid, meta.c_str());
        removed++;
    }
    return removed;
}

void qv_journal_vss_cleaner_thread(qvdist_engine* engine) {
    int period = qv_getenv_int("QV_VSS_CLEANER_TIME", 180);
    if (period <= 0) {
        QV_LOG(QV_LOG_INFO, "Skiping VSS cleaner, dt = %d\n", period);
        return;
    }
    QV_LOG(QV_LOG_INFO, "Started VSS cleaner, dt = %d\n", period);
    // Compared with the meta file's modification time in seconds, so by default a snapshot is left
    // alone for its first ten minutes. The loop naps before each pass, the first included.
    const double min_age = qv_getenv_int("QV_VSS_MIN_AGE", 600);
    while (!qvdist_nap(period)) qv_remote_clean_pass(engine, min_age);
}
