/*
 * Turns host names into heap records of IPv4 data and matches hosts against patterns.
 * qvnet_resolve picks the time-out, runs the lookup directly or in a detached worker, times it and
 * logs the outcome; qvnet_host_names and qv_host_regex_match build on it and free the record they
 * get. The lookup itself is the test resolver if one is set, else the system's, whose result is
 * deep-copied before its buffer goes away. The failure log's throttle is shared by all threads and
 * host names, under its own mutex.
 */
#include "core/qvnet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/qv_defs.h"
#include "core/qv_log.h"
#include "core/qv_regex.h"
#include "core/qv_strings.h"
#include "core/qv_testctl.h"
#include "core/qv_threads.h"
#include "core/qv_time.h"
#include "core/qv_util.h"

#define QV_DNS_FAILURE_LOG_PERIOD 900.0
// The resolver's scratch buffer grows up to this before a name is given up.
#define QV_RESOLVER_BUF_MAX (1 << 20)

namespace {

// The failure log's throttle: whether and when a failure was last logged.
struct FailureLog {
    std::mutex mutex;
    bool logged = false;
    double last = 0;
};
FailureLog g_fail;

void forget_failures() {
    std::lock_guard<std::mutex> lock(g_fail.mutex);
    g_fail.logged = false;
    g_fail.last = 0;
}

// Exists for its initializer, which registers the reset at program start, so that a test restart
// begins with an unthrottled failure log.
[[maybe_unused]] const bool kForget = qv_test_on_restart(forget_failures);

double clock_now() {
    double (*now)(void) = qv_test_env_get().now;
    return now ? now() : qv_mono_now();
}

// gethostbyname_r keeps the result in our buffer, so concurrent lookups do
// not overwrite each other as the static-storage resolver would.
qv_hostinfo* system_resolve(const char* name) {
    std::vector<char> buf(4096);
    struct hostent he;
    struct hostent* res = nullptr;
    int herr = 0;
    for (;;) {
        int rc = gethostbyname_r(name, &he, buf.data(), buf.size(), &res, &herr);
        // The buffer doubles from 4096 bytes; at 1 MiB the size test fails and ERANGE counts as a
        // failed lookup.
        if (rc == ERANGE && buf.size() < QV_RESOLVER_BUF_MAX) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0) res = nullptr;
        break;
    }
    // The hostent's pointers lead into buf, which is destroyed on return, so only a deep copy may
    // leave this function.
    return res ? qvnet_hostinfo_copy(res) : nullptr;
}

qv_hostinfo* lookup(const char* name) {
    qv_hostinfo* (*fn)(const char*) = qv_test_env_get().resolve;
    return fn ? fn(name) : system_resolve(name);
}

// State shared between a caller that may give up and the worker that
// finishes the lookup regardless: the last owner frees it.
struct bounded_lookup {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    qv_hostinfo* result = nullptr;
    std::string name;
    // Frees a result that nobody collected, which is the case when the caller timed out first.
    ~bounded_lookup() { qvnet_hostinfo_free(result); }
};

void* bounded_lookup_worker(void* arg) {
    // Takes over the heap-allocated shared_ptr, so the worker's share of the job is released on
    // return, after the notification has been sent.
    std::unique_ptr<std::shared_ptr<bounded_lookup>> holder(static_cast<std::shared_ptr<bounded_lookup>*>(arg));
    bounded_lookup& job = **holder;
    // Runs without the mutex: wait_for must take it again before it can return, so holding it here
    // would stretch the caller's time-out to the length of the lookup.
    qv_hostinfo* info = lookup(job.name.c_str());
    {
        std::lock_guard<std::mutex> lock(job.mutex);
        job.result = info;
        job.done = true;
    }
    job.done_cv.notify_all();
    return nullptr;
}

// The resolver cannot be interrupted safely, so a lookup that outlives the
// time-out is left to finish in its detached worker and its result dropped.
qv_hostinfo* resolve_bounded(const char* name, int timeout) {
    auto job = std::make_shared<bounded_lookup>();
    job->name = name;
    // A void* cannot carry a reference count, so the worker gets its own shared_ptr on the heap.
    // It deletes it itself, unless the thread never starts.
    auto* arg = new std::shared_ptr<bounded_lookup>(job);
    if (qv_thread_run_detached(bounded_lookup_worker, arg) != 0) {
        delete arg;
        // Without a worker the lookup runs in the calling thread, and the time-out does not apply.
        return lookup(name);
    }
    std::unique_lock<std::mutex> lock(job->mutex);
    // The predicate covers spurious wake-ups and a worker that finished before the wait began.
    if (!job->done_cv.wait_for(lock, std::chrono::seconds(timeout), [&] { return job->done; })) return nullptr;
    qv_hostinfo* info = job->result;
    // Ownership passes to the caller; left in place, the pointer would be freed again by the job's
    // destructor.
    job->result = nullptr;
    return info;
}

void log_failure(const char* name, double seconds) {
    double now = clock_now();
    {
        std::lock_guard<std::mutex> lock(g_fail.mutex);
        // The limit covers all names together: after a failure logged at second 100, any failure
        // up to second 1000 stays quiet, whichever host it concerns. Quiet failures do not move
        // the time stamp, so the period is not extended.
        if (g_fail.logged && now - g_fail.last <= QV_DNS_FAILURE_LOG_PERIOD) return;
        g_fail.logged = true;
        g_fail.last = now;
    }
    QV_LOG(QV_LOG_ERROR, "Could not resolve hostname %s in %.6lf in seconds\n", name, seconds);
    QV_LOG(QV_LOG_ERROR, "Please fix your hosts file, DNS or increase the value of QV_DNS_TIMEOUT\n");
    QV_LOG(QV_LOG_ERROR,
           "An alternative is to set the environment variable QV_DNS_TIMEOUT to a larger timeout value\n");
}

std::string dotted(const unsigned char* addr) {
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, addr, text, sizeof text)) return std::string();
    return text;
}

}  // namespace

int qvnet_dns_ok(void) { return qv_settings_get().dns_ok; }

int qvnet_dns_timeout(void) { return qv_settings_get().dns_timeout; }

qv_hostinfo* qvnet_resolve(const char* name, int timeout) {
    if (!name) return nullptr;
    qvnet_dns_ok();
    double start = clock_now();
    // A setting of 0 therefore also leads to the direct, unbounded lookup.
    if (timeout < 0) timeout = qvnet_dns_timeout();
    qv_hostinfo* info = timeout > 0 ? resolve_bounded(name, timeout) : lookup(name);
    double seconds = clock_now() - start;
    if (info)
        QV_LOG(QV_LOG_DEBUG, "Resolved hostname %s in %.6lf seconds\n", name, seconds);
    else
        log_failure(name, seconds);
    return info;
}

qv_hostinfo* qvnet_hostinfo_copy(const struct hostent* h) {
    if (!h || h->h_addrtype != AF_INET || h->h_length != 4) return nullptr;
    // Zeroed memory keeps the lists null-terminated at every stage, so qvnet_hostinfo_free can
    // also release a half-filled record.
    auto* info = static_cast<qv_hostinfo*>(calloc(1, sizeof(qv_hostinfo)));
    if (!info) return nullptr;
    info->addrtype = static_cast<int16_t>(h->h_addrtype);
    info->length = static_cast<int16_t>(h->h_length);
    bool ok = true;
    if (h->h_name) ok = (info->name = strdup(h->h_name)) != nullptr;
    // Stops at 16 of the 17 slots; the last stays null as the terminator.
    for (int i = 0; ok && h->h_aliases && h->h_aliases[i] && i < QV_HOSTINFO_MAX_ALIASES; i++)
        ok = (info->aliases[i] = strdup(h->h_aliases[i])) != nullptr;
    size_t count = 0;
    while (h->h_addr_list && h->h_addr_list[count]) count++;
    // One extra zeroed slot ends the list, so a host without addresses gets an empty list, not a
    // null pointer.
    if (ok) ok = (info->addresses = static_cast<unsigned char**>(calloc(count + 1, sizeof(unsigned char*)))) != nullptr;
    for (size_t i = 0; ok && i < count; i++) {
        info->addresses[i] = static_cast<unsigned char*>(malloc(4));
        if ((ok = info->addresses[i] != nullptr)) memcpy(info->addresses[i], h->h_addr_list[i], 4);
    }
    if (!ok) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        qvnet_hostinfo_free(info);
        return nullptr;
    }
    return info;
}

void qvnet_hostinfo_free(qv_hostinfo* info) {
    if (!info) return;
    free(info->name);
    for (char* alias : info->aliases) free(alias);
    if (info->addresses) {
        // Stops at the first null, which in a partly built record is the slot whose allocation
        // failed; later slots were never filled.
        for (unsigned char** a = info->addresses; *a; ++a) free(*a);
        free(info->addresses);
    }
    free(info);
}

int qvnet_host_names(const char* name, qv_sarray* names) {
    QV_ASSERT(names != nullptr, "sarray");
    qv_hostinfo* info = qvnet_resolve(name, -1);
    if (!info) return -1;
    if (info->name) qv_sarray_add_unique(names, info->name);
    for (unsigned char** a = info->addresses; a && *a; ++a) {
        std::string text = dotted(*a);
        if (!text.empty()) qv_sarray_add_unique(names, text.c_str());
    }
    for (int i = 0; info->aliases[i]; i++) qv_sarray_add_unique(names, info->aliases[i]);
    qvnet_hostinfo_free(info);
    return 0;
}

int qv_host_regex_match(const char* hname, const char* pattern) {
    QV_ASSERT(hname != nullptr, "hname");
    if (!pattern) return -1;
    if (strcmp(pattern, "*") == 0) return 0;
    regex_t re;
    if (qv_regcomp_pattern(&re, pattern, REG_EXTENDED) != 0) return -1;
    // Doubles as the loop condition below: -1 keeps the search going, and the first match sets 0
    // and ends it. The name as given is tried first, so a direct match costs no lookup.
    int result = -1;
    if (qv_regex_exec_whole(&re, hname)) {
        result = 0;
    } else if (qv_hostinfo* info = qvnet_resolve(hname, -1)) {
        if (info->name && qv_regex_exec_whole(&re, info->name)) result = 0;
        for (unsigned char** a = info->addresses; result && a && *a; ++a)
            if (qv_regex_exec_whole(&re, dotted(*a).c_str())) result = 0;
        for (int i = 0; result && info->aliases[i]; i++)
            if (qv_regex_exec_whole(&re, info->aliases[i])) result = 0;
        qvnet_hostinfo_free(info);
    }
    regfree(&re);
    return result;
}
