#include "transport/qv_transmsg.h"

#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/qv_cbuf.h"
#include "core/qv_compress.h"
#include "core/qv_defs.h"
#include "core/qv_log.h"
#include "core/qv_testctl.h"
#include "core/qv_util.h"
#include "transport/qv_conn.h"
#include "transport/qv_crypt.h"
#include "transport/qv_msgstream.h"
#include "transport/qv_sockets.h"
#include "transport/qv_tls.h"
#include "transport/qvparse_xml_reply.h"

namespace {

// The process message counter (next id to stamp).
std::atomic<uint32_t> g_msgid{0};

// Scratch slots of the connection used on the data path.
enum { SLOT_WIRE = 0, SLOT_DEFLATE = 1, SLOT_CRYPT = 2 };

// The most a deflate stream expands: 258 bytes from 2 bits, and a little.
constexpr uint64_t kInflateMaxRatio = 1032;

bool signature_ok(uint32_t sig) {
    return sig == QV_SIGNATURE || sig == QV_CLI_SIGNATURE || sig == QV_SNDR_SIGNATURE || sig == QV_GUI_SIGNATURE;
}

// Whether `m` travels in one of the connection's packs: a data message of
// plain bytes (file-encrypted data travel on their own).
bool streamed(const qv_conn* h, const qv_pmsg* m) {
    return h->stream_out && qv_msgstream_carries(m->msg) && m->encryption == 0;
}

// The bytes a message with room for `len` data bytes takes, with at least
// two zero bytes after them.
size_t pmsg_size(size_t len) { return sizeof(qv_pmsg) + ((len + 2 + 3) & ~(size_t)3); }

// A message with room for `len` data bytes and at least two zero bytes
// after them.
qv_pmsg* pmsg_alloc(uint32_t len) {
    qv_pmsg* m = static_cast<qv_pmsg*>(calloc(1, pmsg_size(len)));
    if (!m) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return nullptr;
    }
    m->data = reinterpret_cast<char*>(m + 1);
    return m;
}

// The same for data the caller writes whole: only the record and the
// bytes after the room are cleared, so that a large body is not written
// twice (and its memory is touched once).
qv_pmsg* pmsg_alloc_unset(uint32_t len) {
    const size_t size = pmsg_size(len);
    qv_pmsg* m = static_cast<qv_pmsg*>(malloc(size));
    if (!m) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return nullptr;
    }
    memset(m, 0, sizeof *m);
    m->data = reinterpret_cast<char*>(m + 1);
    memset(m->data + len, 0, size - sizeof *m - len);
    return m;
}

// qv_recv_growing's room in a message's data (a qv_pmsg**): the data move
// with the message as it grows, the zero bytes after them stay.
unsigned char* grow_pmsg(void* ctx, size_t size) {
    qv_pmsg** m = static_cast<qv_pmsg**>(ctx);
    void* p = realloc(*m, pmsg_size(size));
    if (!p) return nullptr;
    *m = static_cast<qv_pmsg*>(p);
    (*m)->data = reinterpret_cast<char*>(*m + 1);
    memset((*m)->data + size, 0, pmsg_size(size) - sizeof(qv_pmsg) - size);
    return reinterpret_cast<unsigned char*>((*m)->data);
}

// qv_recv_growing's room in a connection's wire scratch, with two bytes
// to spare.
unsigned char* grow_wire(void* ctx, size_t size) {
    return qv_conn_scratch_buf(static_cast<qv_conn*>(ctx), SLOT_WIRE, size + 2);
}

// A message starts only once the socket takes bytes within the
// connection's time-out; otherwise nothing of it goes out.
bool ready_to_start(qv_conn* h) {
    int tmo = qv_conn_timeout(h);
    if (qv_select_write(h->so->fd, tmo, 0) == QV_SOCK_READY) return true;
    QV_LOG(QV_LOG_ERROR, "Socket not ready for write, timeout=%d\n", tmo);
    return false;
}

// Header, then data. Unpaced, both go with one system call where the
// socket takes them; a paced message waits for the socket first and its
// header is corked onto its data, so that it leaves in full segments.
// QV_MSG_NOT_SENT when nothing of it went out in the connection's time-out.
int send_frame(qv_conn* h, const qv_pmsg* hdr, const unsigned char* data, int rate) {
    unsigned char wire[QV_PMSG_HDR_SIZE];
    qv_pmsg_hton(hdr, wire);
    if (rate <= 0) return qv_send_frame(h->so, wire, QV_PMSG_HDR_SIZE, data, (int)hdr->data_len, qv_conn_timeout(h));
    if (!ready_to_start(h)) return QV_MSG_NOT_SENT;
    int rc = hdr->data_len > 0 ? qv_send_buf_more(h->so, wire, QV_PMSG_HDR_SIZE)
                               : qv_send_buf_n(h->so, wire, QV_PMSG_HDR_SIZE);
    if (rc != QV_PMSG_HDR_SIZE) return rc == QV_SOCK_NOT_READY ? rc : -1;
    if (hdr->data_len == 0) return 0;
    rc = qv_send_buf(h->so, data, (int)hdr->data_len, rate);
    if (rc == (int)hdr->data_len) return 0;
    return rc == QV_SOCK_NOT_READY ? rc : -1;
}

// Room of an encoding's own, grown to `size` bytes (what it held is not
// kept). false when memory runs out.
bool grow_room(qv_wire_buf* b, size_t size) {
    if (b->size >= size) return true;
    b->data.reset();
    b->size = 0;
    b->data.reset(new (std::nothrow) unsigned char[size]);
    if (!b->data) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return false;
    }
    b->size = size;
    return true;
}

void fail_decrypt_no_key(qv_conn* h, const qv_pmsg* hdr) {
    QV_LOG(QV_LOG_SYNC, "No key for decryption was found  for message %d  hdr encryption=%d \n", hdr->msg,
           hdr->encryption);
    QV_LOG(QV_LOG_ERROR,
           "Fatal error: Sender communication encryption is set but receiver decryption key is not set\n");
    QV_LOG(QV_LOG_ERROR, "Please check your configuration file\n");
    qv_log_peer(QV_LOG_ERROR, h->so, "Failed to decrypt message. Check that keys match", hdr->msg);
    qv_dump_pmsg("Failed to decrypt: ", hdr);
    qv_sohandle_set_error(h->so,
                          "Sender's communication encryption is set but receiver's decryption key is not set. "
                          "Check that the sender's qvkeys match the receiver's qvkeys");
}

// Gives back the scratch an outsized message grew, however the call ends.
struct ScratchTrim {
    qv_conn* h;
    ~ScratchTrim() { qv_conn_scratch_trim(h); }
};

}  // namespace

int qv_force_encryption(void) { return qv_settings_get().force_encryption; }

uint32_t qv_pmsg_counter(void) { return g_msgid.load(); }

void qv_pmsg_init(qv_pmsg* m, int type, uint32_t msgid) {
    QV_ASSERT(m != nullptr, "pmsg");
    char* data = m->data;
    memset(m, 0, sizeof *m);
    m->data = data;
    m->major = QV_MSG_MAJOR;
    m->minor = QV_MSG_MINOR;
    m->level = QV_MSG_LEVEL;
    m->msg = (uint16_t)type;
    m->msgid = msgid;
    m->signature = QV_SIGNATURE;
    m->sender_os = QV_OS_TYPE;
    m->receiver_os = QV_OS_TYPE;
    m->total_len = QV_PMSG_HDR_SIZE;
}

qv_pmsg* qv_pmsg_new(int type, uint32_t msgid, uint32_t error, const void* data, uint32_t len) {
    qv_pmsg* m = pmsg_alloc(len);
    if (!m) return nullptr;
    qv_pmsg_init(m, type, msgid);
    m->error = error;
    if (data && len) memcpy(m->data, data, len);
    m->total_len = len + QV_PMSG_HDR_SIZE;
    m->data_len = len;
    m->udata_len = len;
    return m;
}

qv_pmsg* qv_pmsg_new_room(int type, uint32_t len) {
    qv_pmsg* m = pmsg_alloc_unset(len);
    if (!m) return nullptr;
    qv_pmsg_init(m, type, 0);
    return m;
}

void qv_pmsg_free(qv_pmsg** m) {
    if (!m) return;
    free(*m);
    *m = nullptr;
}

void qv_pmsg_hton(const qv_pmsg* m, unsigned char* wire) {
    memset(wire, 0, QV_PMSG_HDR_SIZE);
    unsigned char* p = wire;
    p = qv_put_u16(p, m->major);
    p = qv_put_u16(p, m->minor);
    p = qv_put_u16(p, m->level);
    p = qv_put_u16(p, m->msg);
    *p++ = (unsigned char)(m->more & 0xff);  // little-endian on the wire
    *p++ = (unsigned char)(m->more >> 8);
    p = qv_put_u32(p, m->total_len);
    p = qv_put_u32(p, m->signature);
    p = qv_put_u32(p, m->token);
    p = qv_put_u32(p, m->msgid);
    p = qv_put_u32(p, m->error);
    *p++ = m->compression;
    *p++ = m->encryption;
    p = qv_put_u32(p, m->data_len);
    p = qv_put_raw(p, &m->reserved, 4);  // travels unconverted
    p = qv_put_u32(p, m->udata_len);
    *p++ = m->sender_os;
    *p++ = m->receiver_os;
}

void qv_pmsg_ntoh(const unsigned char* wire, qv_pmsg* m) {
    const unsigned char* end = wire + QV_PMSG_HDR_SIZE;
    const unsigned char* p = wire;
    p = qv_get_u16(p, end, &m->major);
    p = qv_get_u16(p, end, &m->minor);
    p = qv_get_u16(p, end, &m->level);
    p = qv_get_u16(p, end, &m->msg);
    m->more = (uint16_t)(p[0] | (p[1] << 8));
    p += 2;
    p = qv_get_u32(p, end, &m->total_len);
    p = qv_get_u32(p, end, &m->signature);
    p = qv_get_u32(p, end, &m->token);
    p = qv_get_u32(p, end, &m->msgid);
    p = qv_get_u32(p, end, &m->error);
    m->compression = *p++;
    m->encryption = *p++;
    p = qv_get_u32(p, end, &m->data_len);
    memcpy(&m->reserved, p, 4);
    p += 4;
    p = qv_get_u32(p, end, &m->udata_len);
    m->sender_os = p[0];
    m->receiver_os = p[1];
}

int qv_pmsg_level(int type, int compression, int active) {
    switch (type) {
        case 540:
            // Hexadecimal digests: level 1 makes them smallest, and fastest.
            return std::min(compression, 1);
        case 91:
        case 92:
        case 130:
        case 132:
        case 520:
        case 530:
        case 20010:
            // Above level 6 libdeflate takes five to eight times as long
            // over a file list for 2 % fewer bytes.
            return std::min(compression, QV_LIST_LEVEL_MAX);
        case 95:
        case 96:
        case 120:
        case 122:
        case 124:
        case 200:
            return active;
        default:
            return 0;
    }
}

int qv_pmsg_type_level(const qv_conn* h, int type) {
    return qv_pmsg_level(type, h->compression, h->active_compression);
}

int qv_send_pmsg(qv_conn* h, qv_pmsg* m) { return qv_send_pmsg_ex(h, m, 0); }

namespace {

// The messages encrypted side by side at most.
constexpr int kEncodeBatch = 8;

// Room of `size` bytes for an encoding: in its own room when it has one,
// else in the connection's scratch slot.
unsigned char* encoding_room(qv_conn* h, qv_encoding* e, bool crypted, size_t size) {
    if (!e->room) return qv_conn_scratch_buf(h, crypted ? SLOT_CRYPT : SLOT_DEFLATE, size);
    qv_wire_buf* b = crypted ? &e->room->crypted : &e->room->deflated;
    return grow_room(b, size) ? b->data.get() : nullptr;
}

void set_wire_length(qv_encoding* e, uint32_t len, int code) {
    e->hdr.data_len = len;
    e->code = code;
    if ((uint64_t)len + QV_PMSG_HDR_SIZE > QV_MAX_MSG_SIZE) {
        e->code = QV_ENCODE_TOO_LARGE;
        return;
    }
    e->hdr.total_len = len + QV_PMSG_HDR_SIZE;
}

// Everything but the encryption: the header, and the data compressed when
// the level and the size call for it. Whether the data are to be encrypted.
bool encode_plain(qv_conn* h, qv_encoding* e) {
    const qv_pmsg* m = e->msg;
    qv_pmsg& hdr = e->hdr;
    hdr = *m;
    hdr.data = nullptr;
    hdr.udata_len = hdr.data_len;
    e->payload = reinterpret_cast<const unsigned char*>(m->data);
    e->dropped = false;
    // A message for a pack goes into it as it is: the pack is compressed
    // and encrypted as a whole.
    if (streamed(h, m)) {
        hdr.compression = 0;
        hdr.total_len = hdr.data_len + QV_PMSG_HDR_SIZE;
        e->code = QV_ENCODE_AS_IS;
        return false;
    }
    const bool compressing = h->compression != 0 && hdr.data_len > QV_COMPRESS_MIN;
    hdr.compression = compressing ? (uint8_t)h->compression : 0;
    // TLS already encrypts and authenticates every byte: no second layer.
    const bool tls = qv_sohandle_tls(h->so) != nullptr;

    // A hello carries a password or its digest: it never travels in the clear.
    if (!compressing && hdr.encryption == 0 && (tls || (!qv_force_encryption() && hdr.msg != QV_MSG_HELLO))) {
        hdr.total_len = hdr.data_len + QV_PMSG_HDR_SIZE;
        e->code = QV_ENCODE_AS_IS;
        return false;
    }
    if (hdr.encryption != 0 && hdr.encryption != QV_ENCRYPTED_FILE_FLAG) {
        e->code = QV_ENCODE_BAD_FLAG;
        return false;
    }

    uint32_t plen = m->data_len;
    hdr.compression = 0;
    if (plen > QV_COMPRESS_MIN && e->level >= 1 && e->level <= 9) {
        unsigned long zlen = qv_deflate_message_bound(plen);
        unsigned char* zbuf = encoding_room(h, e, false, zlen);
        if (!zbuf || qv_deflate_message(zbuf, &zlen, e->payload, plen, e->level) != Z_OK || zlen == 0) {
            QV_LOG(QV_LOG_ERROR, "Compression of message %d failed; sending it uncompressed\n", hdr.msg);
            e->dropped = true;
        } else if ((double)zlen / (double)plen > QV_COMPRESS_MAX_RATIO) {
            QV_LOG(QV_LOG_R, "Changing active compression from %d to  0, compression rate was : %.2lf\n", e->active,
                   (double)zlen / (double)plen);
            e->dropped = true;
        } else {
            e->payload = zbuf;
            plen = (uint32_t)zlen;
            hdr.compression = (uint8_t)e->level;
        }
    }

    if (!tls && hdr.error == 0 && hdr.encryption == 0 && m->data_len > 0) {
        QV_LOG(QV_LOG_CRYPT, "Encrypting message %d of %u bytes\n", hdr.msg, plen);
        hdr.data_len = plen;
        if (h->secret) return true;
        e->code = QV_ENCODE_NO_CRYPT;
        hdr.data_len = m->data_len;
        return false;
    }
    if (plen > 0)
        QV_LOG(QV_LOG_CRYPT, "Will not encrypt message %d encryption=%d datalen=%d\n", hdr.msg, hdr.encryption,
               (int)plen);
    set_wire_length(e, plen, QV_ENCODE_DONE);
    return false;
}

// Encrypts the `n` encodings' payloads together, each into a block of its
// own, and completes their headers.
void encode_sealed(qv_conn* h, qv_encoding** due, int n) {
    const unsigned char* plain[kEncodeBatch];
    int len[kEncodeBatch];
    unsigned char* block[kEncodeBatch];
    int blen[kEncodeBatch];
    int k = 0;
    for (int i = 0; i < n; i++) {
        qv_encoding* e = due[i];
        unsigned char* b = encoding_room(h, e, true, (size_t)qv_crypt_block_alloc_size((int)e->hdr.data_len));
        if (!b) {
            e->code = QV_ENCODE_NO_CRYPT;
            e->hdr.data_len = e->msg->data_len;
            continue;
        }
        plain[k] = e->payload;
        len[k] = (int)e->hdr.data_len;
        block[k] = b;
        due[k++] = e;
    }
    if (k == 0) return;
    const bool sealed = qv_crypt_encrypt_blocks(k, plain, len, block, blen, h->secret) == 0;
    for (int i = 0; i < k; i++) {
        qv_encoding* e = due[i];
        if (!sealed) {
            e->code = QV_ENCODE_NO_CRYPT;
            e->hdr.data_len = e->msg->data_len;
            continue;
        }
        QV_LOG(QV_LOG_CRYPT, "Encrypted message %d into %d bytes\n", e->hdr.msg, blen[i]);
        e->payload = block[i];
        e->hdr.encryption = QV_ENCRYPTED_COM_FLAG;
        e->hdr.reserved = 0;
        set_wire_length(e, (uint32_t)blen[i], QV_ENCODE_DONE);
    }
}

void report_encode_failure(qv_conn* h, const qv_pmsg* hdr, int code) {
    switch (code) {
        case QV_ENCODE_BAD_FLAG:
            QV_LOG(QV_LOG_ERROR, "Fatal error: an upper layer did not setup a correct payload encryption flag\n");
            QV_LOG(QV_LOG_ERROR, "Message %d : expecting encryption type of %d but got %d instead\n", hdr->msg,
                   QV_ENCRYPTED_FILE_FLAG, hdr->encryption);
            qv_dump_pmsg("Bad encryption flag ", hdr);
            break;
        case QV_ENCODE_NO_CRYPT:
            qv_sohandle_set_error(h->so, "Failed to encrypt message. Check that keys match");
            qv_log_peer(QV_LOG_ERROR, h->so, "Failed to encrypt message. Check that keys match", hdr->msg);
            qv_dump_pmsg("Failed to encrypt: ", hdr);
            break;
        case QV_ENCODE_TOO_LARGE:
            QV_LOG(QV_LOG_ERROR, "Message %d of %u bytes is larger than a peer accepts (%d)\n", hdr->msg, hdr->data_len,
                   QV_MAX_MSG_SIZE);
            break;
        default:
            break;
    }
}

}  // namespace

void qv_pmsg_encode(qv_conn* h, qv_encoding* const* list, int n) {
    QV_ASSERT(h != nullptr && (n == 0 || list != nullptr), "encode");
    qv_encoding* due[kEncodeBatch];
    int ndue = 0;
    for (int i = 0; i < n; i++) {
        QV_ASSERT(list[i] != nullptr && list[i]->msg != nullptr, "encode");
        if (!encode_plain(h, list[i])) continue;
        due[ndue++] = list[i];
        if (ndue == kEncodeBatch) {
            encode_sealed(h, due, ndue);
            ndue = 0;
        }
    }
    encode_sealed(h, due, ndue);
}

void qv_pmsg_encode_one(qv_conn* h, const qv_pmsg* m, qv_encoding* e) {
    e->msg = m;
    e->level = qv_pmsg_type_level(h, m->msg);
    e->active = h->active_compression;
    qv_pmsg_encode(h, &e, 1);
}

namespace {

// Stamps an encoded message and sends it, or reports why it could not be
// encoded.
int send_stamped(qv_conn* h, qv_encoding* e, int rate) {
    qv_pmsg* hdr = &e->hdr;
    hdr->msgid = g_msgid.fetch_add(1, std::memory_order_relaxed);
    hdr->sender_os = QV_OS_TYPE;
    hdr->receiver_os = QV_OS_TYPE;
    if (e->code < 0) {
        report_encode_failure(h, hdr, e->code);
        return -1;
    }
    int rc = send_frame(h, hdr, e->payload, rate);
    if (rc == 0 && e->code == QV_ENCODE_DONE)
        QV_LOG(QV_LOG_CRYPT, " Sent message %d encryption=%d\n", hdr->msg, hdr->encryption);
    return rc;
}

// One pack, encoded on a packer's thread with room of its own.
struct PackEncoding {
    qv_pmsg m;
    qv_wire_room room;
    qv_encoding e;
};

// Encodes a pack as a message of type 125 at `level`, for the packer.
qv_msgstream_send encode_pack(qv_conn* h, const std::vector<unsigned char>& pack, int level) {
    auto p = std::make_shared<PackEncoding>();
    p->m.data = nullptr;
    qv_pmsg_init(&p->m, QV_MSG_STREAM, 0);
    p->m.data = reinterpret_cast<char*>(const_cast<unsigned char*>(pack.data()));
    p->m.data_len = p->m.udata_len = (uint32_t)pack.size();
    p->m.total_len = p->m.data_len + QV_PMSG_HDR_SIZE;
    p->e.msg = &p->m;
    p->e.level = level;
    p->e.room = &p->room;
    qv_encoding* one = &p->e;
    qv_pmsg_encode(h, &one, 1);
    return [h, p](int rate) { return send_stamped(h, &p->e, rate); };
}

// Sends what the connection's packer holds, so that the peer can read
// every message put into it (before another message, or before waiting
// for the peer).
int flush_stream(qv_conn* h, int rate) {
    if (!qv_msgstream_out_unflushed(h->stream_out)) return 0;
    return qv_msgstream_out_flush(h->stream_out, rate);
}

}  // namespace

int qv_conn_stream_start(qv_conn* h, int ceiling) {
    QV_ASSERT(h != nullptr, "connection");
    if (h->stream_out) return 0;
    h->stream_out = qv_msgstream_out_new(
        ceiling, 0, [h](const std::vector<unsigned char>& pack, int level) { return encode_pack(h, pack, level); },
        [h] { return qv_conn_link(h); });
    if (h->stream_out) QV_LOG(QV_LOG_SYNC, "The files' data travel in packs, levels 1 to %d\n", ceiling);
    return h->stream_out ? 0 : -1;
}

int qv_send_encoded(qv_conn* h, qv_encoding* e, int rate) {
    QV_ASSERT(h != nullptr && e != nullptr, "handle");
    if (streamed(h, e->msg) && e->code >= 0) {
        qv_pmsg* hdr = &e->hdr;
        hdr->msgid = g_msgid.fetch_add(1, std::memory_order_relaxed);
        hdr->sender_os = QV_OS_TYPE;
        hdr->receiver_os = QV_OS_TYPE;
        unsigned char wire[QV_PMSG_HDR_SIZE];
        qv_pmsg_hton(hdr, wire);
        return qv_msgstream_out_put(h->stream_out, wire, e->payload, hdr->data_len, rate) == 0 ? 0 : -1;
    }
    if (flush_stream(h, rate) != 0) return -1;
    return send_stamped(h, e, rate);
}

int qv_send_pmsg_ex(qv_conn* h, qv_pmsg* m, int rate) {
    QV_ASSERT(h != nullptr, "handle");
    QV_ASSERT(m != nullptr, "pmsg");
    QV_ASSERT(m->total_len > 0, "pmsg->total_len > 0");
    ScratchTrim trim{h};
    // The wire header is a copy: the caller's message keeps describing its
    // own data, so it can be sent again as it is.
    qv_encoding e;
    qv_pmsg_encode_one(h, m, &e);
    if (e.dropped) h->active_compression = 0;
    int rc = qv_send_encoded(h, &e, rate);
    m->msgid = e.hdr.msgid;
    m->sender_os = QV_OS_TYPE;
    m->receiver_os = QV_OS_TYPE;
    return rc;
}

namespace {

// One message as it came over the socket, decrypted and inflated.
int recv_frame(qv_conn* h, qv_pmsg** out) {
    *out = nullptr;
    ScratchTrim trim{h};
    unsigned char wire[QV_PMSG_HDR_SIZE];
    int rc = qv_recv_buf(h->so, wire, QV_PMSG_HDR_SIZE, 0);
    if (rc != QV_PMSG_HDR_SIZE) return -1;
    qv_pmsg hdr;
    memset(&hdr, 0, sizeof hdr);
    qv_pmsg_ntoh(wire, &hdr);
    if (hdr.total_len == 0) return -1;
    if (hdr.total_len < QV_PMSG_HDR_SIZE || hdr.data_len != hdr.total_len - QV_PMSG_HDR_SIZE ||
        !signature_ok(hdr.signature) || hdr.total_len > QV_MAX_MSG_SIZE) {
        qv_dump_pmsg("Ridicule header", &hdr);
        return -1;
    }
    if (hdr.encryption != 0 && hdr.encryption != QV_ENCRYPTED_COM_FLAG && hdr.encryption != QV_ENCRYPTED_FILE_FLAG) {
        qv_dump_pmsg("Encryption value is bogous: ", &hdr);
        return -1;
    }
    // Deflate makes at most 1032 bytes of one: a larger inflated length is
    // refused here, before its memory is taken for a body of a few bytes.
    if (hdr.compression != 0 && (hdr.udata_len == 0 || hdr.udata_len > QV_MAX_MSG_SIZE ||
                                 hdr.udata_len > (uint64_t)hdr.data_len * kInflateMaxRatio + QV_PMSG_HDR_SIZE)) {
        qv_dump_pmsg("Ridicule header", &hdr);
        return -1;
    }

    // Over the legacy wire a host that encrypts takes nothing in the clear:
    // a plain message where an encrypted one is due is a downgrade (someone
    // on the path replacing the peer's bytes with their own). Replies that
    // carry an error, empty messages and file-encrypted data travel plain.
    if (!qv_sohandle_tls(h->so) && qv_force_encryption() && hdr.encryption == 0 && hdr.error == 0 && hdr.data_len > 0) {
        QV_LOG(QV_LOG_ERROR,
               "Refused a plain message %d of %u bytes from %s: this host encrypts every message "
               "(QV_FORCE_ENCRYPTION) and takes none in the clear\n",
               hdr.msg, hdr.data_len, h->so->hip ? h->so->hip : (h->so->remote ? h->so->remote : "the peer"));
        return -1;
    }

    // Plain data go straight into the message. Memory is taken as the
    // bytes arrive, not as the header announces them.
    if (hdr.compression == 0 && hdr.encryption != QV_ENCRYPTED_COM_FLAG) {
        qv_pmsg* m = pmsg_alloc(0);
        if (!m || qv_recv_growing(h->so, hdr.data_len, grow_pmsg, &m) != (int)hdr.data_len) {
            free(m);
            return -1;
        }
        char* data = m->data;
        *m = hdr;
        m->data = data;
        *out = m;
        return 0;
    }

    if (qv_recv_growing(h->so, hdr.data_len, grow_wire, h) != (int)hdr.data_len) return -1;
    unsigned char* wirebuf = qv_conn_scratch_buf(h, SLOT_WIRE, hdr.data_len + 2);
    if (!wirebuf) return -1;

    const unsigned char* payload = wirebuf;
    uint32_t plen = hdr.data_len;
    int enc_state = hdr.encryption;
    qv_pmsg* m = nullptr;
    if (hdr.encryption == QV_ENCRYPTED_COM_FLAG) {
        if (!h->secret) {
            fail_decrypt_no_key(h, &hdr);
            return -1;
        }
        if (plen > 0) {
            unsigned char* plain;
            if (hdr.compression != 0) {
                plain = qv_conn_scratch_buf(h, SLOT_DEFLATE, plen + 2);
                if (!plain) return -1;
            } else {
                m = pmsg_alloc_unset(plen);
                if (!m) return -1;
                plain = reinterpret_cast<unsigned char*>(m->data);
            }
            int plain_len = 0;
            if (qv_crypt_decrypt_block(payload, (int)plen, &plain, &plain_len, h->secret) != 0) {
                qv_sohandle_set_error(h->so, "Failed to decrypt message. Check that keys match\n");
                QV_LOG(QV_LOG_ERROR, "Failed to decrypt message %d msglen=%d\n", hdr.msg, (int)plen);
                qv_dump_pmsg("Failed to decrypt: ", &hdr);
                free(m);
                return -1;
            }
            payload = plain;
            plen = (uint32_t)plain_len;
            if (m) memset(m->data + plen, 0, hdr.data_len - plen + 2);
        }
        enc_state = 0;
    }
    if (hdr.compression != 0 && plen != 0) {
        m = pmsg_alloc_unset(hdr.udata_len);
        if (!m) return -1;
        uLongf ulen = hdr.udata_len;
        int zrc = qv_inflate_message(reinterpret_cast<Bytef*>(m->data), &ulen, payload, plen);
        if (zrc != Z_OK || ulen != hdr.udata_len) {
            QV_LOG(QV_LOG_ERROR, "Failed to uncompress message %d: zlib %d, %lu of %u bytes\n", hdr.msg, zrc,
                   (unsigned long)ulen, hdr.udata_len);
            free(m);
            return -1;
        }
        plen = hdr.udata_len;
    }
    if (!m) {
        m = pmsg_alloc_unset(plen);
        if (!m) return -1;
        if (plen > 0) memcpy(m->data, payload, plen);
    }
    char* data = m->data;
    *m = hdr;
    m->data = data;
    m->data_len = plen;
    m->udata_len = plen;
    m->total_len = plen + QV_PMSG_HDR_SIZE;
    m->compression = 0;
    m->encryption = (uint8_t)enc_state;
    QV_LOG(QV_LOG_SYNC, "Final state of encryption for message %d  is encryption=%d \n", m->msg, enc_state);
    *out = m;
    return 0;
}

// The data bytes that follow a header inside a pack, or -1 when the header
// may not travel there: only plain data messages do, never another pack,
// and nothing compressed or encrypted on its own.
int64_t streamed_data_len(const unsigned char* wire) {
    qv_pmsg hdr;
    memset(&hdr, 0, sizeof hdr);
    qv_pmsg_ntoh(wire, &hdr);
    if (!signature_ok(hdr.signature) || hdr.total_len < QV_PMSG_HDR_SIZE || hdr.total_len > QV_MAX_MSG_SIZE ||
        hdr.data_len != hdr.total_len - QV_PMSG_HDR_SIZE || hdr.compression != 0 || hdr.encryption != 0 ||
        !qv_msgstream_carries(hdr.msg)) {
        qv_dump_pmsg("Refused inside a pack: ", &hdr);
        return -1;
    }
    return hdr.data_len;
}

// The next message of the peer's last pack: 1 with *out, 0 when it is used
// up, -1 when the pack is malformed.
int next_streamed(qv_conn* h, qv_pmsg** out) {
    const unsigned char* bytes = nullptr;
    size_t size = 0;
    int rc = qv_msgstream_in_next(h->stream_in, streamed_data_len, &bytes, &size);
    if (rc <= 0) return rc;
    const uint32_t len = (uint32_t)(size - QV_PMSG_HDR_SIZE);
    qv_pmsg* m = pmsg_alloc_unset(len);
    if (!m) return -1;
    char* data = m->data;
    qv_pmsg_ntoh(bytes, m);
    m->data = data;
    m->udata_len = len;
    if (len > 0) memcpy(m->data, bytes + QV_PMSG_HDR_SIZE, len);
    *out = m;
    return 1;
}

}  // namespace

int qv_recv_pmsg(qv_conn* h, qv_pmsg** out) {
    QV_ASSERT(h != nullptr && out != nullptr, "handle");
    *out = nullptr;
    // Whatever waits in this side's packer must reach the peer first: it
    // may be what the peer waits for.
    if (flush_stream(h, 0) != 0) return -1;
    for (;;) {
        if (h->stream_in) {
            int got = next_streamed(h, out);
            if (got != 0) return got > 0 ? 0 : -1;
        }
        qv_pmsg* m = nullptr;
        if (recv_frame(h, &m) != 0) return -1;
        if (m->msg != QV_MSG_STREAM) {
            *out = m;
            return 0;
        }
        qv_pmsg_ptr pack(m);
        if (!h->stream_ok) {
            qv_dump_pmsg("A pack where none is due: ", m);
            return -1;
        }
        if (!h->stream_in && !(h->stream_in = qv_msgstream_in_new())) return -1;
        // The pack's messages are read where they lie in it: the unpacker
        // frees it once they are all taken.
        qv_pmsg* whole = pack.get();
        if (qv_msgstream_in_feed(h->stream_in, reinterpret_cast<const unsigned char*>(whole->data), whole->data_len,
                                 [whole] {
                                     qv_pmsg* p = whole;
                                     qv_pmsg_free(&p);
                                 }) != 0)
            return -1;
        pack.release();
    }
}

int qv_recv_pmsg_timed(qv_conn* h, qv_pmsg** m, int timeout) {
    QV_ASSERT(h != nullptr && m != nullptr, "handle");
    *m = nullptr;
    if (flush_stream(h, 0) != 0) return -1;
    if (qv_conn_pending(h)) return qv_recv_pmsg(h, m);
    if (timeout <= 0) {
        if (qv_sohandle_wait(h->so, QV_WAIT_READ, qv_conn_timeout(h) * 1000) <= 0) {
            QV_LOG(QV_LOG_ERROR, "Block wait error: timeout=%d\n", qv_conn_timeout(h));
            return -1;
        }
    } else if (qv_sohandle_wait(h->so, QV_WAIT_READ, timeout * 1000) <= 0) {
        QV_LOG(QV_LOG_ERROR, "Timed wait error: timeout=%d\n", timeout);
        return -1;
    }
    return qv_recv_pmsg(h, m);
}

int qv_wait_pmsg(qv_conn* h, qv_pmsg** m) { return qv_recv_pmsg_timed(h, m, 0); }

int qv_send_msg_error(qv_conn* h, int type, const void* data, uint32_t len, uint32_t error) {
    if (!data && len > 0) {  // `len` zero bytes
        qv_pmsg_ptr zeros(qv_pmsg_new(type, 0, error, nullptr, len));
        return zeros ? qv_send_pmsg(h, zeros.get()) : -1;
    }
    // The encoding only reads the data: the message borrows the caller's.
    qv_pmsg m;
    m.data = nullptr;
    qv_pmsg_init(&m, type, 0);
    m.error = error;
    m.data = static_cast<char*>(const_cast<void*>(data));
    m.data_len = m.udata_len = len;
    m.total_len = m.data_len + QV_PMSG_HDR_SIZE;
    return qv_send_pmsg_ex(h, &m, 0);
}

int qv_send_msg(qv_conn* h, int type, const void* data, uint32_t len) {
    return qv_send_msg_error(h, type, data, len, 0);
}

int qv_send_empty_msg(qv_conn* h, int type) { return qv_send_msg_error(h, type, nullptr, 0, 0); }

int qv_send_skip(qv_conn* h) { return qv_send_empty_msg(h, QV_MSG_SKIP); }

int qv_send_request(qv_conn* h, int type, const void* data, uint32_t len) {
    int rc = qv_send_msg(h, type, data, len);
    if (rc < 0) return rc;
    qv_pmsg* reply = nullptr;
    rc = qv_recv_pmsg_timed(h, &reply, 0);
    if (rc != 0 || !reply) {
        QV_LOG(QV_LOG_ERROR, "Error getting reply\n");
        return -1;
    }
    if (reply->error != 0) {
        QV_LOG(QV_LOG_ERROR, "An error occurred (%d) remote error is %d status: %s\n\n", rc, (int)reply->error,
               reply->data);
        // A refused request is a failure, so that no tool reports it as done.
        rc = -1;
    } else if (reply->data_len > 0 && strncmp(reply->data, "<?xml", 5) == 0) {
        int (*printer)(const char*, size_t) = qv_test_env_get().print_reply;
        if (!printer) printer = qv_parse_xml_reply;
        if (printer(reply->data, reply->data_len) != 0) {
            QV_LOG(QV_LOG_ERROR, "[\n%s\n]\n", reply->data);
        } else {
            QV_LOG(QV_LOG_SYNC, "---------------------------------------------------------\n");
            QV_LOG(QV_LOG_SYNC, "%s\n", reply->data);
            QV_LOG(QV_LOG_SYNC, "---------------------------------------------------------\n");
        }
    } else if (reply->data_len > 0) {
        QV_LOG(QV_LOG_INFO, "\n%s\n", reply->data);
    } else {
        QV_LOG(QV_LOG_DEBUG, "No reply! data_len <= 0\n");
    }
    qv_pmsg_free(&reply);
    return rc;
}

namespace {

void set_rcvlowat(int fd, int bytes) { setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes); }

// Whether the peer has closed its side or the connection failed. A peek
// returns the bytes that came before a close, never the close itself, and
// a closed socket is readable for ever: a part of a message followed by a
// close would otherwise be peeked at again and again until a deadline.
bool peer_hung_up(int fd) {
    struct pollfd p = {fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// A TLS client's first flight: one handshake record (its ClientHello),
// whole, and no longer than such a record gets.
int tls_hello_arrived(int fd, const unsigned char* head, size_t n, const char* peer) {
    const size_t kRecordHead = 5;
    if (n < kRecordHead) {
        if (peer_hung_up(fd)) return -1;
        set_rcvlowat(fd, (int)kRecordHead);
        return 0;
    }
    const size_t len = (size_t)head[3] << 8 | head[4];
    if (len > QV_TLS_MAX_HELLO_RECORD) {
        QV_LOG(QV_LOG_OFFENSE, "First TLS record of %zu bytes from %s refused before login\n", len, peer ? peer : "");
        return -1;
    }
    std::vector<unsigned char> whole(kRecordHead + len);
    ssize_t got = recv(fd, whole.data(), whole.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got == (ssize_t)whole.size()) {
        set_rcvlowat(fd, 1);
        return 1;
    }
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || peer_hung_up(fd))
        return -1;
    set_rcvlowat(fd, (int)whole.size());
    return 0;
}

}  // namespace

int qv_first_message_arrived(int fd, uint32_t max_data, const char* peer) {
    unsigned char wire[QV_PMSG_HDR_SIZE];
    ssize_t n = recv(fd, wire, sizeof wire, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return -1;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    if (wire[0] == QV_TLS_RECORD_HANDSHAKE) return tls_hello_arrived(fd, wire, (size_t)n, peer);
    if (n < (ssize_t)sizeof wire) {
        if (peer_hung_up(fd)) return -1;
        set_rcvlowat(fd, (int)sizeof wire);
        return 0;
    }
    qv_pmsg hdr;
    memset(&hdr, 0, sizeof hdr);
    qv_pmsg_ntoh(wire, &hdr);
    if (hdr.data_len > max_data || hdr.total_len > QV_PMSG_HDR_SIZE + max_data ||
        (hdr.compression != 0 && hdr.udata_len > max_data)) {
        QV_LOG(QV_LOG_OFFENSE, "First message of %u bytes (type %d) from %s refused before login\n",
               (unsigned)hdr.total_len, hdr.msg, peer ? peer : "");
        return -1;
    }
    std::vector<unsigned char> whole(hdr.total_len >= QV_PMSG_HDR_SIZE ? hdr.total_len : QV_PMSG_HDR_SIZE);
    n = recv(fd, whole.data(), whole.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == (ssize_t)whole.size()) {
        set_rcvlowat(fd, 1);
        return 1;
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || peer_hung_up(fd)) return -1;
    set_rcvlowat(fd, (int)whole.size());
    return 0;
}

void qv_dump_pmsg(const char* title, const qv_pmsg* m) {
    QV_LOG(QV_LOG_ERROR, "-------------------- %s ----------------\n", title ? title : "");
    if (!m) {
        QV_LOG(QV_LOG_ERROR, "null message\n");
        return;
    }
    QV_LOG(QV_LOG_ERROR, "msg: total_len  = %8lu\n", (unsigned long)m->total_len);
    QV_LOG(QV_LOG_ERROR, "msg: token      = %8lu\n", (unsigned long)m->token);
    QV_LOG(QV_LOG_ERROR, "msg: major      = %8u\n", m->major);
    QV_LOG(QV_LOG_ERROR, "msg: minor      = %8u\n", m->minor);
    QV_LOG(QV_LOG_ERROR, "msg: level      = %8u\n", m->level);
    QV_LOG(QV_LOG_ERROR, "msg: msg        = %8u\n", m->msg);
    QV_LOG(QV_LOG_ERROR, "msg: signature  = 0x%X\n", m->signature);
    QV_LOG(QV_LOG_ERROR, "msg: msgid      = %8lu\n", (unsigned long)m->msgid);
    QV_LOG(QV_LOG_ERROR, "msg: sender_os  = %8u\n", m->sender_os);
    QV_LOG(QV_LOG_ERROR, "msg: receiver_os = %8u\n", m->receiver_os);
    QV_LOG(QV_LOG_ERROR, "msg: compression= %8u\n", m->compression);
    QV_LOG(QV_LOG_ERROR, "msg: encryption = %8u\n", m->encryption);
    QV_LOG(QV_LOG_ERROR, "msg: error      = %8lu\n", (unsigned long)m->error);
    QV_LOG(QV_LOG_ERROR, "msg: data_len   = %8lu\n", (unsigned long)m->data_len);
    QV_LOG(QV_LOG_ERROR, "msg: udata_len  = %8lu\n", (unsigned long)m->udata_len);
}
