// qvversion: prints the version of the suite.
#include <cstdio>

#include "core/platform/qv_startup.h"
#include "core/qv_util.h"

int main() {
    qv_process_startup();
    printf("%s_%s\n", qv_version_string(), "E");
    return 0;
}
