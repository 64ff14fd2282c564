// The directory layout: twelve directories computed from the base directory
// and the QV_*_DIR overrides. Built once per process on first use; a
// configuration record embeds its own copy filled by the same loader.
#pragma once

struct qv_dirconfig {
    char* basedir;
    char* datadir;
    char* tmpdir;
    char* etcdir;
    char* libdir;
    char* vardir;
    char* bindir;
    char* logdir;
    char* postdir;
    char* metadir;
    char* rtjournaldir;
    char* networksdir;
};

// The process layout; exits with status 1 when there is no base directory.
qv_dirconfig* qv_dirconfig_get(void);
int qv_dirconfig_load(qv_dirconfig* d);
void qv_dirconfig_free(qv_dirconfig* d);

const char* qv_dirconfig_rtjournal_dir(void);
const char* qv_dirconfig_post_dir(void);
const char* qv_dirconfig_meta_dir(void);
const char* qv_dirconfig_lib_dir(void);
const char* qv_dirconfig_etc_dir(void);
const char* qv_dirconfig_bin_dir(void);
const char* qv_dirconfig_data_dir(void);
const char* qv_dirconfig_tmp_dir(void);
const char* qv_dirconfig_log_dir(void);

void qv_dirconfig_log_dirs(const qv_dirconfig* d);
void qv_dirconfig_show(void);
