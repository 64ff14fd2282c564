// The registry file that holds the machine-wide settings.
#include "core/platform/qv_registry.h"
#include "fuzz/fuzz_target.h"

QV_FUZZ_TARGET(registry) {
    // In a fuzzing build qv_fuzz_base_dir sets this variable before the target runs, unless
    // QV_BASE_DIR was already set; without it the input is skipped.
    const char* path = getenv("QV_REGISTRY_FILE");
    if (!path || !qv_fuzz_write_file(path, data, size)) return 0;
    qv_registry_reload();
    static const char* const kKeys[][2] = {
        {"SOFTWARE\\BRINDLECOT\\qvcdist", "distport"},
        {"SOFTWARE\\BRINDLECOT\\qvcdist", "qvbasedir"},
        {"SOFTWARE\\Wow6432Node\\BRINDLECOT\\qvcdist", "somebytes"},
        {"", ""},
    };
    // Results are ignored: the lookups only have to survive whatever the file held.
    for (const auto& k : kKeys) {
        std::vector<unsigned char> value;
        qv_registry_lookup(k[0], k[1], &value);
    }
    qv_registry_reload();
    return 0;
}
