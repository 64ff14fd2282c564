// Volume snapshots: take point-in-time views of volumes (btrfs snapshots,
// or the live volume where none can be taken), map live paths into them,
// open, stat, read and copy through them, save a snapshot context to a
// metadata file so that another process can use and later delete it, and
// delete snapshots. The family is exported by name from every program: the
// sender reads through snapshots, the engine's snapshot tools take and
// remove them.
//
// Metadata file (binary, integers little-endian), 217 + count * 1576 bytes:
//   0   "qvvssdata:176", 3 zero bytes
//   16  176-byte context image: set id at 144, volume count at 160, gather
//       flag at 164; every other byte is zero (the opaque slots)
//   192 decimal text of count * 1576, zero-filled to 8 bytes (all zero for 0)
//   200 the volume records, 1576 bytes each (qv_vss_vol)
//   then 17 zero bytes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "core/qv_windows.h"

#define QV_VSS_MAGIC "qvvssdata"
#define QV_VSS_IMAGE_SIZE 176
#define QV_VSS_NAME_CHARS 260
// Snapshot context values: 0 ends the snapshots with the context that
// took them; 9 keeps them until a context naming their set deletes them.
#define QV_VSS_CTX_BACKUP 0
#define QV_VSS_CTX_PERSISTENT 9

// One volume as stored in the metadata file: the texts are UTF-16LE,
// zero-terminated and zero-filled.
struct qv_vss_vol {
    uint8_t snap_id[16];
    char16_t volume[QV_VSS_NAME_CHARS];       // mount point
    char16_t orig_volume[QV_VSS_NAME_CHARS];  // root that was snapshotted
    char16_t device[QV_VSS_NAME_CHARS];       // snapshot root, ending in '/'
};
static_assert(sizeof(qv_vss_vol) == 1576, "volume record layout");

struct qv_vss_ctx {
    uint32_t signature;
    uint8_t set_id[16];
    int32_t count;     // filled volume records
    int32_t capacity;  // records allocated
    int32_t gather;    // carried along, always 0
    int32_t context;   // QV_VSS_CTX_*
    qv_vss_vol* vols;
};

// The object layer. Each returns 0 for success, -1 (errno set) otherwise.
int qv_vssInit(int nvols, qv_vss_ctx** ctx);
int qv_vssSetContext(qv_vss_ctx* ctx, int value);
int qv_vssStartSnapshotSet(qv_vss_ctx* ctx);
int qv_vssAddToSnapshotSet(qv_vss_ctx* ctx, const char* path);
int qv_vssDoSnapshotSet(qv_vss_ctx* ctx);
int qv_vssDeleteSnapshots(qv_vss_ctx* ctx);
// True when every volume of the context is read live (no point-in-time
// copy could be taken there): its paths map onto themselves.
bool qv_vss_reads_live(const qv_vss_ctx* ctx);
// Why `path` is read live, not through a point-in-time copy of the
// context (ctx may be null: no snapshot was taken): "" when its subvolume
// (or volume) was snapshotted; otherwise a reason for the log (its file
// system takes no snapshots, btrfs refused one, its subvolume is not in
// the snapshot).
std::string qv_vss_live_reason(const qv_vss_ctx* ctx, const char* path);
// The snapshot path of an absolute live path (heap copy), NULL when the
// path lies on no volume of the context.
char* qv_vssMapPath(qv_vss_ctx* ctx, const char* path);
int qv_vssSaveSnapMetadata(const qv_vss_ctx* ctx, std::string* image);
// Parses a file image; -1 (with a reason in *why) for anything malformed.
int qv_vssLoadSnapMetadata(const unsigned char* data, size_t size, qv_vss_ctx** ctx, std::string* why);
void qv_vssFree(qv_vss_ctx** ctx);
int qv_vssQuery(int remove);
// The set id as text, the name of btrfs snapshots.
std::string qv_vss_set_text(const qv_vss_ctx* ctx);

extern "C" {
int qv_get_volname(const char* path, qv_volname* out);
// Volume strings are paths on the volumes to snapshot.
int qv_snap_volumes(const char* const* vols, int count, qv_vss_ctx** holder, int context);
int qv_snap_and_save(const char* const* vols, int count, const char* meta_path, qv_vss_ctx** holder);
// Bytes written, or -1. The file is replaced atomically, mode 0600.
int qv_save_vss_metadata(const char* path, const qv_vss_ctx* ctx);
int qv_load_vss_metadata(const char* path, qv_vss_ctx** holder);
int qv_vss_open_file(const char* path, qv_vss_ctx* ctx);
int qv_vss_stat(const char* path, qv_vss_ctx* ctx, struct stat* st);
int64_t qv_read_file_offset(int fd, int64_t offset, int64_t length, void* buf);
int qv_vss_copy_file(const char* src, const char* dst, qv_vss_ctx* ctx);
int qv_vss_close_file(int fd);
// Releases (and with bit 0 of flags first deletes) the context's snapshots;
// the holder is cleared.
void qv_destroy_snaps(int flags, qv_vss_ctx** holder);
void qv_destroy_snapdata(qv_vss_ctx** holder);
void qv_destroy_vss_handle(qv_vss_ctx** holder);
// Deletes the snapshot set and releases the context: 0, or -1 when a
// snapshot could not be deleted (or was not one of ours).
int qv_remove_snapshot(qv_vss_ctx** holder);
// Lists this system's snapshots on the machine (category 19); with a
// non-zero flag deletes them and returns how many were deleted.
int qv_query_vss(int flag);
}
