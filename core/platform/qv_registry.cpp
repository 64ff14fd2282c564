/*
 * Answers value look-ups from a text file that is parsed into nested maps: key path, then value
 * name, then bytes. The first look-up parses the whole file under the mutex, and later ones search
 * the maps until a reload clears the loaded flag. Names go through the same lower-casing when
 * stored and when sought, so a change to one side must be made to the other.
 */
#include "core/platform/qv_registry.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace {

using Values = std::map<std::string, std::vector<unsigned char>>;

// The registry file as read, loaded at the first look-up after a reload.
struct Registry {
    std::mutex mu;  // guards the fields below
    bool loaded = false;
    std::map<std::string, Values> keys;  // lower-case key path -> values
};
Registry g;

std::string lower(std::string s) {
    // The cast matters because tolower is undefined for negative values, which bytes above 127
    // become where char is signed.
    for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// "HKEY_LOCAL_MACHINE\SOFTWARE\X" and "SOFTWARE\X" name the same key.
std::string normalise_key(const std::string& key) {
    // Lower-casing comes first so that the prefix matches in any case:
    // "HKEY_LOCAL_MACHINE\Software\X\" ends as "software\x". Other root names stay part of the
    // key.
    std::string k = lower(key);
    static const std::string hklm = "hkey_local_machine\\";
    if (k.compare(0, hklm.size(), hklm) == 0) k.erase(0, hklm.size());
    while (!k.empty() && k.back() == '\\') k.pop_back();
    return k;
}

// Reads a quoted text starting at s[*pos] == '"', with \\ and \" escapes.
bool parse_quoted(const std::string& s, size_t* pos, std::string* out) {
    if (*pos >= s.size() || s[*pos] != '"') return false;
    out->clear();
    for (size_t i = *pos + 1; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            // The escaped character is taken literally whatever it is, so \n yields the letter n.
            out->push_back(s[++i]);
        } else if (s[i] == '"') {
            *pos = i + 1;
            return true;
        } else {
            out->push_back(s[i]);
        }
    }
    // Without a closing quote *pos is unchanged, though `out` already holds the partial text.
    return false;
}

// The form of the text picks the decoder: quoted, dword or hex. On false `out` may hold some
// bytes, so callers must discard it.
bool parse_data(const std::string& text, std::vector<unsigned char>* out) {
    out->clear();
    if (!text.empty() && text[0] == '"') {
        size_t pos = 0;
        std::string str;
        if (!parse_quoted(text, &pos, &str) || pos != text.size()) return false;
        out->assign(str.begin(), str.end());
        out->push_back(0);
        return true;
    }
    std::string t = lower(text);
    if (t.compare(0, 6, "dword:") == 0) {
        std::string digits = t.substr(6);
        // Eight hex digits are 32 bits, so strtoul cannot overflow here.
        if (digits.empty() || digits.size() > 8) return false;
        for (char c : digits)
            if (!isxdigit(static_cast<unsigned char>(c))) return false;
        unsigned long v = strtoul(digits.c_str(), nullptr, 16);
        // Lowest byte first: dword:00000102 is stored as 02 01 00 00.
        for (int i = 0; i < 4; ++i) out->push_back(static_cast<unsigned char>(v >> (8 * i)));
        return true;
    }
    // hex: and the typed hex(N): forms hold raw bytes.
    size_t colon = t.find(':');
    if (colon == std::string::npos || t.compare(0, 3, "hex") != 0) return false;
    std::string type = t.substr(0, colon);
    // A length above 5 requires something between the parentheses, since "hex()" is exactly 5
    // long. The type itself is not kept.
    if (type != "hex" && !(type.size() > 5 && type.compare(0, 4, "hex(") == 0 && type.back() == ')')) return false;
    std::string bytes = t.substr(colon + 1);
    size_t i = 0;
    while (i < bytes.size()) {
        while (i < bytes.size() && isspace(static_cast<unsigned char>(bytes[i]))) ++i;
        if (i >= bytes.size()) break;
        if (i + 1 >= bytes.size() || !isxdigit(static_cast<unsigned char>(bytes[i])) ||
            !isxdigit(static_cast<unsigned char>(bytes[i + 1])))
            return false;
        out->push_back(static_cast<unsigned char>(strtoul(bytes.substr(i, 2).c_str(), nullptr, 16)));
        i += 2;
        while (i < bytes.size() && isspace(static_cast<unsigned char>(bytes[i]))) ++i;
        // A comma must separate bytes, but one after the last byte is accepted: "01,02," gives two
        // bytes. No digits at all gives empty data and still succeeds.
        if (i < bytes.size()) {
            if (bytes[i] != ',') return false;
            ++i;
        }
    }
    return true;
}

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Bad lines are ignored; the first one is reported once on standard error
// (the logger may not be usable yet while settings are being read).
void load(Registry* reg) {
    // Set before the file is opened, so a missing file counts as an empty registry and is not
    // tried again until a reload.
    reg->loaded = true;
    reg->keys.clear();
    // A raw read: this variable says where the registry values live, and
    // the settings accessor in core stands on them.
    const char* path = getenv("QV_REGISTRY_FILE");
    if (!path || !*path) path = QV_REGISTRY_DEFAULT_FILE;
    std::ifstream in(path);
    if (!in) return;

    std::string line, current;
    bool have_key = false;
    int lineno = 0, bad = 0, first_bad = 0;
    while (std::getline(in, line)) {
        // Kept apart from lineno, which moves on as continuation lines are joined, so an error
        // names the line where the entry began.
        int start_line = ++lineno;
        // Long hex values continue on the next line after a trailing backslash.
        while (!line.empty() && line.back() == '\\' && line.find('=') != std::string::npos) {
            std::string next;
            if (!std::getline(in, next)) break;
            ++lineno;
            line.pop_back();
            line += trim(next);
        }
        std::string t = trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#' || t.compare(0, 8, "REGEDIT4") == 0 ||
            t.compare(0, 23, "Windows Registry Editor") == 0)
            continue;
        if (t[0] == '[') {
            if (t.back() != ']') {
                if (!bad++) first_bad = start_line;
                // Values below a broken header must not land in the previous key, so they are
                // rejected until a valid header follows.
                have_key = false;
                continue;
            }
            current = normalise_key(t.substr(1, t.size() - 2));
            have_key = true;
            reg->keys[current];
            continue;
        }
        size_t pos = 0;
        std::string name;
        std::vector<unsigned char> data;
        if (!have_key || !parse_quoted(t, &pos, &name)) {
            if (!bad++) first_bad = start_line;
            continue;
        }
        std::string rest = trim(t.substr(pos));
        if (rest.empty() || rest[0] != '=' || !parse_data(trim(rest.substr(1)), &data)) {
            if (!bad++) first_bad = start_line;
            continue;
        }
        // A repeated name overwrites the earlier value, while a repeated key header adds to the
        // values already there.
        reg->keys[current][lower(name)] = data;
    }
    if (bad)
        fprintf(stderr, "registry file %s: syntax error at line %d (%d bad line%s ignored)\n", path, first_bad, bad,
                bad == 1 ? "" : "s");
}

}  // namespace

bool qv_registry_lookup(const std::string& key, const std::string& value, std::vector<unsigned char>* data) {
    std::lock_guard<std::mutex> lock(g.mu);
    if (!g.loaded) load(&g);
    // Uses find rather than [] so that a miss adds no entry; `data` is written only on success.
    auto k = g.keys.find(normalise_key(key));
    if (k == g.keys.end()) return false;
    auto v = k->second.find(lower(value));
    if (v == k->second.end()) return false;
    *data = v->second;
    return true;
}

void qv_registry_reload(void) {
    std::lock_guard<std::mutex> lock(g.mu);
    g.loaded = false;
}
