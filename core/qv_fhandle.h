// File I/O that the transport and the synchronisation stand on: reads and
// writes of any length at 64-bit offsets cut into QV_MAX_READ pieces,
// whole-file and ranged reads into fresh buffers, file copies, the small
// file-handle record qv_file, and the stat text that travels in every
// file-list entry. Reads go through the snapshot-aware open, so a file that
// is open elsewhere is read from the current snapshot when there is one.
// Buffers handed out are allocated with malloc; the caller frees them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "core/qv_defs.h"

// Whole-file reads hold the file in memory: larger files are refused.
#define QV_MAX_WHOLE_READ 0x40000000LL

// Largest length-prefixed record read back from a descriptor.
#define QV_MAX_LENBUF 0x4000000U

// Room for the stat text.
#define QV_STAT_TEXT_SIZE 256

struct qv_file {
    uint32_t signature;  // QV_FILE_SIGNATURE while open
    char* fname;         // owned; set by the caller before opening
    unsigned char* buffer;
    uint32_t piece_len;  // length of the last piece copied
    uint32_t reserved;
    int fd;  // -1 when closed
    int64_t pos;
    int64_t end;
    int32_t error;   // errno of the last failed open
    struct stat st;  // filled when the file is opened
};

// The piece size: QV_MAX_READ / "maxreadsize" (qv_settings_get).
int qv_max_read(void);

void qv_file_set_signature(qv_file* f);
int qv_file_check_signature(const qv_file* f);

// Opens f->fname read-write, creating it (mode 0600) and making a read-only
// file writable for its owner first. A handle already open is left alone.
// 0, or -1 with f->error set.
int qv_file_open_rw(qv_file* f);

// Opens f->fname for reading through the snapshot-aware open. 0 or -1.
int qv_file_open_read(qv_file* f);

// Closes the descriptor and frees fname and buffer; the record stays the
// caller's. A record without the signature is only logged.
void qv_file_close(qv_file* f);

// Writes `len` bytes at `offset` (offset < 0: at the current position) in
// QV_MAX_READ pieces; a piece written in part goes on with its rest. An
// explicit offset leaves the descriptor's position alone. Returns len, or
// -1 with errno saying why (ENOSPC once the file system is full).
long qv_write_at(const void* buf, int64_t offset, long len, int fd);

// Reads `size` bytes at `offset` (offset < 0: from the current position)
// into *buf, allocated zeroed here when null. Returns size, or -1; an end of
// file before `size` bytes sets *eof (when given) and gives -1, so a shrunken
// file is told from an I/O error.
long qv_read_at(unsigned char** buf, int64_t offset, long size, int fd, int* eof);

// Reads exactly `size` bytes at the current position: size, 0 with *eof set
// when the descriptor is at its end, -1 otherwise.
long qv_read_exact(int fd, void* buf, long size, int* eof);

// Big-endian u32 and length-prefixed records at the current position.
int qv_fd_write_u32(int fd, uint32_t value);
long qv_fd_write_lenbuf(int fd, const void* buf, uint32_t len);
int qv_fd_read_u32(int fd, uint32_t* value, int* eof);
// A length above QV_MAX_LENBUF is refused before anything is allocated.
long qv_fd_read_lenbuf(int fd, unsigned char** buf, uint32_t* len, int* eof);

int64_t qv_fd_tell(int fd);
int qv_fd_rewind(int fd);

// Reads at most `max` bytes (max < 0: the whole file) at `offset` into *buf
// (allocated here when null; a caller's buffer must hold the count + 2). The
// data are always followed by two zero bytes. Returns the count (0 for an
// empty file, *buf untouched) or -1; files above QV_MAX_WHOLE_READ are
// refused.
int64_t qv_read_file(const char* path, unsigned char** buf, int64_t max, int64_t offset);

// Reads `count` bytes at `offset`. *fd <= 0 with a path: the file is opened
// here and stays open in *fd for further ranges (closed and set to 0 again
// when the read fails). Returns count or -1.
long qv_read_file_range(const char* path, int* fd, int64_t offset, long count, unsigned char** buf);

// The stat text "size mtime mode uid gid attributes" (mode & 0xFFF).
void qv_stat_to_text(const struct stat* st, char* buf, size_t size, long attributes);

// Parses the stat text into the size, mtime, mode, uid and gid of *st (other
// fields untouched) and *attributes. 0, or -1 when a field is missing or not
// a number; *st is then unchanged.
int qv_text_to_stat(const char* text, struct stat* st, long* attributes);

// Copies a file to `dest`, which is replaced as a whole: the data go to a
// temporary file beside it that is synced and renamed over it. 0 or -1.
int qv_copy_file(const char* src, const char* dest);

// Copies the whole of `src` into `dst` (each opened when not open yet),
// truncating `dst` first. 0 or -1.
int qv_file_copy_content(qv_file* src, qv_file* dst);

// Copies `count` bytes (<= 0: to the end) from one descriptor to another,
// each positioned first when its offset is not negative; with `uncompress`
// every piece is a zlib stream of its own. 0 or -1.
int qv_copy_fd_range(int src_fd, int64_t src_offset, int64_t count, int dst_fd, int64_t dst_offset, int uncompress);
