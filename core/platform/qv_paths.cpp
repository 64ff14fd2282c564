/*
 * Joins two path parts, adding a slash only when a non-empty directory lacks one.
 */
#include "core/platform/qv_paths.h"

std::string qv_path_join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + '/' + name;
}
