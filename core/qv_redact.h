// Masking of secrets in texts that leave the process: the support report's
// copies of the environment and of the configuration files, and the log
// lines of scheduled command lines. What is masked: values given to names
// that look secret (attributes, settings, assignments, environment
// variables), passwords inside URLs, and the argument of the tools' -w
// (password) option. Used by the scheduler and the support report.
#pragma once

#include <string>

// What stands in place of a masked value.
#define QV_REDACTED "********"

// 1 when a name (attribute, setting or variable) looks like it names a
// secret: it holds "pass", "secret", "token", "key" or "credential" in any
// case, or is "iv" or "fiv".
int qv_redact_is_secret_name(const char* name);

// The line with every value that looks secret masked: `name=value`,
// `name='value'`, `name="value"` and `"name"="value"` where the name looks
// secret, the password of `scheme://user:password@`, and the argument of a
// -w option (`-w value`, `-wvalue`, or w last in a cluster of flags).
std::string qv_redact_line(const std::string& line);
