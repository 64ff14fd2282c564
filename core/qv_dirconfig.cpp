/*
 * Works out where the process keeps its directories and hands out the paths one by one. An
 * accessor goes through layout() to qv_dirconfig_get(); the first call allocates the record, fills
 * it with qv_dirconfig_load and publishes it in g.current, and later calls read that pointer. The
 * strings belong to the record, so a returned path is valid until the record is freed, which for
 * the process layout happens in forget_layout.
 */
#include "core/qv_dirconfig.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/qv_defs.h"
#include "core/qv_strings.h"
#include "core/qv_testctl.h"
#include "core/qv_util.h"

namespace {

// The process layout is built by the first caller, whichever thread that is;
// later callers read it without the lock. The lock is recursive because
// building the layout may log, and the logger asks for the layout.
struct Layout {
    std::atomic<qv_dirconfig*> current{nullptr};
    std::recursive_mutex mu;  // held while the layout is built or dropped
};
Layout g;

// Drops the layout, so that it is built again from the base directory.
void forget_layout() {
    std::lock_guard<std::recursive_mutex> hold(g.mu);
    if (qv_dirconfig* d = g.current.exchange(nullptr)) {
        // The pointer is already out of g, so a caller arriving now builds a new layout; paths
        // handed out before must no longer be used.
        qv_dirconfig_free(d);
        free(d);
    }
}

[[maybe_unused]] const bool kForget = qv_test_on_restart(forget_layout);

// A stored directory never holds double quotes.
char* without_quotes(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '"') out.push_back(c);
    return qv_strdup(out.c_str());
}

char* dir_or_override(const char* parent, const char* word, const char* env) {
    // An override replaces the whole path: parent and word are then ignored. A null env means the
    // directory has no override, as for networks.
    const char* v = env ? qv_getenv_str(env, nullptr) : nullptr;
    if (v) return without_quotes(v);
    return without_quotes(qv_path_join(parent, word));
}

const qv_dirconfig* layout(void) {
    qv_dirconfig* d = qv_dirconfig_get();
    QV_ASSERT(d, "gdirconf");
    return d;
}

}  // namespace

int qv_dirconfig_load(qv_dirconfig* d) {
    QV_ASSERT(d, "d");
    // A set basedir marks a loaded record, so a second call changes nothing; a new record must
    // come in zeroed.
    if (d->basedir) return 0;
    const char* base = qv_get_base_dir();
    if (!base) {
        fputs("You must set QV_BASE_DIR to where the software was installed\n", stderr);
        fputs("HIT ENTER TO CONTINUE\n", stderr);
        exit(QV_EXIT_ERROR);
    }
    d->basedir = without_quotes(base);
    const char* var = qv_getenv_str("QV_VAR_DIR", nullptr);
    // Set before the directories that hang below it. With base /opt/qv and QV_VAR_DIR=/srv/qv,
    // logs become /srv/qv/logs while bin stays /opt/qv/bin.
    d->vardir = without_quotes(var ? var : d->basedir);
    d->datadir = dir_or_override(d->vardir, "data", "QV_DATA_DIR");
    d->networksdir = dir_or_override(d->vardir, "networks", nullptr);
    d->tmpdir = dir_or_override(d->vardir, "tmp", "QV_TMP_DIR");
    d->etcdir = dir_or_override(d->vardir, "etc", "QV_ETC_DIR");
    d->libdir = dir_or_override(d->vardir, "lib", "QV_LIB_DIR");
    d->metadir = dir_or_override(d->vardir, "meta", "QV_META_DIR");
    d->rtjournaldir = dir_or_override(d->vardir, "rtjournal", "QV_RT_JOURNAL_DIR");
    d->postdir = dir_or_override(d->vardir, "postpre", "QV_POST_DIR");
    d->logdir = dir_or_override(d->vardir, "logs", "QV_LOG_DIR");
    d->bindir = dir_or_override(d->basedir, "bin", "QV_BIN_DIR");
    return 0;
}

qv_dirconfig* qv_dirconfig_get(void) {
    qv_dirconfig* d = g.current.load(std::memory_order_acquire);
    if (d) return d;
    std::lock_guard<std::recursive_mutex> hold(g.mu);
    // Another thread may have finished the layout while this one waited for the lock.
    d = g.current.load(std::memory_order_acquire);
    if (d) return d;
    d = static_cast<qv_dirconfig*>(calloc(1, sizeof(qv_dirconfig)));
    if (!d) return nullptr;
    qv_dirconfig_load(d);
    // A logger called while loading may have built the layout already.
    if (qv_dirconfig* built = g.current.load(std::memory_order_acquire)) {
        // The nested call's record may already be in use, so it stays and this one is dropped.
        qv_dirconfig_free(d);
        free(d);
        return built;
    }
    // Published only once filled: the release pairs with the acquire above, so a reader that sees
    // the pointer sees the strings too.
    g.current.store(d, std::memory_order_release);
    return d;
}

void qv_dirconfig_free(qv_dirconfig* d) {
    if (!d) return;
    char** fields[] = {&d->basedir, &d->datadir, &d->tmpdir,  &d->etcdir,  &d->libdir,       &d->vardir,
                       &d->bindir,  &d->logdir,  &d->postdir, &d->metadir, &d->rtjournaldir, &d->networksdir};
    for (char** f : fields) {
        // The record itself is left to the caller. Nulled fields make a second call harmless and
        // let the loader fill it again.
        free(*f);
        *f = nullptr;
    }
}

const char* qv_dirconfig_rtjournal_dir(void) { return layout()->rtjournaldir; }
const char* qv_dirconfig_post_dir(void) { return layout()->postdir; }
const char* qv_dirconfig_meta_dir(void) { return layout()->metadir; }
const char* qv_dirconfig_lib_dir(void) { return layout()->libdir; }
const char* qv_dirconfig_etc_dir(void) { return layout()->etcdir; }
const char* qv_dirconfig_bin_dir(void) { return layout()->bindir; }
const char* qv_dirconfig_data_dir(void) { return layout()->datadir; }
const char* qv_dirconfig_tmp_dir(void) { return layout()->tmpdir; }
const char* qv_dirconfig_log_dir(void) { return layout()->logdir; }
