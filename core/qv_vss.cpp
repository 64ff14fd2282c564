/*
 * Takes, maps, saves and deletes sets of file system snapshots through the snapshot provider. A
 * context holds one random set id and an array of volume records with UTF-16 names; vol_of turns a
 * record into the provider's form and record_vol writes it back. The order is init, set the
 * context kind, start the set, add paths, take the snapshots; then paths can be mapped into them
 * and the set saved to a metadata file, from which it can be loaded again. The extern "C"
 * functions at the end wrap these steps, log failures and release the context.
 */
#include "core/qv_vss.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/platform/qv_mounts.h"
#include "core/platform/qv_snap_provider.h"
#include "core/qv_defs.h"
#include "core/qv_durable.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_strings.h"

namespace {

// The saved file has a mark and size text at 0, the context image at 16 to 191, the length text at
// 192 to 199, and the records from 200. Saving and loading address a record by fixed offsets (id
// at 0, names at 16, 536 and 1056, ending at 1576), so a change to qv_vss_vol must be matched in
// both.
const size_t k_rec = sizeof(qv_vss_vol);
const size_t k_image_at = 16;
const size_t k_len_at = 192;
const size_t k_recs_at = 200;
// Zero bytes written after the last record. The loader does not ask for them.
const size_t k_tail = 17;
// Far above any real set; keeps a damaged file from asking for gigabytes.
const size_t k_max_file = 16u << 20;

// Lowest byte first whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
void put_u32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

uint32_t get_u32(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// UTF-16 field <-> text. false when the text does not fit or is malformed.
bool set_field(char16_t* field, const std::string& text) {
    int n = 0;
    char16_t* w = qv_mb_to_wide(text.c_str(), (int)text.size(), nullptr, &n);
    if (w == nullptr) return false;
    std::unique_ptr<char16_t, void (*)(void*)> hold(w, free);
    // One unit is kept back for the terminating zero, without which get_field would refuse the
    // field.
    if (n >= QV_VSS_NAME_CHARS) return false;
    memset(field, 0, QV_VSS_NAME_CHARS * sizeof(char16_t));
    memcpy(field, w, n * sizeof(char16_t));
    return true;
}

// An empty field counts as invalid, and so does one with no zero in it, since a damaged file could
// hold either.
bool get_field(const char16_t* field, std::string* text) {
    size_t n = 0;
    while (n < QV_VSS_NAME_CHARS && field[n]) ++n;
    if (n == 0 || n == QV_VSS_NAME_CHARS) return false;
    char* s = qv_wide_to_mb(field, (int)n);
    if (s == nullptr) return false;
    *text = s;
    free(s);
    return true;
}

// A lone "/" is kept, so the root never turns into an empty path.
std::string strip_slash(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Every use of a record passes through here, so damaged names are caught before they reach the
// provider. All three paths must be absolute. On false, `v` may be partly filled.
bool vol_of(const qv_vss_vol& r, qv_snap_vol* v) {
    if (!get_field(r.volume, &v->volume) || !get_field(r.orig_volume, &v->source) || !get_field(r.device, &v->device))
        return false;
    v->device = strip_slash(v->device);
    return v->volume[0] == '/' && v->source[0] == '/' && v->device[0] == '/';
}

// The device is stored with a trailing slash, which vol_of takes off again: "/a/b" is recorded as
// "/a/b/". That slash counts towards the length of the field.
bool record_vol(qv_vss_vol* r, const qv_snap_vol& v) {
    std::string dev = v.device == "/" ? "/" : v.device + "/";
    return set_field(r->volume, v.volume) && set_field(r->orig_volume, v.source) && set_field(r->device, dev);
}

// getrandom may deliver fewer bytes than asked or be interrupted, hence the loop. Any other
// failure ends the process, so no id is ever left partly random.
void random_bytes(uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(p + got, n - got, 0);
        if (r > 0)
            got += (size_t)r;
        else if (errno != EINTR)
            abort();
    }
}

// The providers report what went wrong; the snapshot objects log it.
int snap_take(qv_snap_vol* v, const std::string& set) {
    std::string why;
    int rc = qv_snap_take(v, set, &why);
    // Logging may change errno, and callers report the provider's value, so it is saved here and
    // restored after the log line.
    int err = errno;
    if (!why.empty()) QV_LOG(rc == 0 ? QV_LOG_INFO : QV_LOG_ERROR, "%s\n", why.c_str());
    errno = err;
    return rc;
}

int snap_remove(const qv_snap_vol& v, const std::string& set) {
    std::string why;
    int rc = qv_snap_remove(v, set, &why);
    int err = errno;
    if (rc != 0) QV_LOG(QV_LOG_ERROR, "%s\n", why.c_str());
    errno = err;
    return rc;
}

// Tells a context that is ready for use from a null or released one: qv_vssInit sets the signature
// last and qv_vssFree clears it first.
bool check(const qv_vss_ctx* ctx) { return ctx && ctx->signature == QV_SIGNATURE; }

// Deletes the snapshots of records [0, n); -1 when any could not be.
int delete_records(qv_vss_ctx* ctx, int n) {
    // A failure is remembered but does not stop the loop, so one bad record does not keep the
    // others from being deleted.
    int rc = 0;
    std::string set = qv_vss_set_text(ctx);
    for (int i = 0; i < n; ++i) {
        qv_snap_vol v;
        if (!vol_of(ctx->vols[i], &v)) {
            QV_LOG(QV_LOG_ERROR, "Snapshot record %d is damaged; nothing deleted for it\n", i);
            rc = -1;
            continue;
        }
        if (snap_remove(v, set) != 0) rc = -1;
    }
    return rc;
}

// An empty result stands for a null path or one that could not be resolved; callers test for it.
std::string absolute(const char* path) {
    char buf[4096];
    if (path == nullptr || qv_full_path(path, buf, sizeof buf) != 0) return "";
    return buf;
}

}  // namespace

std::string qv_vss_set_text(const qv_vss_ctx* ctx) {
    // The text takes 36 characters and a zero: 32 hex digits and 4 dashes.
    char t[40];
    const uint8_t* b = ctx->set_id;
    snprintf(t, sizeof t, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
             b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return t;
}

// `nvols` fixes the capacity for good, as the array never grows. The zeroed memory gives a count
// of 0, and with `nvols` 0 the array stays null. The caller releases the result with qv_vssFree.
int qv_vssInit(int nvols, qv_vss_ctx** out) {
    if (out == nullptr || nvols < 0) {
        errno = EINVAL;
        return -1;
    }
    qv_vss_ctx* ctx = static_cast<qv_vss_ctx*>(calloc(1, sizeof(qv_vss_ctx)));
    if (ctx == nullptr) return -1;
    if (nvols > 0) {
        ctx->vols = static_cast<qv_vss_vol*>(calloc((size_t)nvols, sizeof(qv_vss_vol)));
        if (ctx->vols == nullptr) {
            free(ctx);
            return -1;
        }
    }
    ctx->signature = QV_SIGNATURE;
    ctx->capacity = nvols;
    *out = ctx;
    return 0;
}

int qv_vssSetContext(qv_vss_ctx* ctx, int value) {
    if (!check(ctx)) return -1;
    ctx->context = value;
    return 0;
}

// Has to run before the snapshots are taken, since the set id goes to the provider with each one
// and is needed again to remove it.
int qv_vssStartSnapshotSet(qv_vss_ctx* ctx) {
    if (!check(ctx)) return -1;
    random_bytes(ctx->set_id, sizeof ctx->set_id);
    return 0;
}

int qv_vssAddToSnapshotSet(qv_vss_ctx* ctx, const char* path) {
    if (!check(ctx) || path == nullptr || ctx->count >= ctx->capacity) {
        errno = EINVAL;
        return -1;
    }
    std::string abs = absolute(path);
    qv_snap_vol v;
    if (abs.empty() || qv_snap_plan(abs.c_str(), &v) != 0) return -1;
    for (int i = 0; i < ctx->count; ++i) {
        qv_snap_vol other;
        // One snapshot per source is enough: two paths that plan to the same source would
        // otherwise get two records, so the second is refused with EEXIST.
        if (vol_of(ctx->vols[i], &other) && other.source == v.source) {
            errno = EEXIST;
            return -1;
        }
    }
    qv_vss_vol* r = &ctx->vols[ctx->count];
    memset(r, 0, sizeof *r);
    // vol_of rejects a record without an absolute device path, so the source stands in for it.
    v.device = v.source;  // until the snapshot is taken
    if (!record_vol(r, v)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    random_bytes(r->snap_id, sizeof r->snap_id);
    // Counted only once the record is complete, so a failed add leaves the set as it was.
    ++ctx->count;
    return 0;
}

// Takes the snapshots in record order, all or none. On failure those already taken are deleted but
// the count stays, so the caller must zero it before qv_vssFree, or a backup context would try to
// delete them again.
int qv_vssDoSnapshotSet(qv_vss_ctx* ctx) {
    if (!check(ctx)) return -1;
    std::string set = qv_vss_set_text(ctx);
    for (int i = 0; i < ctx->count; ++i) {
        qv_snap_vol v;
        bool ok = vol_of(ctx->vols[i], &v);
        v.device.clear();
        if (ok) ok = snap_take(&v, set) == 0;
        if (ok && !record_vol(&ctx->vols[i], v)) {
            // Too long to record: the snapshot could never be found again.
            snap_remove(v, set);
            errno = ENAMETOOLONG;
            ok = false;
        }
        if (!ok) {
            // The clean-up calls the provider and the logger, either of which may change errno;
            // the caller should see the first cause.
            int e = errno;
            // An incomplete set is not kept: nothing would ever remove it.
            delete_records(ctx, i);
            errno = e;
            return -1;
        }
        if (qv_snap_is_live(v))
            QV_LOG(QV_LOG_INFO, "Snapshot of %s reads the live volume %s: no point-in-time copy\n", v.source.c_str(),
                   v.volume.c_str());
    }
    return 0;
}

// The records stay counted afterwards. Callers that go on to free the context set the count to 0
// first, so a backup context does not delete its set twice.
int qv_vssDeleteSnapshots(qv_vss_ctx* ctx) {
    if (!check(ctx)) return -1;
    return delete_records(ctx, ctx->count);
}

// True only when every record reads its live volume. One real snapshot or one damaged record makes
// it false; a valid context with no records gives true.
bool qv_vss_reads_live(const qv_vss_ctx* ctx) {
    if (!check(ctx)) return false;
    for (int i = 0; i < ctx->count; ++i) {
        qv_snap_vol v;
        if (!vol_of(ctx->vols[i], &v) || !qv_snap_is_live(v)) return false;
    }
    return true;
}

// Returns a phrase for a message saying why `path` is read live, or an empty text when a real
// snapshot covers it. `ctx` may be null, which is taken to mean that no snapshot could be made.
std::string qv_vss_live_reason(const qv_vss_ctx* ctx, const char* path) {
    std::string abs = absolute(path);
    qv_snap_vol want;
    qv_mount m;
    if (abs.empty() || qv_snap_plan(abs.c_str(), &want) != 0 || qv_mount_of(abs.c_str(), &m) != 0)
        return "it could not be looked at";
    const std::string fs = "its file system (" + m.fstype + " at " + m.mount_point + ")";
    // Without a valid context, a fixed volume passes on to the next line even when it is not
    // btrfs, and gets the broader reason.
    if (!qv_mount_is_fixed(m) || (m.fstype != "btrfs" && check(ctx))) return fs + " takes no snapshots";
    if (!check(ctx)) return "no snapshot of " + want.source + " could be taken";
    for (int i = 0; i < ctx->count; ++i) {
        qv_snap_vol v;
        if (!vol_of(ctx->vols[i], &v) || v.source != want.source) continue;
        return qv_snap_is_live(v) ? "btrfs refused a snapshot of " + v.source + " (see qvsnap's log)" : "";
    }
    return "its subvolume " + want.source + " is not in the job's snapshot";
}

// Finds the record with the longest source that contains the path and puts the rest of the path
// behind its device. With sources "/" and "/home", "/home/a/b" takes the second, and "a/b" is
// joined to its device. The caller frees the result; nullptr means that no record covers the path.
char* qv_vssMapPath(qv_vss_ctx* ctx, const char* path) {
    if (!check(ctx) || path == nullptr) return nullptr;
    std::string abs = absolute(path);
    if (abs.empty()) return nullptr;
    int best = -1;
    size_t best_len = 0;
    qv_snap_vol hit;
    for (int i = 0; i < ctx->count; ++i) {
        qv_snap_vol v;
        if (!vol_of(ctx->vols[i], &v)) continue;
        const std::string& src = v.source;
        // The character after the prefix must be a slash, so "/homework" does not count as lying
        // inside "/home".
        bool inside = src == "/" || abs == src ||
                      (abs.compare(0, src.size(), src) == 0 && abs.size() > src.size() && abs[src.size()] == '/');
        if (inside && (best < 0 || src.size() > best_len)) {
            best = i;
            best_len = src.size();
            hit = v;
        }
    }
    if (best < 0) {
        printf("file %s not in any snaped volume\n", abs.c_str());
        return nullptr;
    }
    // The root source already ends in the slash, so only one character is cut there.
    std::string rel = hit.source == "/" ? abs.substr(1) : abs.substr(hit.source.size());
    while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
    std::string mapped = rel.empty() ? hit.device : qv_path_join(hit.device, rel);
    return strdup(mapped.c_str());
}

// Builds the file image in memory, zero-filled first so that gaps and terminators need no writing.
// The context kind is not stored; the loader sets it.
int qv_vssSaveSnapMetadata(const qv_vss_ctx* ctx, std::string* image) {
    if (!check(ctx) || image == nullptr) return -1;
    size_t len = (size_t)ctx->count * k_rec;
    if (len > 9999999) return -1;  // the length text has room for 7 digits
    image->assign(k_recs_at + len + k_tail, '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&(*image)[0]);
    char head[16];
    snprintf(head, sizeof head, "%s:%d", QV_VSS_MAGIC, QV_VSS_IMAGE_SIZE);
    memcpy(p, head, strlen(head));
    memcpy(p + k_image_at + 144, ctx->set_id, 16);
    put_u32(p + k_image_at + 160, (uint32_t)ctx->count);
    put_u32(p + k_image_at + 164, (uint32_t)ctx->gather);
    // An empty set leaves the length text blank, which the loader reads as 0. Such an image is 200
    // + 0 + 17 = 217 bytes long.
    if (len) {
        std::string lt = std::to_string(len);
        memcpy(p + k_len_at, lt.data(), lt.size());
    }
    for (int i = 0; i < ctx->count; ++i) {
        unsigned char* r = p + k_recs_at + (size_t)i * k_rec;
        const qv_vss_vol& v = ctx->vols[i];
        memcpy(r, v.snap_id, 16);
        const char16_t* fields[3] = {v.volume, v.orig_volume, v.device};
        for (int f = 0; f < 3; ++f)
            for (int c = 0; c < QV_VSS_NAME_CHARS; ++c) {
                // Each UTF-16 unit is split by hand, low byte first, to match how the loader joins
                // them.
                r[16 + f * 520 + c * 2] = (unsigned char)(fields[f][c] & 0xFF);
                r[16 + f * 520 + c * 2 + 1] = (unsigned char)(fields[f][c] >> 8);
            }
    }
    return 0;
}

// Checks the sizes and counts before it allocates anything, and sets `*out` only on success. On
// failure errno is EINVAL and `*why`, which must not be null, holds the reason.
int qv_vssLoadSnapMetadata(const unsigned char* d, size_t size, qv_vss_ctx** out, std::string* why) {
    auto fail = [why](const char* reason) {
        *why = reason;
        errno = EINVAL;
        return -1;
    };
    if (size < 10 || memcmp(d, QV_VSS_MAGIC, 9) != 0) return fail("no qvvssdata mark");
    // The search stops at byte 16, where the context image begins.
    const unsigned char* colon = static_cast<const unsigned char*>(memchr(d, ':', size < 16 ? size : 16));
    if (colon == nullptr) return fail("no colon after the mark");
    size_t pos = (size_t)(colon - d) + 1, n = 0, digits = 0;
    while (pos + digits < size && isdigit(d[pos + digits]) && digits < 6) n = n * 10 + (d[pos + digits++] - '0');
    if (digits == 0 || n != QV_VSS_IMAGE_SIZE) return fail("context image size is not 176");
    // Offsets are rounded up to a multiple of 8. With the colon at 9, pos is 10 and the image
    // starts at 16; 16 + 176 = 192 is the length text, and the records follow at 200.
    size_t image = (pos + 7) / 8 * 8;
    size_t len_at = (image + n + 7) / 8 * 8;
    size_t recs_at = len_at + 8;
    if (size < recs_at) return fail("shorter than its header");
    const unsigned char* lt = d + len_at;
    size_t l = 0, k = 0;
    // At most 7 digits and a zero fit the 8 bytes, so `l` stays below 10000000 and cannot
    // overflow.
    for (; k < 8 && lt[k]; ++k) {
        if (!isdigit(lt[k])) return fail("length text is not a number");
        l = l * 10 + (lt[k] - '0');
    }
    if (k == 8) return fail("length text is not terminated");
    if (l % k_rec != 0) return fail("length is not a whole number of records");
    uint32_t count = get_u32(d + image + 160);
    // The count is stored twice, as a number and through the length. Once both agree it is bounded
    // by the 7-digit length, so the cast to int below loses nothing.
    if ((size_t)count != l / k_rec) return fail("length disagrees with the volume count");
    if (size < recs_at + l) return fail("shorter than the records it declares");
    qv_vss_ctx* ctx = nullptr;
    if (qv_vssInit((int)count, &ctx) != 0) return fail("out of memory");
    memcpy(ctx->set_id, d + image + 144, 16);
    ctx->gather = (int32_t)get_u32(d + image + 164);
    // Set before any record is read: if a later record is damaged, qv_vssFree must release the
    // memory without deleting snapshots on disk.
    ctx->context = QV_VSS_CTX_PERSISTENT;
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char* r = d + recs_at + (size_t)i * k_rec;
        qv_vss_vol& v = ctx->vols[i];
        memcpy(v.snap_id, r, 16);
        char16_t* fields[3] = {v.volume, v.orig_volume, v.device};
        for (int f = 0; f < 3; ++f)
            for (int c = 0; c < QV_VSS_NAME_CHARS; ++c)
                fields[f][c] = (char16_t)(r[16 + f * 520 + c * 2] | r[16 + f * 520 + c * 2 + 1] << 8);
        qv_snap_vol sv;
        if (!vol_of(v, &sv)) {
            qv_vssFree(&ctx);
            return fail("a volume record holds no valid paths");
        }
        // Raised record by record, so the count covers only records that vol_of has accepted.
        ++ctx->count;
    }
    *out = ctx;
    return 0;
}

void qv_vssFree(qv_vss_ctx** holder) {
    if (holder == nullptr || *holder == nullptr) return;
    qv_vss_ctx* ctx = *holder;
    // A holder whose signature does not match is only set to null; its memory is not touched.
    if (ctx->signature == QV_SIGNATURE) {
        // Snapshots of the backup context live only as long as their context.
        if (ctx->context == QV_VSS_CTX_BACKUP && ctx->count > 0) delete_records(ctx, ctx->count);
        ctx->signature = 0;
        free(ctx->vols);
        free(ctx);
    }
    *holder = nullptr;
}

// Lists every snapshot the provider knows, not just those of one context. Returns the number
// removed, 0 when only listing, and stops with -1 at the first removal that fails.
int qv_vssQuery(int remove) {
    std::vector<qv_snap_vol> found;
    std::vector<std::string> sets;
    if (qv_snap_list(&found, &sets) != 0) return -1;
    int n = 0;
    for (size_t i = 0; i < found.size(); ++i) {
        QV_LOG(QV_LOG_INFO, "Snapshot %s of %s\n", found[i].device.c_str(), found[i].source.c_str());
        if (!remove) continue;
        if (snap_remove(found[i], sets[i]) != 0) return -1;
        ++n;
    }
    return n;
}

extern "C" {

int qv_get_volname(const char* path, qv_volname* out) {
    if (out == nullptr || path == nullptr) return -1;
    std::string abs = absolute(path);
    // A mount point that would not fit `root` with its zero is refused, so the name is never cut
    // short.
    qv_mount m;
    if (abs.empty() || qv_mount_of(abs.c_str(), &m) != 0 || m.mount_point.size() >= sizeof out->root) {
        QV_LOG(QV_LOG_ERROR, "%s Could not get absolute path!\n", path);
        return -1;
    }
    snprintf(out->root, sizeof out->root, "%s", m.mount_point.c_str());
    return 0;
}

// Runs the whole sequence for `count` paths. `*holder` is set only on success, and the caller then
// owns the context.
int qv_snap_volumes(const char* const* vols, int count, qv_vss_ctx** holder, int context) {
    if (vols == nullptr || count <= 0 || holder == nullptr) return -1;
    qv_vss_ctx* ctx = nullptr;
    if (qv_vssInit(count, &ctx) != 0) {
        QV_LOG(QV_LOG_ERROR, "Error in Initializing VSS\n");
        return -1;
    }
    qv_vssSetContext(ctx, context);
    QV_LOG(QV_LOG_DEBUG, "qv_vssSetContext success\n");
    qv_vssStartSnapshotSet(ctx);
    QV_LOG(QV_LOG_DEBUG, "qv_vssStartSnapshotSet success\n");
    QV_LOG(QV_LOG_DEBUG, "Numvols: %d\n", count);
    for (int i = 0; i < count; ++i) {
        if (qv_vssAddToSnapshotSet(ctx, vols[i]) != 0) {
            QV_LOG(QV_LOG_ERROR, "Error in qv_vssAddToSnapshotSet: %lu[0x%X]\n", (unsigned long)errno, (unsigned)errno);
            QV_LOG_ERRNO(vols[i] ? vols[i] : "(null)");
            ctx->count = 0;  // nothing taken yet
            qv_vssFree(&ctx);
            return -1;
        }
        QV_LOG(QV_LOG_DEBUG, "Added  volume to snapshot set\n");
    }
    QV_LOG(QV_LOG_DEBUG, "qv_vssAddToSnapshotSet success\n");
    QV_LOG(QV_LOG_DEBUG, "Taking snapshots\n");
    if (qv_vssDoSnapshotSet(ctx) != 0) {
        QV_LOG(QV_LOG_ERROR, "Error in DoSnapshotSet: %lu\n", (unsigned long)errno);
        ctx->count = 0;  // what was taken is already deleted
        qv_vssFree(&ctx);
        return -1;
    }
    QV_LOG(QV_LOG_DEBUG, "qv_vssDoSnapshotSet success\n");
    *holder = ctx;
    return 0;
}

// When only the save fails, the result is -1 but `*holder` is already set, so the caller still has
// the context to release.
int qv_snap_and_save(const char* const* vols, int count, const char* meta_path, qv_vss_ctx** holder) {
    if (qv_snap_volumes(vols, count, holder, QV_VSS_CTX_PERSISTENT) != 0) return -1;
    return qv_save_vss_metadata(meta_path, *holder) < 0 ? -1 : 0;
}

// Returns the number of bytes written, not 0, so callers test for a negative result. The file is
// readable by its owner only.
int qv_save_vss_metadata(const char* path, const qv_vss_ctx* ctx) {
    if (path == nullptr || !check(ctx)) return -1;
    std::string image;
    if (qv_vssSaveSnapMetadata(ctx, &image) != 0) {
        QV_LOG(QV_LOG_ERROR, "SaveSnapMetadata failed\n");
        return -1;
    }
    // Replaced whole, so that a reader never sees half a file and a crash
    // never leaves one.
    qv_durable d;
    if (qv_durable_open(&d, path, nullptr) != 0) {
        QV_LOG(QV_LOG_ERROR, "Error opening %s\n", path);
        return -1;
    }
    if (qv_durable_write(&d, image.data(), image.size()) != 0 || qv_durable_commit(&d, path, 0600) != 0) {
        QV_LOG(QV_LOG_ERROR, "Write to %s failed\n", path);
        return -1;
    }
    QV_LOG(QV_LOG_INFO, "Wrote %d bytes to %s\n", (int)image.size(), path);
    return (int)image.size();
}

int qv_load_vss_metadata(const char* path, qv_vss_ctx** holder) {
    if (path == nullptr || holder == nullptr) return -1;
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno) QV_LOG_ERRNO(path);
        return -1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        QV_LOG(QV_LOG_ERROR, "Error opening %s\n", path);
        return -1;
    }
    std::vector<unsigned char> data;
    // Checked again on the open descriptor, since the path may have come to name another file
    // after the first stat.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (size_t)st.st_size <= k_max_file;
    if (ok) {
        data.resize((size_t)st.st_size);
        size_t done = 0;
        while (ok && done < data.size()) {
            ssize_t r = read(fd, data.data() + done, data.size() - done);
            if (r < 0 && errno == EINTR) continue;
            // An end of file before the expected size is a failure too, so a file that shrinks
            // while being read is not parsed.
            ok = r > 0;
            if (ok) done += (size_t)r;
        }
        if (!ok) QV_LOG(QV_LOG_ERROR, "Error reading %s\n", path);
    }
    close(fd);
    std::string why = "not a regular file of a sensible size";
    if (ok && qv_vssLoadSnapMetadata(data.data(), data.size(), holder, &why) == 0) return 0;
    QV_LOG(QV_LOG_ERROR, "LoadSnapMetadata from %s failed(%d)\n", path, EINVAL);
    QV_LOG(QV_LOG_ERROR, "%s: %s\n", path, why.c_str());
    return -1;
}

// Bit 0 of `flags` asks for the snapshots to be deleted as well. Zeroing the count then keeps
// qv_vssFree from deleting them a second time.
void qv_destroy_snaps(int flags, qv_vss_ctx** holder) {
    if (holder == nullptr || *holder == nullptr) return;
    if (flags & 1) {
        qv_vssDeleteSnapshots(*holder);
        (*holder)->count = 0;
    }
    qv_vssFree(holder);
}

void qv_destroy_snapdata(qv_vss_ctx** holder) { qv_destroy_snaps(1, holder); }

// Persistent snapshots survive this call, but a backup context still deletes its own inside
// qv_vssFree.
void qv_destroy_vss_handle(qv_vss_ctx** holder) { qv_destroy_snaps(0, holder); }

// The context is released even when a deletion fails; the result is then the only sign that
// something was left behind.
int qv_remove_snapshot(qv_vss_ctx** holder) {
    if (holder == nullptr || !check(*holder)) return -1;
    int r = qv_vssDeleteSnapshots(*holder);
    (*holder)->count = 0;
    qv_vssFree(holder);
    return r;
}

int qv_query_vss(int flag) {
    int r = qv_vssQuery(flag);
    QV_LOG(QV_LOG_ERROR, r < 0 ? "qv_vssQuery failed\n" : "qv_vssQuery success\n");
    // The number removed is passed on only when removal was asked for; a plain listing gives 0 or
    // -1.
    return flag ? r : (r < 0 ? -1 : 0);
}

}  // extern "C"
