// The read-only registry file that stands in for the machine-wide registry.
// Named by QV_REGISTRY_FILE (default /etc/qvcdist/registry.reg), written in
// the text form of a registry export, parsed once per process and never
// written. Settings reach it through qv_read_registry (core/qv_util.h).
#pragma once

#include <string>
#include <vector>

#define QV_REGISTRY_DEFAULT_FILE "/etc/qvcdist/registry.reg"

// Looks up a value of HKEY_LOCAL_MACHINE\<key> (key paths and value names
// compare without regard to case). Returns false when the file, the key or
// the value is missing. dword values read as 4 little-endian bytes, quoted
// strings as their bytes and one zero byte, hex values as raw bytes.
bool qv_registry_lookup(const std::string& key, const std::string& value, std::vector<unsigned char>* data);

// Parses the registry file again on the next lookup (tests change
// QV_REGISTRY_FILE between cases).
void qv_registry_reload(void);
