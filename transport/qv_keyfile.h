// The key file qvkeys (link, sender and receiver patterns and a key text per
// line), the choice of a transport key pair for a (link, sender, receiver)
// triple, the process communication pair, the file generated on a receiver
// that has none, and the single-pair key file. Used by the framing, the
// synchronisation keys, the receiver, the sender and the engine's login.
// Keys and IVs never reach the log.
#pragma once

#include "core/qv_list.h"
#include "transport/qv_crypt.h"

struct qv_config;

// Reads etc/qvkeys into `list` (4-field records). 4 (the field count of
// the last record), 0 (no record) or -1 (file not readable, or a bad line:
// the records before it stay).
int qv_read_comkeylist(qv_list* list);
// The pair of the first record whose three patterns match the names (a
// null, "*" or ".*" name matches every pattern); null when none does.
qv_key_iv* qv_comkeylist_select(const char* link, const char* sender, const char* receiver, qv_list* list);
// Re-reads the key file when its modification time changed.
void qv_crypt_reload_keys(void);
// Installs the chosen pair as the process communication pair (the current
// pair stays when nothing matches).
void qv_crypt_set_com_key(const char* link, const char* sender, const char* receiver);
// The chosen pair, owned by the caller, or null.
qv_key_iv* qv_crypt_find_com_key(const char* link, const char* sender, const char* receiver);
qv_key_iv* qv_crypt_get_com_key(void);
void qv_crypt_clear_com_key(void);
// The single-pair file: the given path, else `name` (default qvkeys) in the
// etc directory. Its first line is "key text:iv text".
qv_key_iv* qv_crypt_read_keyfile(const char* path, const char* name);
// Writes one record per link and receiver of the configuration to `path`
// (mode 0600) unless the file exists. The keys are derived from the names
// and the installation's generation secret (QV_KEYGEN_SECRET, registry
// value "keygensecret"); without a secret nothing is generated.
int qv_generate_keyfile(const qv_config* cfg, const char* path);
