// Access-control text of files: the SDDL text that travels in file lists
// and that the receiver applies. On Linux a descriptor is the POSIX owner,
// group and rwx bits, written as
//   O:S-1-22-1-<uid>G:S-1-22-2-<gid>D:(A;;FRFWFX;;;S-1-22-1-<uid>)(A;;FR;;;S-1-22-2-<gid>)(A;;FR;;;WD)
// (allow entries for owner, group and Everyone whose rights follow the rwx
// bits; an entry without rights is left out). Applying text maps back what
// it can: entries naming other accounts, or rights it cannot express, are
// skipped with a log line, deny entries take their bits away, and nothing
// is widened. There is no SACL on Linux; an "S:" part is ignored.
// Exported by name from every program (sender file lists, receiver).
#pragma once

#include <cstdint>
#include <cstdio>

// A descriptor in memory. Free with free().
struct qv_sd {
    uint32_t signature;  // QV_SIGNATURE while alive
    uint32_t present;    // QV_SD_* bits
    uint32_t uid;
    uint32_t gid;
    uint32_t mode;  // 0777 bits
};
#define QV_SD_OWNER 1u
#define QV_SD_GROUP 2u
#define QV_SD_DACL 4u

extern "C" {
// Allocates a descriptor buffer for the file into *sd, its size in
// *needed; does not read the descriptor. 0 or -1.
int qv_get_sd(const char* fname, void** sd, uint32_t* needed);
// Text of a descriptor (free with qv_free_ntfs_acls); *len counts the
// terminating zero, as the text travels with it.
int qv_convert_sd_to_string(const void* sd, char** text, uint32_t* len);
// Descriptor of a text (free with free()); -1 when the text is not SDDL.
int qv_convert_string_to_sd(const char* text, void** sd, uint32_t* size);
// The file's text; *len counts the terminating zero.
int qv_getacls(const char* fname, char** text, uint32_t* len);
// qv_getacls, then writes the *len bytes to the stream as one item.
int qv_saveacls(FILE* f, const char* fname, char** text, uint32_t* len);
// Applies a text to the file (owner, group, rwx bits). A symbolic link is
// refused. 0 or -1.
int qv_putacls(const char* fname, const char* text);
// Reads `len` bytes (the text with its terminating zero) from the stream
// into `buf` and applies them.
int qv_readacls(FILE* f, const char* fname, char* buf, uint32_t len);
int qv_free_ntfs_acls(char* text);
}
