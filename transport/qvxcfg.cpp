// Configuration records: defaults, inheritance copy and freeing.
#include "transport/qvxcfg.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/qv_log.h"
#include "core/qv_regex.h"
#include "core/qv_testctl.h"
#include "core/qv_util.h"

// Sets up, copies and frees the records that hold a configuration. qv_cfg_init zeroes a record,
// loads the directories and fills the common template, and qv_host_cfg_copy then passes such
// settings on from block to block as deep copies. Freeing runs from the top down: the
// configuration frees its links, a link frees its sender, template and receivers, and a host block
// frees its own strings, lists and compiled data. The free functions zero what they released, and
// the signature tells qv_cfg_destroy whether a record holds something. The payload size set by the
// program is the one value kept outside the records, in an atomic.
qv_config qv_global_cfg;

namespace {

// The payload size the program set (qv_set_max_payload_sz), 0: the setting.
std::atomic<int> g_max_payload{0};

void forget_payload() { g_max_payload = 0; }

// The bool itself is never read: initializing it is what registers forget_payload, so that the
// override can be put back to 0.
[[maybe_unused]] const bool kForget = qv_test_on_restart(forget_payload);

char* dup_or_null(const char* s) { return s ? qv_strdup(s) : nullptr; }

// Takes the address of the pointer so that the owner's field becomes null and cannot be freed a
// second time.
void free_str(char** s) {
    free(*s);
    *s = nullptr;
}

void free_list(char*** v) {
    qv_strv_free(*v);
    *v = nullptr;
}

// The pattern files of the etc directory apply to every link unless the
// file names others.
void default_pattern_file(char** slot, const char* etcdir, const char* word) {
    if (*slot || !etcdir) return;
    std::string path = qv_path_join(etcdir, word);
    // Only a readable file is recorded, so a directory without "includes" or "excludes" leaves the
    // field null instead of naming a file that cannot be opened.
    if (access(path.c_str(), R_OK) == 0) *slot = qv_strdup(path.c_str());
}

// Sets only the fields whose default is not zero, plus the owner, so the block must have been
// zeroed before. It leaves the strings alone, which is why qv_cfg_init can set the pattern files
// first.
void fill_defaults(qv_config* cfg, qv_host_cfg* h) {
    h->pcfg = cfg;
    h->parentlink = nullptr;
    h->signature = QV_SIGNATURE;
    h->port = qv_setting_int("QV_DISTRIBUTION_PORT", "distport", 8888);
    h->compression = 9;
    h->timeout = -1;
    h->workers = 1;
    h->prewait = 1;
    h->postwait = 1;
    h->alwayscopylarge = (int)(uint32_t)((uint64_t)qv_max_copy_size() & 0xFFFFFFFFu);
    h->alwayscopysmall = (int)(uint32_t)((uint64_t)qv_min_copy_size() & 0xFFFFFFFFu);
    h->snapfailures = 1;
    h->snap = 1;
    h->cblocksize = 1024;
    h->rowsize = qv_setting_int("QV_MAX_ROWS", "rowsize", 256);
    // The warning changes nothing: a rowsize outside 0 to 16384 is kept as it was read.
    if (h->rowsize < 0 || h->rowsize > 0x4000) QV_LOG_WARN("Warning: Very large or negative rowsize\n");
    h->maxcpuload = qv_getenv_int("QV_CPU_MAX", 500);
    h->cpuidle = qv_getenv_int("QV_CPU_WAIT", 1);
    // With no setting this is 134217728 bytes; a setting of 0 or below becomes 268435456, so the
    // field always ends up at 1 or more.
    h->maxpayloadbytes = qv_setting_int("QV_MAX_PAYLOAD", "maxpayloadbytes", 0x8000000);
    if (h->maxpayloadbytes < 1) h->maxpayloadbytes = 0x10000000;
    // Queue sizes follow the default single worker; a workers attribute in
    // the file does not change them.
    h->maxqlen = 4 * h->workers;
    h->minqlen = 2 * h->workers;
    // With one worker the sizes derived above are 4 and 2. A capacity setting replaces its own
    // size only when it is positive, so the default of 0 keeps the derived one.
    int v = qv_setting_int("QV_MAX_CAPACITY", "maxcapacity", 0);
    if (v > 0) h->maxqlen = v;
    v = qv_setting_int("QV_MIN_CAPACITY", "mincapacity", 0);
    if (v > 0) h->minqlen = v;
    h->maxfailures = 64;
    h->history = 1;
    h->uid = -1;
    h->gid = -1;
    // Records the size in force at this moment; a later qv_set_max_payload_sz does not reach
    // blocks already filled.
    h->maxpayload = qv_get_max_payload_sz();
}

}  // namespace

// The loading signature is accepted as well, so that qv_cfg_destroy fully frees a record whose
// initialization or reading stopped halfway.
int qv_cfg_signature_ok(uint32_t sig) {
    return sig == QV_SIGNATURE || sig == QV_CFG_LOADING_SIGNATURE || sig == QV_GUI_SIGNATURE ||
           sig == QV_CLI_SIGNATURE || sig == QV_SNDR_SIGNATURE;
}

int qv_set_max_payload_sz(int size) {
    g_max_payload = size > 0 ? size : 0;
    return qv_get_max_payload_sz();
}

int qv_get_max_payload_sz(void) {
    // Read once into a local, so that the value tested is the value returned even if another
    // thread changes the override in between.
    const int v = g_max_payload;
    return v > 0 ? v : qv_settings_get().max_payload;
}

int qv_cfg_init(qv_config* cfg) {
    QV_ASSERT(cfg != nullptr, "pcfg");
    memset(cfg, 0, sizeof *cfg);
    // Set before anything is allocated: if this function returns -1 below, the record still
    // carries a signature that qv_cfg_destroy accepts. The final signature is set only after the
    // defaults are complete.
    cfg->signature = QV_CFG_LOADING_SIGNATURE;
    cfg->controlport = -1;
    cfg->winownership = -1;
    cfg->acls = -1;
    qv_sarray_init(&cfg->myhostnames);
    qv_dirconfig_load(&cfg->dircfg);
    if (!cfg->dircfg.basedir || !cfg->dircfg.etcdir || !cfg->dircfg.bindir) {
        QV_LOG(QV_LOG_ERROR, "Misconfigured Brindlecot distribution directories\n");
        return -1;
    }
    // A copy of its own, because qv_cfg_destroy frees journaldir separately from the directory
    // record.
    if (!cfg->journaldir) cfg->journaldir = dup_or_null(cfg->dircfg.datadir);
    default_pattern_file(&cfg->common.incfile, cfg->dircfg.etcdir, "includes");
    default_pattern_file(&cfg->common.exfile, cfg->dircfg.etcdir, "excludes");
    fill_defaults(cfg, &cfg->common);
    cfg->signature = QV_SIGNATURE;
    return 0;
}

// Frees what dst held first, so dst must be zeroed or hold a valid block, and must not be src,
// whose contents would be lost. The parent link, the lists, pause, logfile, ostype, the compiled
// patterns, the file key and the two role marks are not carried over and stay zero. A new field
// that should be inherited has to be added to one of the tables here.
qv_host_cfg* qv_host_cfg_copy(qv_host_cfg* dst, const qv_host_cfg* src) {
    QV_ASSERT(dst != nullptr && src != nullptr, "h");
    qv_host_cfg_free(dst);
    dst->pcfg = src->pcfg;
    dst->signature = src->signature;
    char* qv_host_cfg::*strings[] = {&qv_host_cfg::hname,     &qv_host_cfg::alias,     &qv_host_cfg::include,
                                     &qv_host_cfg::incfile,   &qv_host_cfg::exclude,   &qv_host_cfg::exfile,
                                     &qv_host_cfg::strip,     &qv_host_cfg::storepath, &qv_host_cfg::prefix,
                                     &qv_host_cfg::loginname, &qv_host_cfg::password,  &qv_host_cfg::pre,
                                     &qv_host_cfg::post,      &qv_host_cfg::iv,        &qv_host_cfg::key,
                                     &qv_host_cfg::fiv,       &qv_host_cfg::fkey};
    // Each string is duplicated, so that source and copy can be freed independently and in either
    // order.
    for (auto field : strings) dst->*field = dup_or_null(src->*field);
    int qv_host_cfg::*ints[] = {&qv_host_cfg::prewait,
                                &qv_host_cfg::postwait,
                                &qv_host_cfg::compression,
                                &qv_host_cfg::filterlinks,
                                &qv_host_cfg::port,
                                &qv_host_cfg::versions,
                                &qv_host_cfg::archive,
                                &qv_host_cfg::maxbw,
                                &qv_host_cfg::workers,
                                &qv_host_cfg::alwayscopylarge,
                                &qv_host_cfg::alwayscopysmall,
                                &qv_host_cfg::maxqlen,
                                &qv_host_cfg::minqlen,
                                &qv_host_cfg::maxfailures,
                                &qv_host_cfg::history,
                                &qv_host_cfg::uid,
                                &qv_host_cfg::gid,
                                &qv_host_cfg::maxpayload,
                                &qv_host_cfg::decrypt,
                                &qv_host_cfg::encrypt,
                                &qv_host_cfg::timeout,
                                &qv_host_cfg::rowsize,
                                &qv_host_cfg::maxcpuload,
                                &qv_host_cfg::maxpayloadbytes,
                                &qv_host_cfg::transport,
                                &qv_host_cfg::cpuidle,
                                &qv_host_cfg::maxsnapage,
                                &qv_host_cfg::forcesnaps,
                                &qv_host_cfg::snapfailures,
                                &qv_host_cfg::snap,
                                &qv_host_cfg::alwayscopy,
                                &qv_host_cfg::cblocksize};
    for (auto field : ints) dst->*field = src->*field;
    // These two are 16-bit fields, so they cannot be listed in the table of int members.
    dst->deletes = src->deletes;
    dst->forcedelete = src->forcedelete;
    return dst;
}

void qv_host_cfg_free(qv_host_cfg* h) {
    if (!h) return;
    // Must name every owned string of the block, including pause and logfile, which the copy
    // leaves out; a string missing here would leak when the block is zeroed below.
    char* qv_host_cfg::*strings[] = {
        &qv_host_cfg::hname,    &qv_host_cfg::include,   &qv_host_cfg::incfile,   &qv_host_cfg::exclude,
        &qv_host_cfg::exfile,   &qv_host_cfg::strip,     &qv_host_cfg::storepath, &qv_host_cfg::prefix,
        &qv_host_cfg::password, &qv_host_cfg::loginname, &qv_host_cfg::pre,       &qv_host_cfg::post,
        &qv_host_cfg::alias,    &qv_host_cfg::pause,     &qv_host_cfg::logfile,   &qv_host_cfg::iv,
        &qv_host_cfg::key,      &qv_host_cfg::fiv,       &qv_host_cfg::fkey};
    for (auto field : strings) free_str(&(h->*field));
    char** qv_host_cfg::*lists[] = {&qv_host_cfg::srcpath,    &qv_host_cfg::syncargs, &qv_host_cfg::replace_path,
                                    &qv_host_cfg::startsched, &qv_host_cfg::endsched, &qv_host_cfg::encryption,
                                    &qv_host_cfg::budy,       &qv_host_cfg::proxy,    &qv_host_cfg::email};
    for (auto field : lists) free_list(&(h->*field));
    qv_crypt_keyiv_free(h->filekey);
    qv_regex_free(&h->incre);
    qv_regex_free(&h->exre);
    // Clears the file key pointer and the numbers too. The block itself is not freed, since it is
    // embedded in a link or configuration or is an element of the receiver array; pcfg and
    // parentlink are only references, and their targets are left alone.
    memset(h, 0, sizeof *h);
}

void qv_link_free(qv_link* lnk) {
    if (!lnk) return;
    free_str(&lnk->name);
    qv_host_cfg_free(&lnk->sender);
    qv_host_cfg_free(&lnk->defaults);
    // The contents of the receivers go before the array that holds them. The link itself is an
    // element of the configuration's array, which qv_cfg_destroy frees after its last link.
    for (int i = 0; i < lnk->nreceivers; ++i) qv_host_cfg_free(&lnk->receiver[i]);
    free(lnk->receiver);
    memset(lnk, 0, sizeof *lnk);
}

// The count comes from the caller and must not exceed the links allocated. Dropped templates are
// left zeroed, so qv_cfg_destroy meets only null pointers when it frees the same blocks again.
void qv_cfg_drop_templates(qv_config* cfg, int nlinks) {
    qv_host_cfg_free(&cfg->common);
    for (int i = 0; i < nlinks; ++i) qv_host_cfg_free(&cfg->link[i].defaults);
}

int qv_cfg_destroy(qv_config* cfg) {
    // A signature of 0 means an empty record, such as qv_global_cfg before its first load. A
    // record in automatic storage must therefore be zeroed before it gets here for the first time.
    if (!cfg || cfg->signature == 0) return 0;
    free_str(&cfg->journaldir);
    qv_dirconfig_free(&cfg->dircfg);
    if (!qv_cfg_signature_ok(cfg->signature)) return 0;
    free_str(&cfg->name);
    free_str(&cfg->cfgpath);
    qv_host_cfg_free(&cfg->common);
    for (int i = 0; i < cfg->numlinks; ++i) qv_link_free(&cfg->link[i]);
    free(cfg->link);
    free_str(&cfg->errtext);
    free_str(&cfg->firsterror);
    free_str(&cfg->ciphername);
    qv_sarray_free(&cfg->myhostnames);
    memset(cfg, 0, sizeof *cfg);
    return 0;
}
