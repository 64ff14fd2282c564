// Paths as Linux spells them: the one way to join a directory and a name.
// Everything above the platform layer reaches it through core/qv_strings.h.
#pragma once

#include <string>

// "dir/name", or "/name" under the root. An empty directory gives the name
// alone.
std::string qv_path_join(const std::string& dir, const std::string& name);
