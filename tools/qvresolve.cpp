// qvresolve: shows how a host name resolves (canonical name, addresses,
// aliases), once or a given number of times, as this system's own lookups
// see it: bounded by the DNS time-out setting.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/platform/qv_startup.h"
#include "core/qv_log.h"
#include "core/qv_util.h"
#include "core/qvnet.h"

namespace {

void show(const qv_hostinfo* h) {
    printf("hostname  or IP = %s\n", h->name ? h->name : "");
    for (int i = 0; h->addresses && h->addresses[i]; ++i) {
        struct in_addr a;
        memcpy(&a, h->addresses[i], sizeof a);
        char text[INET_ADDRSTRLEN];
        printf("\tIP    #%d: %s\n", i, inet_ntop(AF_INET, &a, text, sizeof text) ? text : "?");
    }
    if (h->aliases[0]) {
        printf("\nHOST ALIASES");
        for (int i = 0; h->aliases[i]; ++i) printf("\tAlias #%d: %s\n", i, h->aliases[i]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    qv_process_startup();
    if (argc < 2) {
        printf("Correct usage: %s  hostname \n", argv[0]);
        return 1;
    }
    int passes = 1;
    if (argc > 2) {
        char* end = nullptr;
        long n = strtol(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0' || n < 1 || n > 1000000) {
            fprintf(stderr, "%s: the count must be a number from 1 to 1000000\n", argv[2]);
            return 1;
        }
        passes = (int)n;
        printf("max=%d\n", passes);
    }
    qv_log_init("qvresolve", 1, nullptr);
    for (int i = 0; i < passes; ++i) {
        qv_hostinfo* h = qvnet_resolve(argv[1], -1);
        if (h == nullptr) continue;
        show(h);
        qvnet_hostinfo_free(h);
    }
    fflush(stdout);
    return 0;
}
