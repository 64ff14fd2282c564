/*
 * Turns rows into the two list messages of a sync, the file list and the digest list, and reads
 * them back. For a file list the files are looked at first, in parallel, and then packed in row
 * order into one buffer whose header is completed last. A row's index travels as its fid, and
 * digests and POSIX records refer to their file by it. Reading checks counts and lengths against
 * the bytes left before using them; a file list yields a complete table of rows or none, while a
 * digest list fills in rows that exist already.
 */
#include "transport/qv_syncbody.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/qv_cbuf.h"
#include "core/qv_defs.h"
#include "core/qv_digest.h"
#include "core/qv_fhandle.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_parallel.h"
#include "core/qv_posixmeta.h"
#include "core/qv_util.h"
#include "core/qv_windows.h"
#include "core/qvntfsacls.h"
#include "core/vsscp.h"
#include "transport/qv_sql.h"
#include "transport/qv_transmsg.h"

namespace {

// The smallest file-list entry: fid, four strings of length 0, kind, ACL
// length and iotype. Bounds n before the array is walked.
constexpr size_t kMinFileEntry = 8 * 4;
// The smallest digest-list entry: fid and an absent text.
constexpr size_t kMinMd5Entry = 2 * 4;

// The look, the count n and both packing loops ask this same question. If the answer for a row
// changed in between, n would no longer match the entries that follow it.
bool listed(const qv_row* r) { return r && !r->skip && r->readable == 0; }

// A new list buffer: the reserve and a header with the framing defaults.
int start_message(qv_cbuf** holder) {
    // A holder that already has a buffer is left as it is, header included.
    if (*holder) return 0;
    if (qv_cbuf_init(holder, 0) != 0 || qv_cbuf_grow(*holder, QV_SYNC_LIST_RESERVE) != 0) {
        qv_cbuf_destroy(holder);
        return -1;
    }
    qv_pmsg hdr;
    hdr.data = nullptr;
    qv_pmsg_init(&hdr, 0, 0);
    unsigned char wire[QV_PMSG_HDR_SIZE];
    qv_pmsg_hton(&hdr, wire);
    // The header takes its place now, so that what follows lands behind it; finish_message puts
    // the lengths in once they are known.
    if (qv_cbuf_put(*holder, wire, QV_PMSG_HDR_SIZE) != 0) {
        qv_cbuf_destroy(holder);
        return -1;
    }
    return 0;
}

// Total length and data length into the header at the front of the buffer.
void finish_message(qv_cbuf* buf) {
    // `used` counts the header too. With 100 bytes behind it, total_len is the header's size plus
    // 100, and data_len and udata_len are 100.
    qv_pmsg hdr;
    hdr.data = nullptr;
    qv_pmsg_ntoh(buf->data, &hdr);
    hdr.total_len = (uint32_t)buf->used;
    hdr.data_len = (uint32_t)(buf->used - QV_PMSG_HDR_SIZE);
    hdr.udata_len = hdr.data_len;
    qv_pmsg_hton(&hdr, buf->data);
}

// The length counts the ending zero byte: "ab" travels as length 3, and null as an empty text of
// length 1.
int put_text(qv_cbuf* buf, const char* s) {
    if (!s) s = "";
    return qv_cbuf_put_lbytes(buf, s, (uint32_t)strlen(s) + 1);
}

void mark_failed(qv_row* r) {
    r->status = 1;
    r->numfailures++;
}

// `p` must not be past `end`, or the difference wraps to a huge size and the bounds tests built on
// it pass.
size_t left(const unsigned char* p, const unsigned char* end) { return (size_t)(end - p); }

// The logged part of a look that failed, as the packing meets it.
void log_failed_look(const qv_entry_look& e) {
    // A file that has gone is not logged as an error here, and neither is a look that left no
    // errno.
    if (!qv_gone_error(e.err) && e.err != 0) QV_LOG(QV_LOG_ERROR, "error: stat %s %s\n", e.path, strerror(e.err));
}

// Writes the fields in the order qv_unpack_file_entry reads them, except the iotype, which the
// list packing adds. A failure can leave part of an entry in the buffer, so the buffer cannot be
// sent after one.
int put_entry(qv_cbuf* buf, const char* name, const char* oldname, uint32_t fid, const qv_entry_look& e,
              struct stat* st_out) {
    if (qv_cbuf_put_u32(buf, fid) != 0 || put_text(buf, name) != 0 || put_text(buf, oldname) != 0) return -1;
    if (e.rc != 0) {
        log_failed_look(e);
        return -1;
    }
    *st_out = e.st;
    if (put_text(buf, "") != 0) return -1;  // aux text
    return (put_text(buf, e.stext) == 0 && qv_cbuf_put_u32(buf, (uint32_t)e.kind) == 0 &&
            qv_cbuf_put_u32(buf, e.acl ? e.acllen : 0) == 0 && (!e.acl || qv_cbuf_put(buf, e.acl, (int)e.acllen) == 0))
               ? 0
               : -1;
}

}  // namespace

// The look owns its ACL and its POSIX record. Code that takes one over must set the pointer here
// to null, as qv_pack_file_list_looked does.
qv_entry_look::~qv_entry_look() {
    if (acl) qv_free_ntfs_acls(acl);
    qv_posix_meta_free(posix);
}

// Gathers what an entry says about one file, without touching a buffer. rc becomes 0 only at the
// very end, so an early return never passes for a good look. The name is kept as a pointer and
// must outlive `e`. Several threads run this at once, each with a look of its own.
void qv_look_file_entry(const char* name, bool is_delete, qv_entry_look* e, bool posix) {
    // The receiver's delete handling ignores what follows, but the fields
    // must be there: a delete of a vanished file describes the base directory.
    e->path = name;
    struct stat lst;
    // lstat tells a link from what it points to, which the kind and the POSIX record depend on.
    int rc = lstat(e->path, &lst);
    if (rc == 0 && !S_ISREG(lst.st_mode) && !S_ISDIR(lst.st_mode))
        e->what = S_ISLNK(lst.st_mode) ? QV_LOOK_LINK : QV_LOOK_SPECIAL;
    if (rc == 0 && posix && e->what != QV_LOOK_PLAIN)
        e->st = lst;  // a link is listed as itself
    else if (rc == 0)
        rc = qv_stat_snap_after_lstat(e->path, &lst, &e->st);
    if (rc != 0 && qv_gone_error(errno) && is_delete) {
        e->path = qv_get_base_dir();
        rc = e->path && lstat(e->path, &lst) == 0 ? qv_stat_snap_after_lstat(e->path, &lst, &e->st) : -1;
        // A link whose target is gone was marked as a link above. The base directory described in
        // its place is a plain entry.
        e->what = QV_LOOK_PLAIN;
    }
    if (rc != 0) {
        e->err = errno;
        return;
    }
    // For a POSIX peer, links and special files are QV_KIND_OTHER without a further look.
    e->kind = posix && e->what != QV_LOOK_PLAIN ? QV_KIND_OTHER : qv_file_kind(e->path, &e->st);
    if (e->kind < 0) return;
    e->attrs = qv_file_attributes_of(&lst);
    if (posix) {
        // Every good look for a POSIX peer gets a record, though for a special file nothing is
        // read into it. The ACL text below is gathered only for other peers.
        e->posix = new qv_posix_meta();
        if (e->what != QV_LOOK_SPECIAL) qv_posix_meta_read(e->path, &lst, &e->st, e->posix);
    } else if (qv_get_do_acls() && qv_getacls(e->path, &e->acl, &e->acllen) != 0) {
        e->acl = nullptr;
        e->acllen = 0;
    }
    // A list that is too long costs the entry its ACL, not its place: the file is still sent.
    if (e->acl && strlen(e->acl) > QV_SYNC_MAX_SEND_ACL) {
        QV_LOG(QV_LOG_ERROR, "Access control list too long, %.0lf bytes\n", (double)strlen(e->acl));
        qv_free_ntfs_acls(e->acl);
        e->acl = nullptr;
        e->acllen = 0;
    }
    qv_stat_to_text(&e->st, e->stext, sizeof e->stext, (long)e->attrs);
    e->rc = 0;
}

int qv_pack_file_entry(qv_cbuf* buf, const char* name, const char* oldname, uint32_t fid, struct stat* st_out,
                       int is_delete) {
    QV_ASSERT(buf != nullptr && name != nullptr && st_out != nullptr, "file entry");
    qv_entry_look e;
    qv_look_file_entry(name, is_delete != 0, &e);
    return put_entry(buf, name, oldname, fid, e, st_out);
}

int qv_pack_file_list(qv_cbuf** holder, qv_row** rows, int count) {
    QV_ASSERT(holder != nullptr && rows != nullptr, "file list");
    // Each name is looked at in a few system calls: a long list is looked
    // at on every core, then packed in order.
    std::vector<qv_entry_look> looks(count > 0 ? (size_t)count : 0);
    // Each call writes only the look at its own index and the rows are only read, so no lock is
    // needed. Rows that are not listed keep an empty look, which the packing skips by the same
    // test.
    qv_parallel_for(count, [&](int i, int) {
        const qv_row* r = rows[i];
        // iotype 2048 is the one handed on as a delete, for which a vanished file is no failure.
        if (listed(r)) qv_look_file_entry(r->filename, r->iotype == 2048, &looks[(size_t)i]);
    });
    return qv_pack_file_list_looked(holder, rows, count, looks.data());
}

namespace {

// The flags say which fields follow, in the order get_record reads them. They are cut to the known
// ones, because the reader refuses a list with others.
int put_record(qv_cbuf* buf, uint32_t fid, const qv_posix_meta& m) {
    uint32_t flags = m.flags & QV_PM_ALL;
    if (qv_cbuf_put_u32(buf, fid) != 0 || qv_cbuf_put_u32(buf, flags) != 0 || qv_cbuf_put_u32(buf, m.mtime_nsec) != 0)
        return -1;
    if ((flags & QV_PM_SYMLINK) && put_text(buf, m.target.c_str()) != 0) return -1;
    if ((flags & QV_PM_HARDLINK) && qv_cbuf_put_u32(buf, m.leader) != 0) return -1;
    if ((flags & QV_PM_ACL_ACCESS) && put_text(buf, m.acl_access.c_str()) != 0) return -1;
    if ((flags & QV_PM_ACL_DEFAULT) && put_text(buf, m.acl_default.c_str()) != 0) return -1;
    if (flags & QV_PM_XATTRS) {
        if (qv_cbuf_put_u32(buf, (uint32_t)m.xattrs.size()) != 0) return -1;
        // A value goes with its bare length and no added zero byte, as it may hold any bytes; the
        // name is a text.
        for (const auto& kv : m.xattrs)
            if (put_text(buf, kv.first.c_str()) != 0 ||
                qv_cbuf_put_lbytes(buf, kv.second.data(), (uint32_t)kv.second.size()) != 0)
                return -1;
    }
    if (flags & QV_PM_LISTING) {
        if (qv_cbuf_put_u32(buf, m.listing_age_ms) != 0 || qv_cbuf_put_u32(buf, (uint32_t)m.listing.size()) != 0)
            return -1;
        for (const std::string& name : m.listing)
            if (put_text(buf, name.c_str()) != 0) return -1;
    }
    return 0;
}

// An estimate used to size the buffer, not an exact length. A record with just the attribute
// "user.a" and a value of 10 bytes counts 28 + 25 = 53, while put_record writes 41.
size_t record_room(const qv_posix_meta& m) {
    size_t room = 4 * 5 + m.target.size() + m.acl_access.size() + m.acl_default.size() + 8;
    for (const auto& kv : m.xattrs) room += 8 + kv.first.size() + 1 + kv.second.size();
    if (m.flags & QV_PM_LISTING) {
        room += 8;
        for (const std::string& name : m.listing) room += 4 + name.size() + 1;
    }
    return room;
}

}  // namespace

// `rows` and `looks` go by the same index. The body is the table size, the number of entries, the
// entries and, when a look has a POSIX record, a tagged section of records. One listed file whose
// look failed ends the whole list: its row is marked failed, and the buffer is left part-written.
int qv_pack_file_list_looked(qv_cbuf** holder, qv_row** rows, int count, qv_entry_look* looks) {
    QV_ASSERT(holder != nullptr && rows != nullptr && (count == 0 || looks != nullptr), "file list");
    if (start_message(holder) != 0) return -1;
    qv_cbuf* buf = *holder;
    uint32_t n = 0;
    size_t room = 0;
    bool posix = false;
    for (int i = 0; i < count; i++) {
        if (!listed(rows[i])) continue;
        n++;
        // fid, five lengths, kind, iotype, the texts and their zero bytes
        room += 8 * 4 + strlen(rows[i]->filename) + 1 + (rows[i]->oldname ? strlen(rows[i]->oldname) + 1 : 0) + 1 +
                strlen(looks[i].stext) + 1 + (looks[i].acl ? looks[i].acllen : 0);
        if (looks[i].posix) {
            posix = true;
            room += record_room(*looks[i].posix);
        }
    }
    // Grown once rather than entry by entry.
    room += 16;
    // The 16 bytes just added are the two counts in front and the tag and count of the POSIX
    // section. Growth is by what is short, and the limit is there because qv_cbuf_grow takes an
    // int.
    if (room > (size_t)buf->room &&
        (room - (size_t)buf->room > (size_t)INT32_MAX || qv_cbuf_grow(buf, (int)(room - (size_t)buf->room)) != 0))
        return -1;
    // Both numbers are needed: a table of 5 rows with 2 skipped sends 5 and 3, and the fids still
    // run up to 4.
    if (qv_cbuf_put_u32(buf, (uint32_t)count) != 0 || qv_cbuf_put_u32(buf, n) != 0) return -1;
    for (int i = 0; i < count; i++) {
        qv_row* r = rows[i];
        if (!listed(r)) continue;
        // Only a row of iotype 5120 sends its old name; for others an empty text takes its place.
        const char* old = r->iotype == 5120 ? r->oldname : nullptr;
        if (put_entry(buf, r->filename, old, (uint32_t)i, looks[i], &r->st) != 0 ||
            qv_cbuf_put_u32(buf, r->iotype) != 0) {
            mark_failed(r);
            return -1;
        }
    }
    // Once any look has a record, each listed row gets one, an empty one where it has none, so the
    // count is again n. Rising row order matters, as the reader refuses records out of order.
    if (posix) {
        if (qv_cbuf_put_u32(buf, QV_SYNC_POSIX_TAG) != 0 || qv_cbuf_put_u32(buf, n) != 0) return -1;
        const qv_posix_meta plain;
        for (int i = 0; i < count; i++) {
            qv_row* r = rows[i];
            if (!listed(r)) continue;
            if (put_record(buf, (uint32_t)i, looks[i].posix ? *looks[i].posix : plain) != 0) {
                mark_failed(r);
                return -1;
            }
            // The sender's halves go on from the record: holes, hard links.
            qv_posix_meta_free(r->posix);
            // The record changes owner here. Without the null on the next line, the look's
            // destructor would free what the row now points to.
            r->posix = looks[i].posix;
            looks[i].posix = nullptr;
        }
    }
    finish_message(buf);
    return 0;
}

// Reads one entry and checks its fields by themselves; whether the fid fits the table is the
// caller's business. Returns the place after the entry, with a row the caller must free, or null
// with the reason logged and no row.
const unsigned char* qv_unpack_file_entry(const unsigned char* p, const unsigned char* end, uint32_t* fid,
                                          qv_row** row) {
    *row = nullptr;
    qv_row* r = static_cast<qv_row*>(calloc(1, sizeof(qv_row)));
    struct stat* st = static_cast<struct stat*>(calloc(1, sizeof(struct stat)));
    if (!r || !st) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        free(r);
        free(st);
        return nullptr;
    }
    // From here on the row holds the stat buffer, and unpack_posix_section finds it in payload1 to
    // add the nanoseconds.
    r->payload1 = reinterpret_cast<char*>(st);
    char* stext = nullptr;
    uint32_t len = 0, acllen = 0;
    const char* bad = nullptr;
    // The reads follow the wire order, and the first one that fails stops the chain. The fields
    // after it keep the zeros from calloc.
    if (!(p = qv_get_u32(p, end, fid)) || !(p = qv_get_lstring(p, end, &r->filename, &len)) ||
        !(p = qv_get_lstring(p, end, &r->oldname, &len)) || !(p = qv_get_lstring(p, end, &r->auxtext, &len)) ||
        !(p = qv_get_lstring(p, end, &stext, &len)) || !(p = qv_get_u32(p, end, &r->ftype)) ||
        !(p = qv_get_u32(p, end, &acllen))) {
        bad = "a field runs past the end of the list";
    } else if (acllen > left(p, end)) {
        bad = "the ACL runs past the end of the list";
    } else {
        // An ACL at or above the limit is dropped and the entry kept. Its bytes are still stepped
        // over below, or the iotype would be read from the middle of it.
        if (acllen >= QV_SYNC_MAX_RECV_ACL) {
            QV_LOG(QV_LOG_ERROR, "fid %lu: ACL of %lu bytes not kept\n", (unsigned long)*fid, (unsigned long)acllen);
        } else if (acllen > 0) {
            // The extra byte ends the text with a zero even when the bytes sent do not.
            r->acl = static_cast<char*>(calloc(acllen + 1, 1));
            if (!r->acl)
                bad = "MEMORY ALLOCATION FAILURE";
            else
                memcpy(r->acl, p, acllen);
            r->acllen = acllen;
        }
        p += acllen;
        if (!bad && !(p = qv_get_u32(p, end, &r->iotype))) bad = "the iotype runs past the end of the list";
    }
    long attrs = 0;
    // The first reason found stands; the fields of an entry that was cut short are not judged.
    if (bad) {
    } else if (!r->filename || !*r->filename) {
        QV_LOG(QV_LOG_ERROR, "fid %lu has no name.\n", (unsigned long)*fid);
        bad = "entry without a name";
    } else if (r->ftype != QV_KIND_DIR && r->ftype != QV_KIND_FILE && r->ftype != QV_KIND_OTHER) {
        bad = "unknown kind";
    } else if (!stext || strlen(stext) >= QV_SYNC_MAX_STAT_TEXT || qv_text_to_stat(stext, st, &attrs) != 0) {
        bad = "bad stat text";
    }
    free(stext);
    if (bad) {
        QV_LOG(QV_LOG_ERROR, "File list entry refused (fid %lu): %s\n", (unsigned long)*fid, bad);
        qv_row_free(r);
        return nullptr;
    }
    // The attributes travel inside the stat text, where qv_look_file_entry put them.
    r->attributes = (uint32_t)attrs;
    *row = r;
    return p;
}

uint32_t qv_sync_slot_limit(int rowsize) {
    if (rowsize <= QV_SYNC_MIN_SLOTS) return QV_SYNC_MIN_SLOTS;
    return rowsize >= QV_SYNC_MAX_FILES ? QV_SYNC_MAX_FILES : (uint32_t)rowsize;
}

namespace {

// Lists shorter than this are read on the calling thread alone.
constexpr size_t kParallelEntries = 1024;

// One entry of a list as read, before it is checked against the others.
struct Unpacked {
    const unsigned char* end = nullptr;  // past the entry; null when refused
    uint32_t fid = 0;
    qv_row* row = nullptr;
};

// The end of the list entry at `p` by its lengths alone (fid, name, old
// name, aux text, stat text, kind, ACL, iotype), or null when one runs past
// `end`. Whether the fields are acceptable is left to qv_unpack_file_entry.
const unsigned char* skip_file_entry(const unsigned char* p, const unsigned char* end) {
    // Has to step over exactly what qv_unpack_file_entry reads; qv_unpack_file_list compares the
    // two and refuses the list when they differ.
    uint32_t v = 0;
    if (!(p = qv_get_u32(p, end, &v))) return nullptr;
    for (int text = 0; text < 4; text++) {
        if (!(p = qv_get_u32(p, end, &v)) || v > left(p, end)) return nullptr;
        p += v;
    }
    // The first read is the kind, which is passed over; the second leaves the ACL's length in `v`.
    if (!(p = qv_get_u32(p, end, &v)) || !(p = qv_get_u32(p, end, &v)) || v > left(p, end)) return nullptr;
    return qv_get_u32(p + v, end, &v);
}

}  // namespace

int qv_unpack_file_list(const unsigned char* body, size_t len, qv_row*** rows, uint32_t* maxf, uint32_t* n) {
    return qv_unpack_file_list(body, len, rows, maxf, n, QV_SYNC_MAX_FILES);
}

namespace {

// A text of the POSIX section: its length counts the zero byte that ends
// it, and no other zero byte is in it. Null when it is not one or is longer
// than `most` bytes.
const unsigned char* get_text(const unsigned char* p, const unsigned char* end, size_t most, std::string* out) {
    uint32_t len = 0;
    // The order of the tests matters: a length of 0 would wrap in len - 1, and the last byte may
    // be read only once the length is known to fit. "ab" comes as length 3 and gives two
    // characters; length 1 gives an empty text, which is accepted here.
    if (!(p = qv_get_u32(p, end, &len)) || len == 0 || len - 1 > most || len > left(p, end)) return nullptr;
    const char* s = reinterpret_cast<const char*>(p);
    if (s[len - 1] != '\0' || memchr(s, '\0', len - 1) != nullptr) return nullptr;
    out->assign(s, len - 1);
    return p + len;
}

// One record of the POSIX section into a new record. Its fields are
// checked against the limits here and against the entries by the caller.
const unsigned char* get_record(const unsigned char* p, const unsigned char* end, uint32_t* fid, qv_posix_meta* m,
                                const char** bad) {
    *bad = "a record runs past the end of the list";
    if (!(p = qv_get_u32(p, end, fid)) || !(p = qv_get_u32(p, end, &m->flags)) ||
        !(p = qv_get_u32(p, end, &m->mtime_nsec)))
        return nullptr;
    // An unknown flag may announce a field this reader cannot step over, so the rest of the
    // section would be misread. The nanoseconds go into a timespec, which takes less than a whole
    // second.
    if ((m->flags & ~QV_PM_ALL) != 0 || m->mtime_nsec >= 1000000000u) {
        *bad = "unknown flags or nanoseconds";
        return nullptr;
    }
    *bad = "a text is empty, holds a zero byte, runs past the list or is too long";
    if ((m->flags & QV_PM_SYMLINK) && !(p = get_text(p, end, QV_PM_MAX_TARGET, &m->target))) return nullptr;
    // get_text lets an empty text through, but no symbolic link can have an empty target.
    if ((m->flags & QV_PM_SYMLINK) && m->target.empty()) return nullptr;
    if ((m->flags & QV_PM_HARDLINK) && !(p = qv_get_u32(p, end, &m->leader))) return nullptr;
    if ((m->flags & QV_PM_ACL_ACCESS) && !(p = get_text(p, end, QV_PM_MAX_ACL_TEXT, &m->acl_access))) return nullptr;
    if ((m->flags & QV_PM_ACL_DEFAULT) && !(p = get_text(p, end, QV_PM_MAX_ACL_TEXT, &m->acl_default))) return nullptr;
    if (m->flags & QV_PM_XATTRS) {
        uint32_t count = 0;
        if (!(p = qv_get_u32(p, end, &count))) return nullptr;
        // An attribute takes at least 9 bytes: the name's length, its zero byte and the value's
        // length. With 90 bytes left, a count of 11 is refused before the loop starts. A count of
        // 0 contradicts the flag.
        if (count == 0 || count > QV_PM_MAX_XATTRS || count > left(p, end) / 9) {
            *bad = "an attribute count out of bounds";
            return nullptr;
        }
        for (uint32_t i = 0; i < count; i++) {
            std::string name;
            uint32_t vlen = 0;
            if (!(p = get_text(p, end, QV_PM_MAX_XATTR_NAME, &name)) || !(p = qv_get_u32(p, end, &vlen)) ||
                vlen > QV_PM_MAX_XATTR_VALUE || vlen > left(p, end)) {
                *bad = "an attribute runs past the list or is too long";
                return nullptr;
            }
            if (!qv_posix_meta_name_ok(name)) {
                *bad = "an attribute name that may not travel";
                return nullptr;
            }
            // The value is built from its length, as it may hold zero bytes.
            m->xattrs.emplace_back(std::move(name), std::string(reinterpret_cast<const char*>(p), vlen));
            p += vlen;
        }
        // Sorting puts equal names next to each other, so comparing neighbours finds any name
        // given twice.
        std::sort(m->xattrs.begin(), m->xattrs.end());
        for (size_t i = 1; i < m->xattrs.size(); i++)
            if (m->xattrs[i].first == m->xattrs[i - 1].first) {
                *bad = "an attribute named twice";
                return nullptr;
            }
    }
    if (m->flags & QV_PM_LISTING) {
        // Unlike the attributes, a listing may be empty: the sender's directory then holds
        // nothing, and mirror_dir finds no name of the sender's to keep.
        uint32_t count = 0;
        if (!(p = qv_get_u32(p, end, &m->listing_age_ms)) || !(p = qv_get_u32(p, end, &count))) return nullptr;
        // A name takes at least its length and two bytes.
        if (count > QV_PM_MAX_LISTING || count > left(p, end) / 6) {
            *bad = "a listing's count out of bounds";
            return nullptr;
        }
        // The count was held against the bytes left just before, so a short message cannot ask for
        // a large reservation.
        m->listing.reserve(count);
        for (uint32_t i = 0; i < count; i++) {
            std::string name;
            if (!(p = get_text(p, end, QV_PM_MAX_NAME, &name)) || !qv_posix_meta_listing_name_ok(name)) {
                *bad = "a listing's name is not one name of a directory";
                return nullptr;
            }
            m->listing.push_back(std::move(name));
        }
        std::sort(m->listing.begin(), m->listing.end());
    }
    *bad = nullptr;
    return p;
}

// Rows of iotype 2048 (deletes) and 5120 (those with an old name) do not count, so they can
// neither lead nor follow a hard link.
bool plain_file(const qv_row* r) { return r->ftype == QV_KIND_FILE && r->iotype != 2048 && r->iotype != 5120; }

// Why a record does not fit the entries (null when it does).
const char* record_misfits(qv_row** rows, uint32_t fid, const qv_posix_meta& m) {
    // rows[fid] must exist; the caller tests that first.
    const qv_row* r = rows[fid];
    if ((m.flags & QV_PM_SYMLINK) && r->ftype != QV_KIND_OTHER) return "a link record for an entry that is no link";
    if ((m.flags & QV_PM_ACL_DEFAULT) && r->ftype != QV_KIND_DIR) return "a default ACL for a non-directory";
    if ((m.flags & QV_PM_SPARSE) && r->ftype != QV_KIND_FILE) return "holes in a non-file";
    if ((m.flags & QV_PM_LISTING) && (r->ftype != QV_KIND_DIR || r->iotype == 2048))
        return "a listing for an entry that is no directory";
    if (m.flags & QV_PM_HARDLINK) {
        // Records come in rising fid order, so an earlier leader's own record has been stored by
        // now and can be tested. Row 5 may name row 2, but row 9 may not then name row 5: a leader
        // is never a follower. The lower fid also keeps the index inside the table.
        const qv_row* l = m.leader < fid ? rows[m.leader] : nullptr;
        if (!plain_file(r) || !l || !plain_file(l) || (l->posix && (l->posix->flags & QV_PM_HARDLINK)))
            return "a hard link to no earlier file";
    }
    return nullptr;
}

// The POSIX section at `p` into the rows' `posix` records. 0, or -1
// (logged) when it breaks a rule; the records read so far stay with their
// rows then, and the caller drops the rows.
int unpack_posix_section(const unsigned char* p, const unsigned char* end, qv_row** rows, uint32_t slots) {
    uint32_t tag = 0, count = 0;
    // A record takes at least 12 bytes, its fid, flags and nanoseconds, which bounds the count
    // before the loop.
    if (!(p = qv_get_u32(p, end, &tag)) || tag != QV_SYNC_POSIX_TAG || !(p = qv_get_u32(p, end, &count)) ||
        count > slots || count > left(p, end) / 12) {
        QV_LOG(QV_LOG_ERROR, "File list refused: the POSIX section has a bad tag or count\n");
        return -1;
    }
    // Fids that must rise also rule out two records for one row.
    uint64_t next = 0;  // the lowest fid the next record may name
    for (uint32_t i = 0; i < count; i++) {
        uint32_t fid = 0;
        auto m = std::make_unique<qv_posix_meta>();
        const char* bad = nullptr;
        p = get_record(p, end, &fid, m.get(), &bad);
        // This test comes before record_misfits and the write below, which both use rows[fid].
        if (!bad && (fid < next || fid >= slots || !rows[fid])) bad = "a record for a file not listed, or out of order";
        if (!bad) bad = record_misfits(rows, fid, *m);
        if (bad) {
            QV_LOG(QV_LOG_ERROR, "File list refused (POSIX record %lu, fid %lu): %s\n", (unsigned long)i,
                   (unsigned long)fid, bad);
            return -1;
        }
        // The sender's time to the nanosecond, as it is applied.
        reinterpret_cast<struct stat*>(rows[fid]->payload1)->st_mtim.tv_nsec = (long)m->mtime_nsec;
        // The row takes the record over only after the checks. It must happen before the next
        // record is read, since that one may name this row as its leader.
        rows[fid]->posix = m.release();
        next = (uint64_t)fid + 1;
    }
    return 0;
}

}  // namespace

// Gives the caller a table of `maxf` slots indexed by fid, with null where nothing was listed, and
// `n` rows in it. On failure the table is null and both counts are 0. max_slots can lower the
// overall limit but not raise it.
int qv_unpack_file_list(const unsigned char* body, size_t len, qv_row*** rows, uint32_t* maxf, uint32_t* n,
                        uint32_t max_slots, int peer_os) {
    QV_ASSERT(rows != nullptr && maxf != nullptr && n != nullptr, "file list");
    if (max_slots > QV_SYNC_MAX_FILES) max_slots = QV_SYNC_MAX_FILES;
    *rows = nullptr;
    *maxf = *n = 0;
    if (!body) {
        QV_LOG(QV_LOG_ERROR, "File list without a body\n");
        return -1;
    }
    const unsigned char* end = body + len;
    const unsigned char* p = body;
    uint32_t slots = 0, count = 0;
    if (!(p = qv_get_u32(p, end, &slots)) || !(p = qv_get_u32(p, end, &count))) {
        QV_LOG(QV_LOG_ERROR, "File list shorter than its counts (%lu bytes)\n", (unsigned long)len);
        return -1;
    }
    // These bounds come before the table is allocated. With 320 bytes left, at 32 bytes for the
    // smallest entry, a count above 10 cannot be true.
    if (slots == 0 || count == 0 || slots > max_slots || count > slots || count > left(p, end) / kMinFileEntry) {
        QV_LOG(QV_LOG_ERROR, "File list refused: maxf=%lu n=%lu in %lu bytes\n", (unsigned long)slots,
               (unsigned long)count, (unsigned long)len);
        return -1;
    }
    qv_row** array = qv_rows_new((int)slots);
    if (!array) return -1;
    // Where each entry starts is found from its lengths alone; the entries
    // are then read on every core (a long list holds many thousands) and
    // checked in order. An entry whose lengths run past the end is the
    // last one read: it is refused.
    std::vector<const unsigned char*> starts;
    starts.reserve(count);
    for (const unsigned char* at = p; at && starts.size() < count; at = skip_file_entry(at, end)) starts.push_back(at);
    std::vector<Unpacked> entries(starts.size());
    auto unpack = [&](int i, int) {
        Unpacked& e = entries[(size_t)i];
        // Each call fills only its own element, so the threads need no lock. Duplicate fids can
        // show only when the entries are compared, in the loop further down.
        e.end = qv_unpack_file_entry(starts[(size_t)i], end, &e.fid, &e.row);
    };
    if (starts.size() < kParallelEntries) {
        for (size_t i = 0; i < starts.size(); i++) unpack((int)i, 0);
    } else {
        qv_parallel_for((int)starts.size(), unpack);
    }
    bool refused = false;
    for (size_t i = 0; i < entries.size() && !refused; i++) {
        Unpacked& e = entries[i];
        // An entry must end where the next one was found to start. The last has no successor to
        // compare with.
        if (!e.end || (i + 1 < starts.size() && e.end != starts[i + 1])) {
            refused = true;  // the entry's own reading told why
        } else if (e.fid >= slots) {
            QV_LOG(QV_LOG_ERROR, "File list refused: fid %lu at or above maxf %lu\n", (unsigned long)e.fid,
                   (unsigned long)slots);
            refused = true;
        } else if (array[e.fid]) {
            QV_LOG(QV_LOG_ERROR, "File list refused: fid %lu listed twice\n", (unsigned long)e.fid);
            refused = true;
        } else {
            // The table takes the row over and the entry lets go of it, so the clean-up below
            // frees only rows that found no slot.
            array[e.fid] = e.row;
            e.row = nullptr;
        }
    }
    // Runs after a refusal too, when the entries behind the refused one still hold their rows.
    // Rows already placed are passed as null.
    for (Unpacked& e : entries) qv_row_free(e.row);
    // Only a POSIX peer's list goes on past its entries.
    if (!refused && entries.size() == count && peer_os == QV_OS_POSIX && entries.back().end < end &&
        unpack_posix_section(entries.back().end, end, array, slots) != 0)
        refused = true;
    // Fewer entries than announced means a length ran past the end. The rows placed so far go with
    // the table, so the caller never sees half a list.
    if (refused || entries.size() < count) {
        qv_rows_free(array, (int)slots);
        return -1;
    }
    *rows = array;
    *maxf = slots;
    *n = count;
    return 0;
}

// A missing digest is sent as an empty text instead of failing the list, so the file still has its
// entry.
int qv_pack_md5_entry(qv_cbuf* buf, const char* path, uint32_t fid) {
    if (qv_cbuf_put_u32(buf, fid) != 0) return -1;
    QV_LOG(QV_LOG_SYNC, "Getting md5 for %s\n", path);
    char* md5 = qv_md5_file_hex(path);
    QV_LOG(QV_LOG_SYNC, "Finished md5 %s for %s\n", md5 ? md5 : "", path);
    int rc = put_text(buf, md5);
    free(md5);
    return rc;
}

// The body is a count and then pairs of fid and digest. Each fid must name a row that is there,
// which is asserted and not reported as an error. The files are read here, one after another on
// the calling thread.
int qv_pack_md5_list(qv_cbuf** holder, const uint32_t* fids, int nfids, qv_row** rows, int maxf) {
    QV_ASSERT(holder != nullptr && rows != nullptr, "md5 list");
    if (start_message(holder) != 0) {
        QV_LOG(QV_LOG_ERROR, "Failed to pack network buffer\n");
        return -1;
    }
    qv_cbuf* buf = *holder;
    if (qv_cbuf_put_u32(buf, (uint32_t)nfids) != 0) return -1;
    for (int i = 0; i < nfids; i++) {
        QV_ASSERT(fids[i] < (uint32_t)maxf && rows[fids[i]] != nullptr, "fid < maxf");
        qv_row* r = rows[fids[i]];
        if (qv_pack_md5_entry(buf, r->filename, fids[i]) != 0) {
            mark_failed(r);
            QV_LOG(QV_LOG_ERROR, "Failed to pack file stats: %s\n", r->filename);
            return -1;
        }
    }
    finish_message(buf);
    return 0;
}

// Builds the same message as qv_pack_md5_list from digests the caller already has, without reading
// a file. A null text goes out as an empty one.
int qv_pack_md5_texts(qv_cbuf** holder, const uint32_t* fids, const char* const* texts, int nfids) {
    QV_ASSERT(holder != nullptr && (nfids == 0 || (fids != nullptr && texts != nullptr)), "md5 texts");
    if (start_message(holder) != 0) {
        QV_LOG(QV_LOG_ERROR, "Failed to pack network buffer\n");
        return -1;
    }
    qv_cbuf* buf = *holder;
    if (qv_cbuf_put_u32(buf, (uint32_t)nfids) != 0) return -1;
    for (int i = 0; i < nfids; i++)
        if (qv_cbuf_put_u32(buf, fids[i]) != 0 || put_text(buf, texts[i]) != 0) return -1;
    finish_message(buf);
    return 0;
}

// The text is allocated for the caller, who frees it or hands it on.
const unsigned char* qv_unpack_md5_entry(const unsigned char* p, const unsigned char* end, uint32_t* fid, char** text) {
    *text = nullptr;
    uint32_t len = 0;
    if (!(p = qv_get_u32(p, end, fid))) return nullptr;
    return qv_get_lstring(p, end, text, &len);
}

// Attaches the sender's digests to existing rows. On a refusal the digests attached by earlier
// entries stay with their rows, and the count remains 0.
int qv_unpack_md5_list(const unsigned char* body, size_t len, uint32_t* count, uint32_t maxfid, qv_row** rows) {
    QV_ASSERT(count != nullptr && rows != nullptr, "md5 list");
    *count = 0;
    const unsigned char* end = body ? body + len : nullptr;
    const unsigned char* p = body;
    uint32_t n = 0;
    if (!p || !(p = qv_get_u32(p, end, &n)) || n > maxfid || n > left(p, end) / kMinMd5Entry) {
        QV_LOG(QV_LOG_ERROR, "Digest list refused: count %lu for %lu files in %lu bytes\n", (unsigned long)n,
               (unsigned long)maxfid, (unsigned long)len);
        return -1;
    }
    for (uint32_t i = 0; i < n; i++) {
        uint32_t fid = 0;
        char* text = nullptr;
        p = qv_unpack_md5_entry(p, end, &fid, &text);
        // The order of the tests matters: an entry that could not be read has no fid to look up,
        // and the fid must be below maxfid before rows is indexed with it.
        const char* bad = !p                                             ? "entry runs past the end of the list"
                          : fid >= maxfid || !rows[fid]                  ? "fid names no file"
                          : rows[fid]->hismd5                            ? "fid listed twice"
                          : text && strlen(text) >= QV_SYNC_MD5_TEXT_LEN ? "text longer than a digest"
                                                                         : nullptr;
        // An absent text is stored as "", because a non-null hismd5 is what shows that the fid has
        // been listed; left null, a second entry for it would pass.
        if (!bad && !text && !(text = strdup(""))) bad = "MEMORY ALLOCATION FAILURE";
        if (bad) {
            QV_LOG(QV_LOG_ERROR, "Digest list refused (entry %lu, fid %lu): %s\n", (unsigned long)i, (unsigned long)fid,
                   bad);
            free(text);
            return -1;
        }
        // The row owns the text from here on.
        rows[fid]->hismd5 = text;
    }
    *count = n;
    return 0;
}
