// qvresolve: shows how a host name resolves (canonical name, addresses,
// aliases), once or a given number of times, as this system's own lookups
// see it: bounded by the DNS time-out setting.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/platform/qv_startup.h"
#include "core/qv_cmdline.h"
#include "core/qv_log.h"
#include "core/qv_util.h"
#include "core/qvnet.h"

namespace {

// Each pass of main resolves the name afresh, prints the result through show and frees it, so
// nothing is carried from one pass to the next. show walks the address and alias lists up to their
// null entries.
void show(const qv_hostinfo* h) {
    printf("hostname  or IP = %s\n", h->name ? h->name : "");
    for (int i = 0; h->addresses && h->addresses[i]; ++i) {
        struct in_addr a;
        // Copied into a local in_addr because the list holds plain byte pointers, which need not
        // be aligned for it; four bytes are read per entry.
        memcpy(&a, h->addresses[i], sizeof a);
        char text[INET_ADDRSTRLEN];
        printf("\tIP    #%d: %s\n", i, inet_ntop(AF_INET, &a, text, sizeof text) ? text : "?");
    }
    if (h->aliases[0]) {
        printf("\nHOST ALIASES");
        for (int i = 0; h->aliases[i]; ++i) printf("\tAlias #%d: %s\n", i, h->aliases[i]);
    }
}

const qv_cmdline kCmdline = {
    "qvresolve",
    "",
    "qvresolve host [count]",
    "Shows what a host name resolves to (name, addresses, aliases), count times\n"
    "(default 1), as this system's own look-ups see it: within QV_DNS_TIMEOUT seconds.",
    "",
    "  0  the look-ups were made (a name that does not resolve prints nothing)\n"
    "  1  usage error\n"
    "  5  no base directory (QV_BASE_DIR)",
    "a host name",
    1,
    2,
    0,
};

}  // namespace

int main(int argc, char** argv) {
    qv_process_startup();
    const int first = qv_cmdline_check(&kCmdline, argc, argv);
    const char* host = argv[first];
    int passes = 1;
    if (argc - first > 1) {
        char* end = nullptr;
        long n = strtol(argv[first + 1], &end, 10);
        // Refuses text without digits, trailing characters ("3x") and values out of range. On
        // overflow strtol returns LONG_MAX or LONG_MIN, which the range test also catches, and the
        // upper limit lets n fit an int.
        if (end == argv[first + 1] || *end != '\0' || n < 1 || n > 1000000)
            qv_cmdline_fail(&kCmdline, "bad count '%s': a whole number from 1 to 1000000", argv[first + 1]);
        passes = (int)n;
        printf("max=%d\n", passes);
    }
    qv_log_init("qvresolve", 1, nullptr);
    for (int i = 0; i < passes; ++i) {
        qv_hostinfo* h = qvnet_resolve(host, -1);
        // A failed pass prints nothing, does not end the loop and leaves the exit status at 0.
        if (h == nullptr) continue;
        show(h);
        qvnet_hostinfo_free(h);
    }
    fflush(stdout);
    return 0;
}
