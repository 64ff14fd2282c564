/*
 * Chooses, reads and generates the key/IV pairs for communication. Records of four colon-separated
 * fields (link, sender, receiver, secret) are read from qvkeys in the etc directory into one list
 * for the process, and the first record that fits a connection supplies its pair. That pair is
 * either installed as the process's own or returned to the caller as a new one. The list is read
 * at the first use of each of these two ways and again when a reload finds another modification
 * time. Separate from the list are a reader for one-line "key:iv" files and a generator that
 * writes a record for each link and receiver of a configuration.
 */
#include "transport/qv_keyfile.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/qv_digest.h"
#include "core/qv_dirconfig.h"
#include "core/qv_durable.h"
#include "core/qv_fhandle.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_owned.h"
#include "core/qv_regex.h"
#include "core/qv_strings.h"
#include "core/qv_testctl.h"
#include "core/qv_util.h"
#include "transport/qvxcfg.h"

namespace {

// The key file as this process knows it (see the header).
struct KeyFile {
    // Guards the fields below. keylist and reread_list take no lock and rely on their caller
    // holding it; the mutex is not recursive, so the functions that lock it must not call each
    // other.
    std::mutex lock;
    qv_list list;  // the records, each an array of four strings
    bool list_ready = false;
    // Kept apart from `mtime` because 0 is a possible file time.
    bool have_mtime = false;
    time_t mtime = 0;               // of the file when it was last read
    qv_key_iv* com_pair = nullptr;  // the process communication pair
    // Two marks, so each way reads the file at its own first use, even if the other has already
    // read it.
    bool set_used = false;          // first-use marks: installing and returning a pair
    bool find_used = false;
};
KeyFile g;

void forget_keys();
[[maybe_unused]] const bool kForget = qv_test_on_restart(forget_keys);

void free_record(void* record) { qv_strv_free(static_cast<char**>(record)); }

qv_list* keylist() {
    if (!g.list_ready) {
        qv_list_init(&g.list);
        g.list_ready = true;
    }
    return &g.list;
}

std::string keys_path() { return qv_path_join(qv_dirconfig_etc_dir(), "qvkeys"); }

// A missing or wildcard name fits any record, even one without a pattern: "*" fits a record for
// "hostA". Otherwise the record's field is the regular expression, and any result but 1, an error
// included, is no match.
bool name_matches(const char* name, const char* pattern) {
    if (!name || strcmp(name, "*") == 0 || strcmp(name, ".*") == 0) return true;
    return pattern && qv_regex_match_text(name, pattern) == 1;
}

// Reads the key file into a fresh list.
int reread_list() {
    // Emptied first, since reading adds to the list; if the file cannot be read, the old records
    // are gone too.
    qv_list_clear(keylist(), free_record);
    return qv_read_comkeylist(keylist());
}

std::string setting_text(const char* env_name, const char* reg_name) {
    unsigned char buf[256] = {0};
    // One less than the buffer, which leaves a zero byte at its end.
    int count = sizeof buf - 1;
    CharPtr env(qv_setting_str(env_name, reg_name, buf, &count));
    // A returned string wins; otherwise the value is what was put into `buf`, up to its first zero
    // byte.
    if (env) return env.get();
    if (count <= 0) return std::string();
    return std::string(reinterpret_cast<char*>(buf), strnlen(reinterpret_cast<char*>(buf), (size_t)count));
}

}  // namespace

int qv_read_comkeylist(qv_list* list) {
    std::string path = keys_path();
    // Returns before the list is touched, so clearing it is up to the caller.
    if (access(path.c_str(), R_OK) != 0) return -1;
    return qv_read_colon_file(path.c_str(), list, 4);
}

qv_key_iv* qv_comkeylist_select(const char* link, const char* sender, const char* receiver, qv_list* list) {
    if (!list) return nullptr;
    // The order in the file decides: with ".*:.*:.*:k1" ahead of "L1:.*:.*:k2", link L1 gets the
    // pair made from k1. Narrow records therefore belong before general ones.
    for (qv_list_node* n = list->head; n; n = n->next) {
        char** rec = static_cast<char**>(n->data);
        // A record lacking one of its four fields is passed over, not treated as a wildcard.
        if (!rec || !rec[0] || !rec[1] || !rec[2] || !rec[3]) continue;
        if (name_matches(link, rec[0]) && name_matches(sender, rec[1]) && name_matches(receiver, rec[2])) {
            QV_LOG(QV_LOG_CRYPT, "Chose a communication key for link %s sender %s receiver %s\n", link ? link : "*",
                   sender ? sender : "*", receiver ? receiver : "*");
            // A new pair that the caller owns, so it outlives a later clearing of the list.
            return qv_crypt_keyiv_from_secret(rec[3], nullptr);
        }
    }
    return nullptr;
}

void qv_crypt_reload_keys(void) {
    std::lock_guard<std::mutex> lock(g.lock);
    std::string path = keys_path();
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
        // A missing file is normal and not logged. The records read earlier stay in use.
        if (errno != ENOENT) QV_LOG_ERRNO(path.c_str());
        return;
    }
    // Any difference counts, so a file put back with an older time is reread as well.
    if (g.have_mtime && sb.st_mtime == g.mtime) return;
    g.have_mtime = true;
    // Noted before reading, so a file that cannot be read is reported once per change and not at
    // every call. The installed process pair is not touched by a reload.
    g.mtime = sb.st_mtime;
    if (reread_list() < 0)
        QV_LOG(QV_LOG_ERROR, "Error reading %s\n", path.c_str());
    else
        QV_LOG(QV_LOG_INFO, "File %s, changed and reread.\n", path.c_str());
}

void qv_crypt_set_com_key(const char* link, const char* sender, const char* receiver) {
    std::lock_guard<std::mutex> lock(g.lock);
    if (!g.set_used) {
        // Set before the read, so a failed first read is not repeated here; later calls use the
        // list as it stands, which a reload may have filled.
        g.set_used = true;
        if (reread_list() < 0) {
            qv_list_clear(keylist(), free_record);
            return;
        }
    }
    qv_key_iv* pair = qv_comkeylist_select(link, sender, receiver, keylist());
    // Without a match the pair installed before stays.
    if (!pair) return;
    qv_crypt_keyiv_free(g.com_pair);
    g.com_pair = pair;
}

qv_key_iv* qv_crypt_find_com_key(const char* link, const char* sender, const char* receiver) {
    std::lock_guard<std::mutex> lock(g.lock);
    if (!g.find_used) {
        g.find_used = true;
        // Only this first call reports the failed read as no pair; later ones search the list in
        // memory.
        if (reread_list() < 0) return nullptr;
    }
    return qv_comkeylist_select(link, sender, receiver, keylist());
}

qv_key_iv* qv_crypt_get_com_key(void) {
    std::lock_guard<std::mutex> lock(g.lock);
    // Still owned here and valid only until it is replaced or cleared. Callers must not free it,
    // and one that keeps it needs a copy, as qv_sync_init_com_key makes.
    return g.com_pair;
}

void qv_crypt_clear_com_key(void) {
    std::lock_guard<std::mutex> lock(g.lock);
    qv_crypt_keyiv_free(g.com_pair);
    g.com_pair = nullptr;
}

qv_key_iv* qv_crypt_read_keyfile(const char* path, const char* name) {
    std::string file;
    if (path)
        file = path;
    else if (qv_get_base_dir())
        file = qv_path_join(qv_dirconfig_etc_dir(), name ? name : "qvkeys");
    else
        return nullptr;
    if (access(file.c_str(), F_OK) != 0) return nullptr;
    QV_LOG(QV_LOG_CRYPT, "Reading encryption file: %s\n", file.c_str());
    unsigned char* data = nullptr;
    int64_t n = qv_read_file(file.c_str(), &data, -1, 0);
    std::string line = n > 0 ? std::string(reinterpret_cast<char*>(data), (size_t)n) : std::string();
    if (data) {
        OPENSSL_cleanse(data, (size_t)(n > 0 ? n : 0));
        free(data);
    }
    // Only the first line counts; without a newline it is the whole text.
    line = line.substr(0, line.find('\n'));
    int count = 0;
    std::unique_ptr<char*, decltype(&qv_strv_free)> fields(qv_split(line.c_str(), ":", &count), &qv_strv_free);
    // The fields are copies of their own, so the line can be wiped before they are used.
    OPENSSL_cleanse(&line[0], line.size());
    CharPtr key, iv;
    // Exactly two non-empty fields are accepted: "abc:def" gives the MD5 hex of "abc" as key and
    // of "def" as iv, while "abc:" and "a:b:c" are refused.
    if (fields && count == 2 && *fields.get()[0] && *fields.get()[1]) {
        key.reset(qv_md5_hex(fields.get()[0]));
        iv.reset(qv_md5_hex(fields.get()[1]));
    } else {
        QV_LOG(QV_LOG_ERROR, "Invalid format in %s. Valid format is like: 'key:iv'\n", file.c_str());
    }
    // Runs for a refused line too, whatever number of fields it had.
    for (int i = 0; fields && i < count; ++i) OPENSSL_cleanse(fields.get()[i], strlen(fields.get()[i]));
    if (!key || !iv) {
        QV_LOG(QV_LOG_ERROR, "Encryption file: %s has no keys\n", file.c_str());
        return nullptr;
    }
    qv_key_iv* pair = qv_crypt_keyiv_new(key.get(), iv.get());
    if (pair)
        QV_LOG(QV_LOG_CRYPT, "Build communication encryption Key and IV from file: %s\n", file.c_str());
    else
        QV_LOG(QV_LOG_ERROR, "could not generate keys from encryption file: %s. Check your file format key:iv",
               file.c_str());
    return pair;
}

int qv_generate_keyfile(const qv_config* cfg, const char* path) {
    QV_ASSERT(cfg != nullptr, "pcfg");
    QV_ASSERT(path != nullptr, "path");
    if (access(path, R_OK) == 0) {
        QV_LOG(QV_LOG_INFO, "Found a file with encryption keys, will skip auto generation.\n");
        return 0;
    }
    struct stat sb;
    // lstat also sees a symbolic link whose target is missing, which access reports as absent.
    // Only a name that does not exist at all goes on to generation.
    if (lstat(path, &sb) == 0 || errno != ENOENT) {
        QV_LOG(QV_LOG_ERROR, "File %s not accessible\n", path);
        return -1;
    }
    // Keys made from names alone could be computed by anyone who knows the
    // configuration: without the installation's secret, none are made.
    std::string secret = setting_text("QV_KEYGEN_SECRET", "keygensecret");
    if (secret.empty()) {
        QV_LOG(QV_LOG_INFO,
               "No key generation secret is set (QV_KEYGEN_SECRET, registry value keygensecret): no key file "
               "generated\n");
        return 0;
    }
    // The pieces cut below span exactly 16 characters, and substr throws when its start lies
    // beyond the end.
    if (secret.size() < 16) {
        QV_LOG(QV_LOG_ERROR, "The key generation secret must have at least 16 characters: no key file generated\n");
        OPENSSL_cleanse(&secret[0], secret.size());
        return -1;
    }
    // The keys are written to a temporary file and published under the
    // final name only once complete: a receiver child reading the key file
    // meanwhile sees no file or a whole one, never half of it.
    qv_durable staged;
    if (qv_durable_open(&staged, path, nullptr) != 0) {
        QV_LOG(QV_LOG_ERROR, "Unable to open %s\n", path);
        OPENSSL_cleanse(&secret[0], secret.size());
        return -1;
    }
    QV_LOG(QV_LOG_INFO, "Generating encryption keys since none were set\n");
    // "abcdefghijklmnop" becomes "abc", "defgh", "i" and "jklmnop". For link L, sender S, receiver
    // R and configuration C the hashed text is then "abcLdefghSiRjklmnopC". The same secret and
    // names always give the same key, so changing the cuts or their order changes every generated
    // key.
    const std::string pieces[4] = {secret.substr(0, 3), secret.substr(3, 5), secret.substr(8, 1), secret.substr(9, 7)};
    OPENSSL_cleanse(&secret[0], secret.size());
    std::string out;
    bool ok = true;
    for (int i = 0; ok && i < cfg->numlinks; ++i) {
        const qv_link* lnk = &cfg->link[i];
        const char* sname = lnk->sender.hname ? lnk->sender.hname : "";
        for (int j = 0; ok && j < lnk->nreceivers; ++j) {
            const char* rname = lnk->receiver[j].hname ? lnk->receiver[j].hname : "";
            std::string text = pieces[0] + (lnk->name ? lnk->name : "") + pieces[1] + sname + pieces[2] + rname +
                               pieces[3] + (cfg->name ? cfg->name : "");
            CharPtr key(qv_md5_hex(text.c_str()));
            OPENSSL_cleanse(&text[0], text.size());
            if (!key) {
                ok = false;
                break;
            }
            // The form qv_read_comkeylist reads back: the names land in the fields used as
            // patterns, the hash in the one the pair is made from.
            out += std::string(lnk->name ? lnk->name : "") + ":" + sname + ":" + rname + ":" + key.get() + "\n";
        }
    }
    ok = ok && qv_durable_write(&staged, out.data(), out.size()) == 0;
    OPENSSL_cleanse(&out[0], out.size());
    if (!ok || qv_durable_seal(&staged, -1) != 0) {
        QV_LOG_ERRNO(path);
        return -1;
    }
    // Installed only where no file is: a key file someone else made
    // meanwhile is never replaced.
    int rc = qv_durable_install_new(&staged, path);
    // 1 means that a file appeared under the name in the meantime; that one is kept, and the call
    // succeeds as if it had been found at the start.
    if (rc == 1) {
        QV_LOG(QV_LOG_INFO, "Found a file with encryption keys, will skip auto generation.\n");
        return 0;
    }
    return rc;
}

namespace {

void forget_keys() {
    std::lock_guard<std::mutex> lock(g.lock);
    // Together with the marks reset below, this makes the next use of either way read the file
    // again.
    qv_list_clear(keylist(), free_record);
    g.have_mtime = false;
    g.mtime = 0;
    qv_crypt_keyiv_free(g.com_pair);
    g.com_pair = nullptr;
    g.set_used = false;
    g.find_used = false;
}

}  // namespace
