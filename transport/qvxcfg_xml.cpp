// The XML reader of qvdist.cfg: element and attribute tables, the rules of
// each attribute, inheritance from config to link to sender and receivers,
// and the per-link work done when a link element ends (checks, roles,
// filters, file keys, dropping links that do not concern this host).
#include <expat.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/qv_digest.h"
#include "core/qv_log.h"
#include "core/qv_owned.h"
#include "core/qv_regex.h"
#include "core/qvnet.h"
#include "transport/qvxcfg.h"

namespace {

// One keyword and the code it stands for. Several keywords may share a code, which is how synonyms
// such as "rcv" and "dest" work.
struct NameCode {
    const char* name;
    int code;
};

// The codes are the case labels of qv_cfg_xml_start, and qv_cfg_xml_end compares with 1 to
// recognise the end of a link, so a code changed here must change there too.
const NameCode kElements[] = {
    {"config", 0},   {"set", 1}, {"link", 1}, {"tx", 2},          {"xmtr", 2}, {"sender", 2}, {"source", 2},
    {"receiver", 3}, {"rcv", 3}, {"rcvr", 3}, {"destination", 3}, {"dest", 3}, {"common", 4}, {"global", 4},
};

// The values rise by one from A_NAME, so a code inserted in the middle shifts all that follow. The
// assertion below then stops the build until its number is brought up to date.
enum {
    A_NAME = 100,
    A_HNAME,
    A_ALIAS,
    A_INCLUDE,
    A_INCFILE,
    A_EXCLUDE,
    A_EXFILE,
    A_PORT,
    A_CONTROLPORT,
    A_TIMEOUT,
    A_VERSIONS,
    A_ARCHIVE,
    A_STRIP,
    A_STOREPATH,
    A_PREFIX,
    A_LOGIN,
    A_PASSWORD,
    A_SRCPATH,
    A_REPLACEPATH,
    A_STARTSCHED,
    A_ENDSCHED,
    A_PRE,
    A_POST,
    A_PREWAIT,
    A_POSTWAIT,
    A_COMPRESSION,
    A_FILTERLINKS,
    A_EMAIL,
    A_WORKERS,
    A_MAXBW,
    A_LOGFILE,
    A_JOURNALDIR,
    A_TMPDIR,
    A_DELETE,
    A_FORCEDELETE,
    A_MAXQLEN,
    A_MINQLEN,
    A_MAXFAILURES,
    A_HISTORY,
    A_UID,
    A_GID,
    A_MAXPAYLOAD,
    A_ALWAYSCOPY,
    A_ALWAYSCOPYLARGE,
    A_ALWAYSCOPYSMALL,
    A_FORCESNAPS,
    A_SNAPFAILURES,
    A_SNAP,
    A_MAXSNAPAGE,
    A_KEY,
    A_IV,
    A_FKEY,
    A_FIV,
    A_DECRYPT,
    A_ENCRYPT,
    A_CIPHER,
    A_CBLOCKSIZE,
    A_ROWSIZE,
    A_MAXCPULOAD,
    A_CPUIDLE,
    A_MAXPAYLOADBYTES,
    A_WINOWNERSHIP,
    A_ACLS,
    A_TRANSPORT
};
static_assert(A_TRANSPORT == 163, "attribute codes run from 100 to 163");

// Searched from the top without regard to case. A new attribute needs a code above, at least one
// keyword here and a case in qv_host_cfg_set; without the case it is recognised and still refused.
const NameCode kAttributes[] = {
    {"name", A_NAME},
    {"hostname", A_HNAME},
    {"hname", A_HNAME},
    {"alias", A_ALIAS},
    {"include", A_INCLUDE},
    {"includes", A_INCLUDE},
    {"inc", A_INCLUDE},
    {"incfile", A_INCFILE},
    {"includefile", A_INCFILE},
    {"incf", A_INCFILE},
    {"exclude", A_EXCLUDE},
    {"excludes", A_EXCLUDE},
    {"ex", A_EXCLUDE},
    {"exc", A_EXCLUDE},
    {"exfile", A_EXFILE},
    {"excludefile", A_EXFILE},
    {"exf", A_EXFILE},
    {"port", A_PORT},
    {"controlport", A_CONTROLPORT},
    {"timeout", A_TIMEOUT},
    {"versions", A_VERSIONS},
    {"version", A_VERSIONS},
    {"archive", A_ARCHIVE},
    {"strip", A_STRIP},
    {"storepath", A_STOREPATH},
    {"storagepath", A_STOREPATH},
    {"store", A_STOREPATH},
    {"destdir", A_STOREPATH},
    {"prefix", A_PREFIX},
    {"login", A_LOGIN},
    {"loginname", A_LOGIN},
    {"username", A_LOGIN},
    {"user", A_LOGIN},
    {"userid", A_LOGIN},
    {"password", A_PASSWORD},
    {"passwd", A_PASSWORD},
    {"srcpath", A_SRCPATH},
    {"sendpath", A_SRCPATH},
    {"replacepath", A_REPLACEPATH},
    {"replace_path", A_REPLACEPATH},
    {"startsched", A_STARTSCHED},
    {"endsched", A_ENDSCHED},
    {"pre", A_PRE},
    {"post", A_POST},
    {"prewait", A_PREWAIT},
    {"postwait", A_POSTWAIT},
    {"compression", A_COMPRESSION},
    {"filterlinks", A_FILTERLINKS},
    {"email", A_EMAIL},
    {"streams", A_WORKERS},
    {"numstreams", A_WORKERS},
    {"nw", A_WORKERS},
    {"nworkers", A_WORKERS},
    {"workers", A_WORKERS},
    {"numworkers", A_WORKERS},
    {"numthreads", A_WORKERS},
    {"threads", A_WORKERS},
    {"nt", A_WORKERS},
    {"bw", A_MAXBW},
    {"bwlimit", A_MAXBW},
    {"maxbw", A_MAXBW},
    {"logfile", A_LOGFILE},
    {"journaldir", A_JOURNALDIR},
    {"tmpdir", A_TMPDIR},
    {"delete", A_DELETE},
    {"deletes", A_DELETE},
    {"forcedelete", A_FORCEDELETE},
    {"maxqlen", A_MAXQLEN},
    {"minqlen", A_MINQLEN},
    {"maxfailures", A_MAXFAILURES},
    {"maxfailure", A_MAXFAILURES},
    {"maxtries", A_MAXFAILURES},
    {"maxretries", A_MAXFAILURES},
    {"retrylimit", A_MAXFAILURES},
    {"history", A_HISTORY},
    {"uid", A_UID},
    {"gid", A_GID},
    {"maxpayload", A_MAXPAYLOAD},
    {"payloadsize", A_MAXPAYLOAD},
    {"alwayscopy", A_ALWAYSCOPY},
    {"alwayscopylarge", A_ALWAYSCOPYLARGE},
    {"alwayscopysmall", A_ALWAYSCOPYSMALL},
    {"forcesnaps", A_FORCESNAPS},
    {"snapfailures", A_SNAPFAILURES},
    {"snap", A_SNAP},
    {"maxsnapage", A_MAXSNAPAGE},
    {"key", A_KEY},
    {"iv", A_IV},
    {"fkey", A_FKEY},
    {"fiv", A_FIV},
    {"decrypt", A_DECRYPT},
    {"encrypt", A_ENCRYPT},
    {"cipher", A_CIPHER},
    {"cblocksize", A_CBLOCKSIZE},
    {"rowsize", A_ROWSIZE},
    {"maxcpuload", A_MAXCPULOAD},
    {"cpuidle", A_CPUIDLE},
    {"maxpayloadbytes", A_MAXPAYLOADBYTES},
    {"winownership", A_WINOWNERSHIP},
    {"acls", A_ACLS},
    {"transport", A_TRANSPORT},
};
static_assert(sizeof kAttributes / sizeof kAttributes[0] == 101, "101 attribute keywords");

// What the reading of one file keeps besides the record: the parser (for
// line numbers in error lines), and the link names so far and the receiver
// names of the current link, so that duplicates are found in one look-up
// each, whatever the number of links.
void count_error(qv_config* cfg, const char* text);

// Lives on the stack of qv_cfg_read_xml for the length of one reading and is reached by the
// handlers through t_read. The counts matter as well as the names: they tell a first repeat from
// later ones, so that a duplicate is logged once.
struct ReadState {
    XML_Parser parser = nullptr;
    std::unordered_map<std::string, int> links;      // lower-case name: links kept
    std::unordered_map<std::string, int> receivers;  // lower-case host name: blocks
};
// Null outside a reading. The element functions can also be called directly, so each use tests it
// first; without it there are no line numbers and duplicates are not noticed. Being per thread, it
// lets two threads read different files at once.
thread_local ReadState* t_read = nullptr;

unsigned long current_line() { return t_read ? (unsigned long)XML_GetCurrentLineNumber(t_read->parser) : 0; }

std::string lower(const char* s) {
    std::string out = s;
    // The cast is needed because tolower is undefined for negative values, which a plain char
    // above 127 may have.
    for (char& c : out) c = (char)tolower((unsigned char)c);
    return out;
}

// Room for element n of an array that grows by doubling: it holds at least
// the power of two at or above n elements, so growing it costs linear time
// over a whole file.
template <class T>
T* grow_for(T* array, int n) {
    // Growth is due only when n is 0 or a power of two. Room is made for 1, 2, 4 and 8 elements at
    // n = 0, 1, 2 and 4; at n = 3 the array for 4 still has space and is returned as it is.
    if (n > 0 && (n & (n - 1)) != 0) return array;
    // On failure realloc leaves the old array alone, so callers must test the result before
    // storing it over their pointer. The new elements are not initialised.
    return static_cast<T*>(realloc(array, sizeof(T) * (n == 0 ? 1 : 2 * (size_t)n)));
}

// Refuses an element whose attributes are larger than any real setting.
bool attributes_fit(qv_config* cfg, const char* element, const char** attrs) {
    // Expat passes names and values in turn, ended by a null, so i + 1 is always the value of
    // attribute i. The total covers names and values of the whole element.
    size_t total = 0;
    for (int i = 0; attrs[i]; i += 2) {
        size_t value = strlen(attrs[i + 1]);
        total += strlen(attrs[i]) + value;
        if (value > QV_CFG_MAX_VALUE || total > QV_CFG_MAX_ELEMENT) {
            QV_LOG(QV_LOG_ERROR, "Attribute %.64s of element %s is too long (at most %d bytes, %d in all)\n", attrs[i],
                   element, QV_CFG_MAX_VALUE, QV_CFG_MAX_ELEMENT);
            count_error(cfg, "fatal error in xml: attribute too long");
            // XML_FALSE makes the stop final: XML_Parse returns an error with the code
            // XML_ERROR_ABORTED, which qv_cfg_read_xml takes as already reported.
            if (t_read) XML_StopParser(t_read->parser, XML_FALSE);
            return false;
        }
    }
    return true;
}

int lookup(const NameCode* table, size_t n, const char* name) {
    for (size_t i = 0; i < n; ++i)
        if (strcasecmp(table[i].name, name) == 0) return table[i].code;
    return -1;
}

// A new attribute that holds a password or key must be added here, or shown_value will print its
// value in error lines and in firsterror.
bool is_secret(int code) {
    return code == A_PASSWORD || code == A_KEY || code == A_IV || code == A_FKEY || code == A_FIV;
}

// What an error line may show of an attribute's value: nothing of a secret,
// nor of an unknown attribute, which may be a misspelt secret.
const char* shown_value(const char* name, const char* value) {
    // The quiet look-up is used because the logging one would print the whole attribute table
    // again for an unknown name.
    int code = qv_cfg_attribute_code_quiet(name);
    return code < 0 || is_secret(code) ? "" : value;
}

// Leading decimal digits with an optional sign; the low 32 bits of the
// 64-bit value.
int32_t parse_num(const char* v) {
    errno = 0;
    // Text without leading digits gives 0, and anything after the digits is ignored, so "30s" is
    // 30. Values beyond 32 bits wrap: 4294967297 is 2^32 + 1 and gives 1, and 4294967295 gives -1.
    long long n = strtoll(v, nullptr, 10);
    return (int32_t)(uint32_t)(uint64_t)n;
}

// The old string is freed before the new one is copied, so value must not point into the slot
// itself.
void set_string(char** slot, const char* value) {
    free(*slot);
    *slot = qv_strdup(value);
}

// Replaces the whole list rather than adding to it: "a;b" over an inherited list leaves just the
// two new entries. The new list is built first, so an empty or unsplittable value returns -1 and
// the old list stays.
int set_list(char*** slot, const char* value) {
    if (!*value) return -1;
    int n = 0;
    char** v = qv_split(value, ";", &n);
    if (!v || n == 0) {
        qv_strv_free(v);
        return -1;
    }
    qv_strv_free(*slot);
    *slot = v;
    return 0;
}

// Stores the MD5 of the value as hex text, not the value itself. Any check on the length of what
// the user wrote must therefore use the original string, as the callers do.
int set_key_hash(char** slot, const char* value) {
    char* hex = qv_md5_hex(value);
    if (!hex) return -1;
    free(*slot);
    *slot = hex;
    return 0;
}

// The first character decides, so "yes" and "10" both give 1 and "no" gives 0. Anything else is
// read as a number: "2" gives 2, and a word such as "true" has no digits and gives 0.
int parse_flag(const char* v) {
    switch (v[0]) {
        case 'y':
        case 'Y':
        case '1':
            return 1;
        case 'n':
        case 'N':
        case '0':
            return 0;
        default:
            return parse_num(v);
    }
}

// The two ends of the 32-bit range are not accepted as thresholds: 2147483647 is logged and stored
// as -1. That is a warning only, and since the result is always 0 the element does not fail.
int copy_threshold(int* slot, const char* value, const char* name) {
    int32_t n = parse_num(value);
    if ((uint32_t)n == 0x7FFFFFFFu || (uint32_t)n == 0x80000000u) {
        QV_LOG_WARN("Invalid value for %s: %s\n", name, value);
        n = -1;
    }
    *slot = n;
    return 0;
}

// Keeps the first error of the file as one line, with the line being read.
void note_first(qv_config* cfg, const std::string& what) {
    // Later errors are often consequences of the first, so the first text stays. Callers can
    // therefore note a specific cause and leave a general one to an outer function, which then has
    // no effect.
    if (cfg->firsterror) return;
    unsigned long line = current_line();
    std::string text = line ? "line " + std::to_string(line) + ": " + what : what;
    cfg->firsterror = qv_strdup(text.c_str());
}

// Unlike firsterror, errtext is overwritten by each new text. A null text only raises the count
// and leaves the earlier text in place.
void count_error(qv_config* cfg, const char* text) {
    cfg->nerrors++;
    if (text) {
        free(cfg->errtext);
        cfg->errtext = qv_strdup(text);
    }
}

}  // namespace

// Counts one error and offers its text as the first error of the file. Text beyond 1023 bytes is
// cut off; errtext is not touched.
void qv_cfg_error(qv_config* cfg, const char* fmt, ...) {
    cfg->nerrors++;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    note_first(cfg, text);
}

namespace {

// Applies attributes in document order up to the first that fails. `name`
// goes to *name_slot (config and link elements), with the link name rules
// when `link_rules` is set; host elements have no name attribute.
int apply_attributes(qv_config* cfg, qv_host_cfg* h, const char* element, const char** attrs, bool set_errtext,
                     char** name_slot, bool link_rules) {
    for (int i = 0; attrs[i]; i += 2) {
        const char* name = attrs[i];
        const char* value = attrs[i + 1];
        int rc = 0;
        // Host elements pass no name_slot, so a name attribute on them goes to qv_host_cfg_set,
        // which has no case for it and refuses it.
        if (name_slot && qv_cfg_attribute_code_quiet(name) == A_NAME) {
            // The name is stored before it is checked, so that later messages about the link can
            // show it even when the check fails. A link called "7days" is refused for its first
            // character; other names go on to qv_cfg_name_ok.
            set_string(name_slot, value);
            if (link_rules && !isalpha((unsigned char)value[0])) {
                QV_LOG(QV_LOG_ERROR, "All link names must start with alphabetic characters: %s\n", value);
                rc = -1;
            } else if (link_rules) {
                rc = qv_cfg_name_ok(value);
            }
        } else {
            rc = qv_host_cfg_set(h, name, value);
        }
        if (rc != 0) {
            QV_LOG(QV_LOG_ERROR, "Unsupported parameter (%s) for element %s ( see %s = '%s'\n)", name, element, name,
                   shown_value(name, value));
            // An unknown keyword and a bad value need different texts. Only the second shows the
            // value, and shown_value leaves that empty for secrets.
            if (qv_cfg_attribute_code_quiet(name) < 0)
                note_first(cfg, std::string("unknown attribute ") + name + " in <" + element + ">");
            else
                note_first(cfg, std::string("bad value of ") + name + "='" + shown_value(name, value) + "' in <" +
                                    element + ">");
            // The error is counted here, once, so callers that get -1 from this function must not
            // count it again. Attributes after the failing one are not applied.
            count_error(cfg, set_errtext ? "fatal error in xml: unsupported token" : nullptr);
            return -1;
        }
    }
    return 0;
}

// Senders, receivers and the end of a link all work on the last link of the array. The pointer is
// good only until the array grows or that link is dropped.
qv_link* latest_link(qv_config* cfg) { return cfg->numlinks > 0 ? &cfg->link[cfg->numlinks - 1] : nullptr; }

// A sender or receiver came before any link. count_error must run first, because the log line
// prints the errtext it sets.
int no_link_yet(qv_config* cfg) {
    count_error(cfg, "No valid links in configuration");
    QV_LOG(QV_LOG_ERROR, "%s\n", cfg->errtext);
    return -1;
}

// Counts the error itself, so the role functions may ignore the result: a bad pattern lets the
// checks go on, and the final count fails the reading.
int compile_filter(qv_config* cfg, const char* expr, const char* file, regex_t** holder) {
    if (qv_regex_compile_incex(expr, file, holder) != 0) {
        cfg->nerrors++;
        return -1;
    }
    return 0;
}

// Builds the key from the hashed fkey and fiv, freeing an earlier one, so it may be called again
// for the same block.
void make_file_key(qv_host_cfg* h) {
    qv_crypt_keyiv_free(h->filekey);
    h->filekey = qv_crypt_keyiv_new(h->fkey, h->fiv);
}

// Marks the sender block when its host name is one of this machine's. The link's issender is a
// count, which qv_cfg_xml_end tests for zero when it decides whether to drop the link. Filters are
// compiled for a local sender only.
void sender_role(qv_config* cfg, qv_link* lnk) {
    qv_host_cfg* s = &lnk->sender;
    s->issender = 0;
    if (!s->hname || !qv_cfg_is_local_name(cfg, s->hname)) return;
    lnk->issender++;
    s->issender = 2;
    if (!s->incre) {
        // With neither pattern nor file the filter is ".*", which matches every name. If a file is
        // given, no default is put in.
        if (!s->include && !s->incfile) s->include = qv_strdup(".*");
        compile_filter(cfg, s->include, s->incfile, &s->incre);
    }
    if (!s->exre) compile_filter(cfg, s->exclude, s->exfile, &s->exre);
}

// Does for receivers what sender_role does for the sender, but a link may have several blocks that
// name this host, and each is marked and checked. Blocks for other hosts are skipped, so mistakes
// in their key settings are not reported on this machine.
void receiver_roles(qv_config* cfg, qv_link* lnk) {
    const qv_host_cfg* s = &lnk->sender;
    for (int i = 0; i < lnk->nreceivers; ++i) {
        qv_host_cfg* r = &lnk->receiver[i];
        r->isreceiver = 0;
        if (!r->hname || !qv_cfg_is_local_name(cfg, r->hname)) continue;
        lnk->isreceiver++;
        r->isreceiver = 2;
        // Any filter already held is freed and compiled again from the strings of this block, so
        // the block ends with a filter of its own settings.
        qv_regex_free(&r->incre);
        if (!r->include && !r->incfile) r->include = qv_strdup(".*");
        compile_filter(cfg, r->include, r->incfile, &r->incre);
        qv_regex_free(&r->exre);
        if (s->fkey && !r->fkey) r->fkey = qv_strdup(s->fkey);
        if (r->fkey) make_file_key(r);
        if (r->decrypt && !r->fkey) {
            QV_LOG(QV_LOG_ERROR,
                   "Error: You indicated that you wanted to decrypt received files but no key or iv is given\n");
            cfg->nerrors++;
        }
        compile_filter(cfg, r->exclude, r->exfile, &r->exre);
        if (r->fkey)
            QV_LOG(QV_LOG_CRYPT, "link %s receiver %s encrypt=%d decrypt=%d\n", lnk->name, r->hname, r->encrypt,
                   r->decrypt);
        if (r->key)
            QV_LOG(QV_LOG_CRYPT, "link %s receiver %s has a communication encryption key\n", lnk->name, r->hname);
        if ((r->encrypt || r->decrypt) && !r->fkey) {
            QV_LOG(QV_LOG_ERROR,
                   "Configuration error: Receiver must specify fkey and fiv when using encrypt or decrypt key "
                   "words\n");
            cfg->nerrors++;
        }
        // Files are encrypted by the sender, so the setting is an error here instead of being
        // quietly ignored. The mirror case, decrypt on a sender, is in sender_file_key.
        if (r->encrypt) {
            QV_LOG(QV_LOG_ERROR, "Configuration error: encrypt on the receiver side has no effect\n");
            QV_LOG(QV_LOG_ERROR, "Data is encrypted on the sender side only\n");
            cfg->nerrors++;
        }
    }
}

// Unlike the two role functions this does not ask whether the sender is this host: the key is
// built and the decrypt setting checked for each link that gets here.
void sender_file_key(qv_config* cfg, qv_link* lnk) {
    qv_host_cfg* s = &lnk->sender;
    if (s->fkey) {
        make_file_key(s);
        QV_LOG(QV_LOG_CRYPT, "Link %s sender %s encrypt=%d decrypt=%d\n", lnk->name, s->hname ? s->hname : "",
               s->encrypt, s->decrypt);
        if (s->encrypt)
            QV_LOG(QV_LOG_CRYPT, "Files of link %s will be encrypted before they are sent\n", lnk->name);
        else
            QV_LOG(QV_LOG_CRYPT,
                   "Files of link %s will not be encrypted although fkey is set: set encrypt to 1 for that\n",
                   lnk->name);
    }
    if (s->decrypt) {
        QV_LOG(QV_LOG_ERROR, "Configuration error: decrypt on the sender side has no effect\n");
        QV_LOG(QV_LOG_ERROR, "Data is decrypted on the receiver side only\n");
        cfg->nerrors++;
    }
}

// Receiver blocks point back at their link; the link array moves as it
// grows, so the pointers are set again once it stands.
void fix_parent_links(qv_config* cfg) {
    for (int i = 0; i < cfg->numlinks; ++i)
        for (int j = 0; j < cfg->link[i].nreceivers; ++j) cfg->link[i].receiver[j].parentlink = &cfg->link[i];
}

// Gathers the names by which qv_cfg_is_local_name can recognise this host, so it must run before
// the first link ends. extra may be null and is otherwise ended by a null entry.
void collect_host_names(qv_config* cfg, const char* const* extra) {
    for (const char* name : {"localhost", "127.0.0.1"}) qvnet_host_names(name, &cfg->myhostnames);
    for (int i = 0; extra && extra[i]; ++i) {
        qvnet_host_names(extra[i], &cfg->myhostnames);
        // The name is added as written too, besides what the look-up finds, so that a
        // configuration using exactly this spelling has it in the list.
        qv_sarray_add_unique(&cfg->myhostnames, extra[i]);
    }
}

// Lets unique_ptr free the parser on each return path of qv_cfg_read_xml.
struct ParserCloser {
    void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

}  // namespace

// Gives -1 for a null or unknown name and logs nothing, for callers that only want to test a name.
int qv_cfg_attribute_code_quiet(const char* name) {
    return name ? lookup(kAttributes, sizeof kAttributes / sizeof kAttributes[0], name) : -1;
}

// For an unknown element the whole table is logged, so that the reader of the log can find the
// right spelling. Synonyms appear as separate rows with the same code.
int qv_cfg_element_code(const char* name) {
    int code = name ? lookup(kElements, sizeof kElements / sizeof kElements[0], name) : -1;
    if (code < 0) {
        QV_LOG(QV_LOG_ERROR, " This is the supported list of XML elements:[%s] is invalid\n", name ? name : "");
        int i = 0;
        for (const NameCode& e : kElements) QV_LOG(QV_LOG_ERROR, " %4d [%4d][%s]\n", i++, e.code, e.name);
    }
    return code;
}

// The logging form of the look-up, meant for names that are about to be applied. An unknown name
// costs a log line for each keyword, so tests should use the quiet form.
int qv_cfg_attribute_code(const char* name) {
    int code = qv_cfg_attribute_code_quiet(name);
    if (code < 0) {
        QV_LOG(QV_LOG_ERROR, " This is the supported list of XML attributes:[%s] is invalid\n", name ? name : "");
        int i = 0;
        for (const NameCode& a : kAttributes) QV_LOG(QV_LOG_ERROR, " %4d: [%4d][%s]\n", i++, a.code, a.name);
    }
    return code;
}

// Sets one attribute and returns 0, or -1 when the name is unknown or the value refused. Most
// settings go into h, but controlport, journaldir, tmpdir, cipher, winownership and acls go into
// the configuration that h->pcfg points to. Those hold for the whole file, whatever element they
// stand in, and the last one read wins. A refused value may already have been stored, so after -1
// the block should not be used.
int qv_host_cfg_set(qv_host_cfg* h, const char* name, const char* value) {
    QV_ASSERT(h != nullptr, "h");
    QV_ASSERT(h->pcfg != nullptr, "h->pcfg");
    qv_config* cfg = h->pcfg;
    if (!name || !value) return -1;
    int code = qv_cfg_attribute_code(name);
    int rc = 0;
    // Parsed for each attribute, text ones included, where the result is simply not used.
    int32_t n = parse_num(value);
    switch (code) {
        case A_HNAME:
            set_string(&h->hname, value);
            break;
        case A_ALIAS:
            set_string(&h->alias, value);
            break;
        case A_INCLUDE:
            set_string(&h->include, value);
            break;
        case A_INCFILE:
            set_string(&h->incfile, value);
            break;
        case A_EXCLUDE:
            set_string(&h->exclude, value);
            break;
        case A_EXFILE:
            set_string(&h->exfile, value);
            break;
        case A_PORT:
            h->port = n;
            break;
        case A_CONTROLPORT:
            cfg->controlport = n;
            break;
        case A_TIMEOUT:
            h->timeout = n;
            break;
        case A_VERSIONS:
            h->versions = n;
            break;
        case A_ARCHIVE:
            // The value is not looked at: naming the attribute is enough, so archive="0" switches
            // it on too. Order counts, since versions is cleared here but a versions attribute
            // that follows sets it again.
            h->versions = 0;
            h->archive = 1;
            break;
        case A_STRIP:
            set_string(&h->strip, value);
            break;
        case A_STOREPATH:
            set_string(&h->storepath, value);
            break;
        case A_PREFIX:
            set_string(&h->prefix, value);
            break;
        case A_LOGIN:
            set_string(&h->loginname, value);
            break;
        case A_PASSWORD:
            set_string(&h->password, value);
            break;
        case A_SRCPATH:
            rc = set_list(&h->srcpath, value);
            break;
        case A_STARTSCHED:
            rc = set_list(&h->startsched, value);
            break;
        case A_ENDSCHED:
            rc = set_list(&h->endsched, value);
            break;
        case A_PRE:
            set_string(&h->pre, value);
            break;
        case A_POST:
            set_string(&h->post, value);
            break;
        case A_PREWAIT:
            h->prewait = n;
            break;
        case A_POSTWAIT:
            h->postwait = n;
            break;
        case A_COMPRESSION:
            // Out of range is corrected, not refused: both 12 and -1 end as 9, with a warning.
            if (n < 0 || n > 9) {
                QV_LOG_WARN("Invalid compression value(%d): resetting to default value of %d\n", n, 9);
                n = 9;
            }
            h->compression = n;
            break;
        case A_FILTERLINKS:
            h->filterlinks = n;
            break;
        case A_EMAIL:
            rc = set_list(&h->email, value);
            break;
        case A_WORKERS:
            // Only the upper bound is enforced here; zero and negative numbers are stored as
            // given.
            if (n > QV_MAX_WORKERS) {
                QV_LOG_WARN("Max workers is %d\n", QV_MAX_WORKERS);
                n = QV_MAX_WORKERS;
            }
            h->workers = n;
            break;
        case A_MAXBW:
            // A negative bandwidth is taken as 0 without a message.
            h->maxbw = n < 0 ? 0 : n;
            break;
        case A_LOGFILE:
            set_string(&h->logfile, value);
            break;
        case A_JOURNALDIR:
            set_string(&cfg->journaldir, value);
            break;
        case A_TMPDIR:
            set_string(&cfg->dircfg.tmpdir, value);
            break;
        case A_DELETE:
            // Negative values are refused, and the others are cut to 16 bits when stored.
            if (n < 0) {
                QV_LOG(QV_LOG_ERROR, "Invalid value [%s] for delete, must be 0 or 1\n", value);
                rc = -1;
            } else {
                h->deletes = (int16_t)n;
            }
            break;
        case A_FORCEDELETE:
            h->forcedelete = (int16_t)n;
            break;
        case A_MAXQLEN:
            h->maxqlen = n;
            break;
        case A_MINQLEN:
            h->minqlen = n;
            break;
        case A_MAXFAILURES:
            h->maxfailures = n;
            break;
        case A_HISTORY:
            h->history = n;
            break;
        case A_UID:
            h->uid = n;
            break;
        case A_GID:
            h->gid = n;
            break;
        case A_MAXPAYLOAD:
            h->maxpayload = n;
            break;
        case A_ALWAYSCOPY:
            h->alwayscopy = n;
            break;
        case A_ALWAYSCOPYLARGE:
            rc = copy_threshold(&h->alwayscopylarge, value, "alwayscopylarge");
            break;
        case A_ALWAYSCOPYSMALL:
            rc = copy_threshold(&h->alwayscopysmall, value, "alwayscopysmall");
            break;
        case A_FORCESNAPS:
            h->forcesnaps = n;
            break;
        case A_SNAPFAILURES:
            // The sign is dropped, so -3 and 3 mean the same.
            h->snapfailures = n < 0 ? -n : n;
            break;
        case A_SNAP:
            h->snap = n;
            break;
        case A_MAXSNAPAGE:
            h->maxsnapage = n;
            break;
        case A_KEY:
            rc = set_key_hash(&h->key, value);
            // The length check looks at the text the user wrote, because the stored hash has the
            // same length whatever was given. The hash is already in place when the check fails;
            // the -1 is what stops the element.
            if (qv_crypt_check_key_len(value) != 0) rc = -1;
            break;
        case A_IV:
            rc = set_key_hash(&h->iv, value);
            if (qv_crypt_check_iv_len(value) != 0) rc = -1;
            break;
        case A_FKEY:
            rc = set_key_hash(&h->fkey, value);
            break;
        case A_FIV:
            rc = set_key_hash(&h->fiv, value);
            if (qv_crypt_check_iv_len(value) != 0) rc = -1;
            break;
        case A_DECRYPT:
        case A_ENCRYPT:
            (code == A_DECRYPT ? h->decrypt : h->encrypt) = parse_flag(value);
            // Tests the state of the block after each of the two attributes, so a value set
            // earlier counts as well. If encrypt is already 1, decrypt="1" fails at once, even
            // when encrypt="0" follows in the same element.
            if (h->encrypt && h->decrypt) {
                QV_LOG(QV_LOG_ERROR,
                       "Can't have both encrypt and decrypt on the same level, choose encrypt on the sender side and "
                       "decrypt on the receiver side.\n");
                rc = -1;
            }
            break;
        case A_CIPHER:
            // Checked now, applied when the configuration is installed.
            rc = qv_crypt_check_cipher(value);
            // Stored only after the check, so a refused cipher leaves the earlier name.
            if (rc == 0) set_string(&cfg->ciphername, value);
            break;
        case A_CBLOCKSIZE:
            h->cblocksize = n;
            break;
        case A_ROWSIZE:
            h->rowsize = n;
            break;
        case A_MAXCPULOAD:
            h->maxcpuload = n;
            break;
        case A_CPUIDLE:
            h->cpuidle = n;
            break;
        case A_MAXPAYLOADBYTES:
            h->maxpayloadbytes = n;
            break;
        case A_WINOWNERSHIP:
            cfg->winownership = n != 0;
            break;
        case A_ACLS:
            cfg->acls = n != 0;
            break;
        case A_TRANSPORT:
            if (strcasecmp(value, "tls") == 0) {
                h->transport = QV_TRANSPORT_TLS;
            } else if (strcasecmp(value, "legacy") == 0) {
                h->transport = QV_TRANSPORT_LEGACY;
            } else {
                QV_LOG(QV_LOG_ERROR, "Invalid transport [%s]: \"tls\" or \"legacy\"\n", shown_value(name, value));
                rc = -1;
            }
            break;
        // Reached by unknown names, whose code is -1, and by codes without a case, such as A_NAME,
        // which apply_attributes handles itself for config and link elements.
        default:
            QV_LOG(QV_LOG_ERROR, "Unsupported parameter value (%s) for key %s \n", shown_value(name, value), name);
            return -1;
    }
    return rc;
}

// The settings land in cfg->common, which qv_cfg_on_link copies when a link starts. A config
// element after a link therefore does not change that link.
int qv_cfg_on_config(qv_config* cfg, const char* element, const char** attrs) {
    QV_ASSERT(qv_cfg_signature_ok(cfg->signature), "qv_cfg_signature_ok(pcfg->signature)");
    return apply_attributes(cfg, &cfg->common, element, attrs, true, &cfg->name, false);
}

// Appends a link whose defaults start as a copy of the common settings and are then overridden by
// its own attributes. The copy is what senders and receivers inherit from in turn.
int qv_cfg_on_link(qv_config* cfg, const char* element, const char** attrs) {
    qv_link* grown = grow_for(cfg->link, cfg->numlinks);
    if (!grown) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        cfg->nerrors++;
        return -1;
    }
    bool moved = grown != cfg->link;
    cfg->link = grown;
    // Done before the new link is counted, so the loop touches only links that are already filled
    // in.
    if (moved) fix_parent_links(cfg);
    // Receiver names have to be unique within one link only, so each link starts with an empty
    // set.
    if (t_read) t_read->receivers.clear();
    qv_link* lnk = &cfg->link[cfg->numlinks];
    // realloc does not clear the new element, and the copy and setters that follow work on fields
    // that must start as null.
    memset(lnk, 0, sizeof *lnk);
    // Counted before the attributes are applied, so a link that fails still belongs to the array
    // and remains the latest link for the elements inside it.
    cfg->numlinks++;
    qv_host_cfg_copy(&lnk->defaults, &cfg->common);
    return apply_attributes(cfg, &lnk->defaults, element, attrs, false, &lnk->name, true);
}

int qv_cfg_on_sender(qv_config* cfg, const char* element, const char** attrs) {
    qv_link* lnk = latest_link(cfg);
    if (!lnk) return no_link_yet(cfg);
    // The link's defaults are copied at this point, so the sender's own attributes override them
    // one by one.
    qv_host_cfg_copy(&lnk->sender, &lnk->defaults);
    int rc = apply_attributes(cfg, &lnk->sender, element, attrs, false, nullptr, false);
    // apply_attributes counts its own failures, so only a bad host name is counted here.
    if (rc == 0 && lnk->sender.hname && qv_cfg_name_ok(lnk->sender.hname) != 0) {
        cfg->nerrors++;
        rc = -1;
    }
    lnk->sender.pcfg = cfg;
    return rc;
}

// Appends a receiver block that starts from the link's defaults. The block is kept in the array
// even when an attribute or the host name is bad; the count of errors, not its absence, makes the
// reading fail.
int qv_cfg_on_receiver(qv_config* cfg, const char* element, const char** attrs) {
    qv_link* lnk = latest_link(cfg);
    if (!lnk) return no_link_yet(cfg);
    qv_host_cfg* grown = grow_for(lnk->receiver, lnk->nreceivers);
    if (!grown) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        cfg->nerrors++;
        return -1;
    }
    lnk->receiver = grown;
    qv_host_cfg* r = &lnk->receiver[lnk->nreceivers];
    memset(r, 0, sizeof *r);
    qv_host_cfg_copy(r, &lnk->defaults);
    int rc = apply_attributes(cfg, r, element, attrs, false, nullptr, false);
    // Remembers that apply_attributes has already counted its failure, so that the end of the
    // function adds an error only for a bad or repeated host name.
    bool counted = rc != 0;
    if (rc == 0 && r->hname) {
        if (qv_cfg_name_ok(r->hname) != 0) rc = -1;
        // The old count is returned before it rises. For blocks HostA, hosta and HOSTA in one
        // link, seen is 0, 1 and 2: the second is logged, the third is not, and both fail. Names
        // that qv_cfg_name_ok refuses are not entered.
        int seen = rc == 0 && t_read ? t_read->receivers[lower(r->hname)]++ : 0;
        if (seen == 1) {
            QV_LOG(QV_LOG_ERROR, "Duplicate receiver \"%s\" for Link \"%s\"\n", r->hname, lnk->name ? lnk->name : "");
            note_first(cfg, std::string("receiver ") + r->hname + " is in link " + (lnk->name ? lnk->name : "") +
                                " twice (one link per copy)");
            QV_LOG(QV_LOG_ERROR,
                   "If you need to send to the same host multiple times\n then create a link for each "
                   "instance.\n");
        }
        if (seen > 0) rc = -1;
    }
    r->pcfg = cfg;
    // Holds only while the link array stays where it is; fix_parent_links sets it again after a
    // move.
    r->parentlink = lnk;
    lnk->nreceivers++;
    if (rc != 0 && !counted) cfg->nerrors++;
    return rc;
}

// Called by expat for each opening tag; data is the configuration set with XML_SetUserData. The
// return codes of the element functions are not used: the change in nerrors tells whether
// something went wrong.
void qv_cfg_xml_start(void* data, const char* element, const char** attrs) {
    qv_config* cfg = static_cast<qv_config*>(data);
    // An element without attributes is passed over before its name is looked up, so it adds no
    // block and an unknown name is no error.
    if (!attrs || !attrs[0]) return;
    if (!attributes_fit(cfg, element, attrs)) return;
    int before = cfg->nerrors;
    switch (qv_cfg_element_code(element)) {
        case 0:
            qv_cfg_on_config(cfg, element, attrs);
            break;
        case 1:
            qv_cfg_on_link(cfg, element, attrs);
            break;
        case 2:
            qv_cfg_on_sender(cfg, element, attrs);
            break;
        case 3:
            qv_cfg_on_receiver(cfg, element, attrs);
            break;
        default:
            QV_LOG(QV_LOG_ERROR, "fatal error in xml: unsupported token=%s!\n", element);
            note_first(cfg, std::string("unknown element <") + element +
                                "> (the elements are config, link, sender and receiver)");
            count_error(cfg, "fatal error in xml: unsupported token");
            break;
    }
    // Logs where the error is, since the messages of the element functions lack the line. The
    // general text given to note_first is kept only if nothing more exact was noted before it.
    if (cfg->nerrors > before) {
        QV_LOG(QV_LOG_ERROR, "Configuration error in element %s at line %lu of %s\n", element, current_line(),
               cfg->cfgpath ? cfg->cfgpath : "");
        note_first(cfg, std::string("error in <") + element + "> (see the log)");
    }
}

// Does the work that needs the whole link, as its sender and receivers are known only at the
// closing tag. Closing tags of other elements are ignored.
void qv_cfg_xml_end(void* data, const char* element) {
    qv_config* cfg = static_cast<qv_config*>(data);
    if (lookup(kElements, sizeof kElements / sizeof kElements[0], element) != 1 || cfg->numlinks == 0) return;
    qv_link* lnk = latest_link(cfg);
    bool duplicate = false;
    // Copied now because qv_link_free below releases the name, while the key is still needed to
    // correct the count of links.
    std::string key = lnk->name ? lower(lnk->name) : std::string();
    if (lnk->name && t_read) {
        // One line for each name, however often it repeats.
        int seen = t_read->links[key]++;
        duplicate = seen > 0;
        if (seen == 1) QV_LOG(QV_LOG_ERROR, "link %s is duplicated\n", lnk->name);
        if (seen > 0) note_first(cfg, std::string("link ") + lnk->name + " is defined twice");
    }
    // Roles and keys are worked out only while the file has no errors. After the first one the
    // reading will fail anyway, and the remaining links are parsed just to report their errors.
    if (cfg->nerrors == 0) {
        qv_cfg_check_link(cfg, lnk);
        // The two role functions must come before the drop test, which reads the counts they set.
        sender_role(cfg, lnk);
        receiver_roles(cfg, lnk);
        sender_file_key(cfg, lnk);
        // A link is dropped only if the caller asked for it with either flag, the host's names are
        // known, and this host is neither its sender nor one of its receivers. Without any names
        // no role could be found, and every link would go.
        if (cfg->myhostnames.len > 0 && (cfg->nsendlinks || cfg->nrecvlinks) && lnk->issender == 0 &&
            lnk->isreceiver == 0) {
            qv_link_free(lnk);
            cfg->numlinks--;
            // A dropped link gives its name back. If link "a" is dropped, its count goes from 1 to
            // 0 and the entry is erased, so a later "a" is not a duplicate.
            if (t_read && !key.empty() && --t_read->links[key] == 0) t_read->links.erase(key);
        }
    }
    // Added last so that the test of nerrors above still sees the state before this link. A
    // repeated name counts even if this link has just been dropped.
    if (duplicate) cfg->nerrors++;
}

// Returns 0 only if the file was read to its end without an error. Some failures, such as a file
// that cannot be opened, return -1 without raising nerrors, so callers must go by the result and
// not by the count.
int qv_cfg_read_xml(const char* path, qv_config* cfg, int16_t drop_not_sender, int16_t drop_not_receiver,
                    const char* const* extra_names) {
    QV_ASSERT(path != nullptr, "fname");
    QV_ASSERT(cfg != nullptr, "pcfg");
    set_string(&cfg->cfgpath, path);
    // The "e" asks for close-on-exec, so programs started later do not inherit the open file.
    FilePtr file(fopen(path, "re"));
    if (!file) {
        // Saved first, because logging may change errno before strerror needs it.
        int err = errno;
        QV_LOG(QV_LOG_ERROR, "Can't open %s\n", path);
        note_first(cfg, strerror(err));
        return -1;
    }
    QV_LOG(QV_LOG_DEBUG, "Reading XML configuration [%s]\n", path);
    // Must come before parsing, as the end of each link compares host names with this list and
    // uses the two flags set below.
    collect_host_names(cfg, extra_names);
    cfg->nsendlinks = drop_not_sender;
    cfg->nrecvlinks = drop_not_receiver;

    std::unique_ptr<XML_ParserStruct, ParserCloser> parser(XML_ParserCreate(nullptr));
    if (!parser) {
        QV_LOG(QV_LOG_ERROR, "Couldn't allocate memory for parser\n");
        return -1;
    }
    XML_SetElementHandler(parser.get(), qv_cfg_xml_start, qv_cfg_xml_end);
    XML_SetUserData(parser.get(), cfg);
    ReadState state;
    state.parser = parser.get();
    // Clears t_read on each way out, including the early returns, so that it never points at a
    // ReadState that has gone out of scope.
    struct ReadScope {
        explicit ReadScope(ReadState* st) { t_read = st; }
        ~ReadScope() { t_read = nullptr; }
    } scope(&state);

    char buf[8192];
    bool parsed_any = false;
    bool at_start = true;
    for (;;) {
        size_t n = fread(buf, 1, sizeof buf, file.get());
        if (ferror(file.get())) {
            QV_LOG(QV_LOG_ERROR, "Read error\n");
            return -1;
        }
        // Passed to XML_Parse as the final flag, which makes expat report a document that breaks
        // off, such as an unclosed element.
        bool eof = feof(file.get()) != 0;
        size_t off = 0;
        // Line feeds before the XML declaration would make it invalid; those
        // inside the document belong to it.
        if (at_start) {
            while (off < n && buf[off] == '\n') ++off;
            // Stays true while only line feeds have been read, so a run of them longer than one
            // buffer is skipped as well.
            if (off < n) at_start = false;
        }
        // Nothing is left in this buffer. Before the end of the file the loop reads on. At the
        // end, a file that was empty or held only line feeds is an error, but otherwise the parser
        // still needs a last call of length 0. A file of exactly 8192 bytes takes that route: the
        // first read fills the buffer without reaching the end, and the second returns 0 bytes.
        if (off == n) {
            if (!eof) continue;
            if (!parsed_any) {
                QV_LOG(QV_LOG_ERROR, "Read error\n");
                return -1;
            }
        }
        if (XML_Parse(parser.get(), buf + off, (int)(n - off), eof) == XML_STATUS_ERROR) {
            // Stopped by a handler, which has said why.
            if (XML_GetErrorCode(parser.get()) == XML_ERROR_ABORTED) return -1;
            // Malformed XML ends the reading at once, unlike a bad attribute or element, which is
            // counted while parsing goes on.
            const char* text = XML_ErrorString(XML_GetErrorCode(parser.get()));
            QV_LOG(QV_LOG_ERROR, "Parse error at line %lu:\n%s\n",
                   (unsigned long)XML_GetCurrentLineNumber(parser.get()), text);
            set_string(&cfg->errtext, text);
            note_first(cfg, text);
            return -1;
        }
        parsed_any = parsed_any || n > off;
        if (eof) break;
    }
    parser.reset();
    file.reset();
    fix_parent_links(cfg);
    qv_cfg_drop_templates(cfg, cfg->numlinks);
    // Errors counted by the handlers did not stop the parser, so one run logs the problems of the
    // whole file and fails only here.
    if (cfg->nerrors > 0) {
        QV_LOG(QV_LOG_ERROR, "%d errors found while reading %s\n", cfg->nerrors, path);
        return -1;
    }
    return 0;
}
