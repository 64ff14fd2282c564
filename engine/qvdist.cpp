#include "engine/qvdist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/platform/qv_startup.h"
#include "core/qv_capacity_q.h"
#include "core/qv_defs.h"
#include "core/qv_digest.h"
#include "core/qv_dirconfig.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_owned.h"
#include "core/qv_service.h"
#include "core/qv_strings.h"
#include "core/qv_time.h"
#include "core/qv_util.h"
#include "core/qv_windows.h"
#include "core/qv_winsec.h"
#include "engine/qv_ddistmsg.h"
#include "engine/qvdist_engine.h"
#include "engine/qvdist_state.h"
#include "engine/qvjournal.h"
#include "engine/qvjournal_collector.h"
#include "transport/qv_auth.h"
#include "transport/qv_crypt.h"
#include "transport/qv_keyfile.h"
#include "transport/qv_sockets.h"
#include "transport/qv_sql.h"
#include "transport/qvxcfg.h"

namespace {

const double kConfigRetrySeconds = 10;

struct Life {
    // Held by the main routine while it builds what the stop routine tears
    // down, and by the stop routine: the two never interleave. Recursive,
    // because a fatal exit in the middle of start-up runs the stop routine
    // on the same thread.
    std::recursive_mutex build_mu;
    // The engine's records: made by the main routine under build_mu, freed
    // by the release.
    qvdist_engine* engine = nullptr;
    std::mutex mu;  // guards the fields below
    std::condition_variable cv;
    bool stop_running = false;
    bool stop_done = false;
    bool config_released = false;
    bool main_running = false;
    std::thread::id main_thread;
};

// Never destroyed: a thread may still use it while a fatal exit ends the
// process.
Life& g = *new Life;

void log_trace_letters(const char* etc) {
    std::string path = qv_path_join(etc, "trace");
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        QV_LOG(QV_LOG_INFO, "TRACE=[%s]\n", path.c_str());
        char letters[64] = {0};
        if (qv_log_read_trace_file(path.c_str(), letters, sizeof letters) == 0 && letters[0]) {
            QV_LOG(QV_LOG_INFO, "TRACE=[%s] [%s]\n", path.c_str(), letters);
            return;
        }
    }
    qv_log_set_level(nullptr);
}

void open_history_log() {
    const char* name = qv_getenv_str("QV_HISTORY_LOG_FILE", nullptr);
    if (!name || !*name) return;
    FILE* f = fopen(name, "ae");
    if (!f) {
        QV_LOG(QV_LOG_ERROR, "Could not open history log file: %s\n", name);
        return;
    }
    qvdist_set_history_log(f);
}

void sleep_if_asked() {
    const char* v = qv_getenv_str("QV_PROC_SLEEP", nullptr);
    if (!v) return;
    int n = atoi(v);
    fflush(stdout);
    if (n <= 0) return;
    printf("pid %d sleeping for %d \n", static_cast<int>(getpid()), n);
    fflush(stdout);
    qvdist_nap(n);
}

void log_fixed_drives() {
    qv_volname* drives[QV_MAX_FIXED_DRIVES] = {};
    int count = 0;
    if (qv_fixed_drives(drives, &count) > 0 && count > 0)
        QV_LOG(QV_LOG_INFO, " detected %d fixed disk volumes \n", count);
    else
        QV_LOG(QV_LOG_ERROR, "No fixed disk volumes detected\n");
    qv_free_ptr_array(reinterpret_cast<void**>(drives), count);
}

// Loads the configuration, retrying every 10 s until the host is
// configured or the engine is stopped. 0 loaded, 1 stopped, -1 a
// configuration that does not load.
int wait_for_configuration() {
    QV_LOG(QV_LOG_INFO, "Reading configuration ..\n");
    bool told = false;
    for (;;) {
        int configured = 0;
        int rc = -1;
        {
            std::lock_guard<std::recursive_mutex> build(g.build_mu);
            if (qvdist_stopping()) return 1;
            rc = qv_cfg_load(&qv_global_cfg, &configured, nullptr);
        }
        if (configured) return rc == 0 && qv_global_cfg.nerrors == 0 ? 0 : -1;
        if (!told) QV_LOG(QV_LOG_ERROR, "System not configured yet\n");
        told = true;
        if (qvdist_nap(kConfigRetrySeconds)) return 1;
    }
}

void take_config_digest() {
    std::string path = qv_path_join(qv_global_cfg.dircfg.etcdir, "qvdist.cfg");
    CharPtr md5(qv_md5_file_hex(path.c_str()));
    if (!md5) QV_LOG(QV_LOG_ERROR, "Could not get md5 of %s\n", path.c_str());
    qvdist_set_config_digest(md5.get());
}

bool host_sends() { return qv_global_cfg.nsendlinks > 0; }

// A fatal start-up error: nothing has been served yet. The threads
// already started end before the records they use are released. `text`
// goes to the log; what the administrator reads on standard error was
// told before.
[[noreturn]] void fail(int status, const char* text) {
    if (text) QV_LOG(QV_LOG_ERROR, "%s", text);
    {
        std::lock_guard<std::recursive_mutex> build(g.build_mu);
        qvdist_set_stopping();
        qvdist_stop_threads(g.engine);
    }
    qvdist_release_config();
    qv_fatal_exit(status);
}

void main_ended() {
    std::lock_guard<std::mutex> lock(g.mu);
    g.main_running = false;
    g.cv.notify_all();
}

}  // namespace

int qvdist_main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    {
        std::lock_guard<std::mutex> lock(g.mu);
        g.main_running = true;
        g.main_thread = std::this_thread::get_id();
    }
    qvdist_read_settings();
    qv_cfg_destroy(&qv_global_cfg);
    umask(077);
    // Rows are made by one thread and freed by another (request, collector,
    // insert; reader, worker, return): with an arena per thread each would
    // keep its own peak of them.
    qv_memory_limit_arenas(2);

    qv_set_app_name(QVDIST_APP_NAME);
    qv_set_interactive(0);
    const char* base = qv_get_base_dir();
    const qv_dirconfig* dirs = qv_dirconfig_get();
    qv_dirconfig_create_dirs(dirs);
    free(qv_write_pidfile(QVDIST_APP_NAME));
    qv_log_set_file(qv_path_join(dirs->logdir, std::string(QVDIST_APP_NAME) + ".log").c_str());
    log_trace_letters(dirs->etcdir);
    qv_log_banner();
    QV_LOG(QV_LOG_INFO, "pid  %d using %s as basedir  \n", static_cast<int>(getpid()), base);
    // Control clients log in with this password, and it keys their
    // connections: without it no request could ever be served.
    std::string password_problem = qv_cfg_password_problem();
    if (!password_problem.empty()) {
        QV_CANNOT_START("%s", password_problem.c_str());
        fail(QV_EXIT_ERROR, "No usable password file, will exit\n");
    }

    qv_crypt_set_com_key(nullptr, nullptr, nullptr);
    if (qv_crypt_get_com_key())
        QV_LOG(QV_LOG_INFO, "Using  cipher  %s\n", qv_crypt_cipher_name());
    else
        QV_LOG(QV_LOG_INFO, "Will use default cipher for all communications.\n");
    open_history_log();
    sleep_if_asked();
    qv_sockets_init();
    qv_winsec_enable_backup_privileges();
    qvdist_remove_leftover_snapshots();
    log_fixed_drives();

    int loaded = wait_for_configuration();
    if (loaded == 1) {
        qvdist_stop();
        qvdist_release_config();
        main_ended();
        return qvdist_exit_status();
    }
    qv_dirconfig_log_dirs(&qv_global_cfg.dircfg);
    if (loaded != 0) {
        QV_CANNOT_START("%s", qv_cfg_failure_text(&qv_global_cfg, nullptr, 0).c_str());
        fail(QV_EXIT_ERROR, "There was an error reading the configuration, will exit\n");
    }
    if (host_sends() && qv_journal_check_names(&qv_global_cfg) != 0) {
        QV_CANNOT_START("the link or receiver names of %s clash in the journals (see the log)",
                        qv_global_cfg.cfgpath ? qv_global_cfg.cfgpath : "etc/qvdist.cfg");
        fail(QV_EXIT_ERROR, "The configuration's link or receiver names clash in the journals, will exit\n");
    }
    qv_cfg_dump(&qv_global_cfg);
    QV_LOG(QV_LOG_INFO, "System configuration is ok\n");
    qv_cfg_dump_hostnames(&qv_global_cfg);

    QV_LOG(QV_LOG_INFO, "Checking the journals\n");
    take_config_digest();
    if (host_sends() && qv_mkdirs(qv_global_cfg.journaldir, 0700, 1) != 0) {
        QV_LOG_ERRNO(qv_global_cfg.journaldir);
        fail(QV_EXIT_ERROR, "Failed to initialize journals \n");
    }
    {
        std::unique_lock<std::recursive_mutex> build(g.build_mu);
        if (!qvdist_stopping()) {
            g.engine = new qvdist_engine(&qv_global_cfg);
            if (host_sends()) {
                int rc = qv_journal_init(g.engine);
                if (rc == QV_JOURNAL_DB_FAILED) fail(QV_EXIT_ERROR, "Failed to initialize journals \n");
                if (rc != 0) fail(QV_EXIT_INIT_FAILED, "Failed to initialize journals \n");
            } else {
                QV_LOG_WARN("This host is not a sender\n");
            }
            if (host_sends()) {
                if (qvdist_start_insert_threads(g.engine) != 0)
                    fail(QV_EXIT_ERROR, "Could not start the journal threads\n");
                if (qvdist_start_transfer_threads(g.engine) != 0)
                    fail(QV_EXIT_INIT_FAILED, "Could not start the distribution threads\n");
            }
            if (qvdist_start_collector(g.engine, qvdist_get_settings()->collector_capacity) != 0) {
                QV_LOG(QV_LOG_ERROR, "Could not start the collector; no request will be served\n");
                qvdist_set_stopping();
            }
            // Databases a crash left are checked while the port serves.
            qvdist_engine* e = g.engine;
            if (!qvdist_stopping() && !e->unchecked.empty() &&
                qvdist_start_thread(&e->journal_check, "journal check", [e] { qv_journal_check_unchecked(e); }) != 0)
                QV_LOG_WARN("The databases a crash left cannot be checked\n");
        }
    }

    if (!qvdist_stopping() && qv_ddistmsg_server(g.engine) != 0) {
        QV_LOG(QV_LOG_ERROR, "The control port cannot be served, will exit\n");
        qvdist_set_exit_status(QV_EXIT_ERROR);
    }
    qvdist_stop();
    QV_LOG(QV_LOG_INFO, "Finished!\n");
    qvdist_release_config();
    int status = qvdist_exit_status();
    main_ended();
    return status;
}

int qvdist_stop(void) {
    {
        std::unique_lock<std::mutex> lock(g.mu);
        if (g.stop_running || g.stop_done) {
            // A second stop finds the first one at work or done: it waits for
            // the end and only sees the flags set.
            g.cv.wait(lock, [] { return g.stop_done; });
            qvdist_set_finished();
            return 0;
        }
        g.stop_running = true;
    }
    qvdist_set_stopping();
    QV_LOG(QV_LOG_NOTICE, "Shutdown in progress ...\n");
    qv_ddistmsg_close_server();
    qv_ddistmsg_quiesce();
    {
        std::lock_guard<std::recursive_mutex> build(g.build_mu);
        qvdist_stop_threads(g.engine);
        qv_capacity_q_destroy_if(qvdist_collector_queue_holder(), qv_change_free);
    }
    qvdist_set_finished();
    QV_LOG(QV_LOG_NOTICE, "Shutdown complete\n");
    std::lock_guard<std::mutex> lock(g.mu);
    g.stop_running = false;
    g.stop_done = true;
    g.cv.notify_all();
    return 0;
}

void qvdist_release_config(void) {
    {
        std::lock_guard<std::mutex> lock(g.mu);
        if (g.config_released) return;
        g.config_released = true;
    }
    {
        std::lock_guard<std::recursive_mutex> build(g.build_mu);
        qv_journal_close(g.engine);
        delete g.engine;
        g.engine = nullptr;
    }
    qv_cfg_destroy(&qv_global_cfg);
    if (FILE* f = qvdist_history_log()) {
        qvdist_set_history_log(nullptr);
        fclose(f);
    }
}

void qvdist_service_stop(void) {
    qvdist_stop();
    qvdist_set_finished();
    {
        // The main routine may still be leaving the control server; the
        // configuration goes only after it has returned. A fatal exit runs
        // this on the main routine's own thread, which must not wait.
        std::unique_lock<std::mutex> lock(g.mu);
        if (g.main_running && g.main_thread != std::this_thread::get_id())
            g.cv.wait(lock, [] { return !g.main_running; });
    }
    qvdist_release_config();
}
