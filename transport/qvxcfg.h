// The configuration: the records that hold qvdist.cfg in memory (qv_config,
// qv_link, qv_host_cfg) with their defaults and inheritance, the XML reader,
// the loading that works out this host's names and roles, the look-ups
// by link and receiver name, and the receiver block's storepath made
// ready for one connection. Every program that works with links uses it;
// the engine and the receiver keep their instance in qv_global_cfg. The
// engine only reads a configuration once it is loaded: its running state
// lives in records of its own that point into it.
//
// Values that act on the whole process (cipher, take-ownership and ACL
// switches) are only recorded while a file is read; they take effect when
// the configuration is installed (qv_cfg_load of the installed file, or
// qv_cfg_apply_process_settings). A file that is only being validated never
// changes them. The control port, journal directory and tmp directory named
// by the file land in the record being read.
#pragma once

#include <regex.h>

#include <cstdint>
#include <string>

#include "core/qv_dirconfig.h"
#include "core/qv_strings.h"
#include "transport/qv_crypt.h"

struct qv_config;
struct qv_link;

// The most transfer workers a block may name ("workers").
#define QV_MAX_WORKERS 32

// What a link's connections speak ("transport"): TLS 1.3 between two hosts
// of this build, or the legacy wire for a peer that speaks nothing else (a
// receiver takes it for that receiver block only; a sender speaks it).
#define QV_TRANSPORT_TLS 0
#define QV_TRANSPORT_LEGACY 1

// The settings block of one sender or receiver (and of the two templates
// the reader passes settings down through). Strings and lists are owned;
// lists are NULL-terminated arrays of owned strings.
struct qv_host_cfg {
    qv_config* pcfg;
    qv_link* parentlink;  // receiver blocks only
    uint32_t signature;
    char* hname;
    char* include;
    char* incfile;
    char* exclude;
    char* exfile;
    char* strip;
    char* storepath;
    char* prefix;
    char* password;
    char* loginname;
    char* pre;
    char* post;
    char* alias;  // a pattern other names of the host match
    int prewait;
    int postwait;
    char** srcpath;
    char** syncargs;
    char* pause;
    char** replace_path;
    char** startsched;
    char** endsched;
    char** encryption;
    char** budy;
    char** proxy;
    char** email;
    char* logfile;
    int port;
    int versions;
    int archive;
    int compression;
    int filterlinks;
    int16_t deletes;  // the "delete" attribute
    int16_t forcedelete;
    int workers;
    int maxbw;
    int maxqlen;
    int minqlen;
    int maxfailures;
    int history;
    int uid;
    int gid;
    int maxpayload;
    int timeout;
    int alwayscopylarge;
    int alwayscopysmall;
    int forcesnaps;
    int snapfailures;
    int maxsnapage;
    int snap;
    int ostype;
    regex_t* incre;      // compiled include (local hosts)
    regex_t* exre;       // compiled exclude
    int16_t issender;    // 2 when this block is the local sender
    int16_t isreceiver;  // 2 when this block is a local receiver
    int alwayscopy;
    int cblocksize;
    int encrypt;
    int decrypt;
    int rowsize;
    int maxcpuload;
    int cpuidle;
    int maxpayloadbytes;
    int transport;  // QV_TRANSPORT_TLS (the default) or QV_TRANSPORT_LEGACY ("transport")
    char* iv;       // MD5 hex of the configured texts
    char* key;
    char* fiv;
    char* fkey;
    qv_key_iv* filekey;  // built from fkey and fiv at load time
};

struct qv_link {
    char* name;
    qv_host_cfg sender;
    qv_host_cfg defaults;  // template, freed after reading
    int nreceivers;
    qv_host_cfg* receiver;
    int16_t issender;    // 1 when this host is the link's sender
    int16_t isreceiver;  // 1 when this host is one of its receivers
};

struct qv_config {
    char* name;
    uint32_t signature;
    int nerrors;
    int numlinks;
    qv_host_cfg common;  // template, freed after reading
    qv_link* link;
    qv_dirconfig dircfg;
    char* cfgpath;
    qv_sarray myhostnames;
    int16_t nsendlinks;  // while reading: drop flag
    int16_t nrecvlinks;  // while reading: drop flag
    char* errtext;
    char* firsterror;  // the first error found, as one line: "line N: what" (qv_cfg_error)
    char* journaldir;
    int controlport;  // -1 when not given
    // Process-wide values named by the file (see the header comment).
    char* ciphername;
    int winownership;  // -1 when not given
    int acls;          // -1 when not given
};

// The engine's configuration (and the receiver's).
extern qv_config qv_global_cfg;

// Records and defaults.
int qv_cfg_init(qv_config* cfg);
qv_host_cfg* qv_host_cfg_copy(qv_host_cfg* dst, const qv_host_cfg* src);
int qv_cfg_destroy(qv_config* cfg);
void qv_link_free(qv_link* lnk);
void qv_host_cfg_free(qv_host_cfg* h);
void qv_cfg_drop_templates(qv_config* cfg, int nlinks);
// The message payload size: set by the program (a receiver's maxpayload),
// else QV_MAX_PAYLOAD_SZ (qv_settings_get). A size of 0 or below goes back
// to the setting. Both return the size in force.
int qv_set_max_payload_sz(int size);
int qv_get_max_payload_sz(void);
// 1 when the signature is one of the five configuration signatures.
int qv_cfg_signature_ok(uint32_t signature);

// XML reader. An attribute value over QV_CFG_MAX_VALUE bytes, or an element
// whose attributes take more than QV_CFG_MAX_ELEMENT bytes, is an error that
// ends the reading: a file costs time in proportion to its size.
#define QV_CFG_MAX_VALUE 16384
#define QV_CFG_MAX_ELEMENT 65536
int qv_cfg_read_xml(const char* path, qv_config* cfg, int16_t drop_not_sender, int16_t drop_not_receiver,
                    const char* const* extra_names);
int qv_cfg_element_code(const char* name);
int qv_cfg_attribute_code(const char* name);
// The same look-up without the error lines.
int qv_cfg_attribute_code_quiet(const char* name);
int qv_host_cfg_set(qv_host_cfg* h, const char* name, const char* value);
void qv_cfg_xml_start(void* cfg, const char* element, const char** attrs);
void qv_cfg_xml_end(void* cfg, const char* element);
int qv_cfg_on_config(qv_config* cfg, const char* element, const char** attrs);
int qv_cfg_on_link(qv_config* cfg, const char* element, const char** attrs);
int qv_cfg_on_sender(qv_config* cfg, const char* element, const char** attrs);
int qv_cfg_on_receiver(qv_config* cfg, const char* element, const char** attrs);
// Applies the process-wide values the configuration names (cipher,
// take-ownership, ACL transfer). 0, or -1 when the cipher is refused.
int qv_cfg_apply_process_settings(const qv_config* cfg);

// Loading, roles and look-ups.
int qv_cfg_load(qv_config* cfg, int* configured, const char* path);
int qv_cfg_check_link(qv_config* cfg, qv_link* lnk);
int qv_cfg_require(qv_config* cfg, const char* value, const char* message);
// Counts a configuration error and, when it is the first, keeps it as one
// line for people, with the line of the file being read ("line 5: ...").
void qv_cfg_error(qv_config* cfg, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Why a configuration did not load, as one line that names the file (`path`,
// else the one it read): "<path> line 5: mismatched tag", "<path>: No such
// file or directory". `err` is the errno of a file that could not be
// opened, else 0.
std::string qv_cfg_failure_text(const qv_config* cfg, const char* path, int err);
int qv_check_prepost_cmd(const char* cmd);
int qv_cfg_is_local_name(const qv_config* cfg, const char* name);
int qv_cfg_is_local_or_any(const qv_config* cfg, const char* name);
int qv_host_aliases(const char* hname, qv_sarray* names);
int qv_cfg_find_receiver(qv_config* cfg, const char* linkname, const char* rcvname, qv_link** lnk, qv_host_cfg** rcv);
int qv_link_find_receiver(qv_link* lnk, const char* rcvname, qv_host_cfg** rcv);
// The journal table name of a receiver, "qv_<link>_<receiver>", with both
// names as they stand: an SQL identifier to be quoted. New string.
char* qv_cfg_table_name(const char* linkname, const char* rcvname);
void qv_cfg_dump(qv_config* cfg);
void qv_cfg_dump_hostnames(qv_config* cfg);
int qv_host_cfg_dump(const char* title, const qv_host_cfg* h);
// 0 when a link or receiver name can travel in the hello, the control
// protocol and the key file (no '|', ':' or control character).
int qv_cfg_name_ok(const char* name);

// The receiver block's storepath (qvxcfg_storepath.cpp).
// Replaces the storepath tokens (%ip%, %hostname%, %sender%, %receiver%,
// %link%, and the date and time tokens) with the peer's address text and
// host name (null when unknown) and the link's names, and checks the
// result: it must be an absolute path without '%', '?' or "..". An invalid
// storepath is dropped from the block. 0 or -1.
int qv_cfg_resolve_storepath(const qv_link* lnk, const qv_host_cfg* sender, qv_host_cfg* rcv, const char* peer_ip,
                             const char* peer_host);
// Replaces every occurrence of one token; every '.' of the value becomes
// '_'. A value of 2048 characters or more drops the storepath. 0 or -1.
// (The peer's host name, which comes from reverse DNS, is reduced to safe
// characters before it gets here.)
int qv_receiver_subst_storepath(qv_host_cfg* rcv, const char* token, const char* value);
// 0 when the storepath exists (created, mode 0700, when
// QV_CREATE_STOREPATH / "createdestdir" allows), -1 otherwise.
int qv_receiver_check_storepath(const char* path);
