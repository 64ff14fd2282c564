// The directory layout written to the log. Kept apart from the layout
// itself, which the logger stands on.
#include "core/qv_dirconfig.h"

#include "core/qv_defs.h"
#include "core/qv_log.h"

// Writes ten of the twelve directories; libdir and networksdir are left out. The record must have
// been loaded, since a zeroed one would pass null to each %s.
void qv_dirconfig_log_dirs(const qv_dirconfig* d) {
    QV_ASSERT(d, "d");
    QV_LOG(QV_LOG_INFO, "Configured to use basedir\t= %s\n", d->basedir);
    QV_LOG(QV_LOG_INFO, "Configured to use datadir\t= %s\n", d->datadir);
    QV_LOG(QV_LOG_INFO, "Configured to use tmpdir\t= %s\n", d->tmpdir);
    QV_LOG(QV_LOG_INFO, "Configured to use etcdir\t= %s\n", d->etcdir);
    QV_LOG(QV_LOG_INFO, "Configured to use vardir\t= %s\n", d->vardir);
    QV_LOG(QV_LOG_INFO, "Configured to use bindir\t= %s\n", d->bindir);
    QV_LOG(QV_LOG_INFO, "Configured to use logdir\t= %s\n", d->logdir);
    QV_LOG(QV_LOG_INFO, "Configured to use metadir= %s\n", d->metadir);
    QV_LOG(QV_LOG_INFO, "Configured to use rtjournaldir= %s\n", d->rtjournaldir);
    QV_LOG(QV_LOG_INFO, "Configured to use postdir= %s\n", d->postdir);
}

void qv_dirconfig_show(void) {
    const qv_dirconfig* d = qv_dirconfig_get();
    // Null here means only that the allocation failed: without a base directory the loader has
    // already ended the process. When no layout exists yet, the call above builds it.
    if (!d) {
        QV_LOG(QV_LOG_ERROR, "Fatal error: failed to get directory configurations\n");
        return;
    }
    qv_dirconfig_log_dirs(d);
}
