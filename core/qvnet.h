// Host name resolution: a host name becomes an owned record of its canonical
// name, aliases and IPv4 addresses. The configuration loader uses it to learn
// this host's names, the peer checks to compare peers with host patterns, the
// sockets to connect, and the resolution tool to show what a name gives.
// Every lookup is timed in the log, bounded by QV_DNS_TIMEOUT, and failures
// are logged at most once every 900 seconds.
#pragma once

#include <netdb.h>

#include <cstdint>

struct qv_sarray;

#define QV_HOSTINFO_MAX_ALIASES 16

struct qv_hostinfo {
    char* name;                                  // canonical name; may be null
    char* aliases[QV_HOSTINFO_MAX_ALIASES + 1];  // null after the last
    int16_t addrtype;                            // AF_INET
    int16_t length;                              // bytes per address: 4
    unsigned char** addresses;                   // network order, null-terminated
};

// Resolves a host name. `timeout` in seconds; below 0 takes
// qvnet_dns_timeout(). Above 0 the lookup runs in a detached worker thread
// and is given up (never cancelled) when the time-out passes; 0 waits for the
// resolver however long it takes. nullptr when the name does not resolve.
qv_hostinfo* qvnet_resolve(const char* name, int timeout);

// Deep copy of a resolver result: the name, the first 16 aliases and every
// IPv4 address. nullptr when an allocation fails or `h` is not IPv4.
qv_hostinfo* qvnet_hostinfo_copy(const struct hostent* h);
void qvnet_hostinfo_free(qv_hostinfo* info);

// Adds the canonical name, each address in dotted form, then each alias to
// the array, each only once. -1 when the name does not resolve.
int qvnet_host_names(const char* name, qv_sarray* names);

// 0 when QV_BAD_DNS is set (to anything), else 1 (qv_settings_get).
int qvnet_dns_ok(void);
// QV_DNS_TIMEOUT seconds (default 5, negative gives 0; qv_settings_get).
int qvnet_dns_timeout(void);

// Access decision on a host: 0 when the pattern (an extended regular
// expression, case-sensitive) matches the whole host name, or else the whole
// canonical name, a dotted address or an alias of the resolved host; -1
// otherwise. The pattern "*" matches every host without a lookup; a null
// pattern or one that does not compile matches nothing. Patterns are
// anchored so that "10.0.0.1" never admits "110.0.0.15".
int qv_host_regex_match(const char* hname, const char* pattern);

// Tests put a resolver and a clock of their own in place through
// core/qv_testctl.h.
