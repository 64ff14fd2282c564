// The monitor's configuration: the list of directory trees to watch.
#include "agents/qvfsmonitor.h"
#include "fuzz/fuzz_target.h"

QV_FUZZ_TARGET(monitor_list) {
    const std::string path = qv_fuzz_base_dir() + "/fuzz-qvfsmonitor.cfg";
    if (!qv_fuzz_write_file(path, data, size)) return 0;
    std::vector<std::string> dirs;
    if (qvfsmonitor_read_list(path.c_str(), &dirs) == 0) {
        if (dirs.size() > QVFSMONITOR_MAX_DIRS) abort();
        for (const std::string& d : dirs) {
            // Every path can travel in a journal line and names exactly
            // what its line says.
            if (d.empty() || d.size() > QVFSMONITOR_MAX_LINE ||
                d.find_first_of(std::string("|\n\0", 3)) != std::string::npos)
                abort();
        }
    }
    return 0;
}
