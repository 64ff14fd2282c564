#include "core/qv_redact.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool is_name_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Masks the value that follows `pos` (just after a secret name and its
// closing quote, if any) when it is an assignment; returns where scanning
// goes on.
size_t mask_assignment(std::string& s, size_t pos) {
    size_t i = pos;
    while (i < s.size() && is_blank(s[i])) ++i;
    if (i >= s.size() || s[i] != '=') return pos;
    ++i;
    while (i < s.size() && is_blank(s[i])) ++i;
    if (i >= s.size()) return i;
    if (s[i] == '\'' || s[i] == '"') {
        const char q = s[i];
        size_t end = s.find(q, i + 1);
        if (end == std::string::npos) end = s.size();
        s.replace(i + 1, end - i - 1, QV_REDACTED);
        return i + 1 + strlen(QV_REDACTED) + 1;
    }
    size_t end = i;
    while (end < s.size() && !isspace(static_cast<unsigned char>(s[end])) && s[end] != '>' && s[end] != ',' &&
           s[end] != ';')
        ++end;
    s.replace(i, end - i, QV_REDACTED);
    return i + strlen(QV_REDACTED);
}

void mask_assignments(std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        if (!is_name_char(s[i]) || (i > 0 && is_name_char(s[i - 1]))) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < s.size() && is_name_char(s[end])) ++end;
        std::string name = s.substr(i, end - i);
        size_t after = end;
        if (i > 0 && s[i - 1] == '"' && after < s.size() && s[after] == '"') ++after;
        i = qv_redact_is_secret_name(name.c_str()) ? mask_assignment(s, after) : end;
        if (i < end) i = end;
    }
}

// scheme://user:password@host
void mask_url_passwords(std::string& s) {
    size_t from = 0;
    for (;;) {
        size_t scheme = s.find("://", from);
        if (scheme == std::string::npos) return;
        size_t start = scheme + 3;
        size_t end = start;
        while (end < s.size() && !isspace(static_cast<unsigned char>(s[end])) && s[end] != '/' && s[end] != '@') ++end;
        size_t colon = s.find(':', start);
        if (end < s.size() && s[end] == '@' && colon < end) {
            s.replace(colon + 1, end - colon - 1, QV_REDACTED);
            end = colon + 1 + strlen(QV_REDACTED);
        }
        from = end;
    }
}

// A word that holds only option letters after one '-' and has a 'w' among
// them: the rest of the word after the 'w', or else the next word, is the
// password, as getopt reads it.
void mask_w_options(std::string& s) {
    bool mask_next = false;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
        size_t end = i;
        while (end < s.size() && !isspace(static_cast<unsigned char>(s[end]))) ++end;
        if (i == end) break;
        if (mask_next) {
            s.replace(i, end - i, QV_REDACTED);
            end = i + strlen(QV_REDACTED);
            mask_next = false;
        } else if (end - i >= 2 && s[i] == '-' && s[i + 1] != '-') {
            size_t w = i + 1;
            while (w < end && s[w] != 'w' && isalpha(static_cast<unsigned char>(s[w]))) ++w;
            if (w < end && s[w] == 'w') {
                if (w + 1 < end) {
                    s.replace(w + 1, end - w - 1, QV_REDACTED);
                    end = w + 1 + strlen(QV_REDACTED);
                } else {
                    mask_next = true;
                }
            }
        }
        i = end;
    }
}

}  // namespace

int qv_redact_is_secret_name(const char* name) {
    if (name == nullptr) return 0;
    std::string n;
    for (const char* p = name; *p; ++p) n += (char)tolower(static_cast<unsigned char>(*p));
    if (n == "iv" || n == "fiv") return 1;
    for (const char* word : {"pass", "secret", "token", "key", "credential"})
        if (n.find(word) != std::string::npos) return 1;
    return 0;
}

std::string qv_redact_line(const std::string& line) {
    std::string s = line;
    mask_assignments(s);
    mask_url_passwords(s);
    mask_w_options(s);
    return s;
}
