// Message framing for both ports: qv_pmsg (a 64-byte header and its data),
// the header's wire form, the compression and transport-encryption step
// between a message and the socket and the receive side that undoes it,
// the small send helpers, and the one request with its printed reply that
// every control tool uses (the login itself is qv_login's). Messages travel
// over a connection (qv_conn): its socket carries them, its session keys
// and compresses them.
//
// Header on the wire (BE = big-endian; `more` alone travels little-endian):
//   0 major u16 BE (4)    2 minor u16 BE (0)    4 level u16 BE (1)
//   6 msg u16 BE          8 more u16 LE         10 total_len u32 BE
//   14 signature u32 BE   18 token u32 BE       22 msgid u32 BE
//   26 error u32 BE       30 compression u8     31 encryption u8
//   32 data_len u32 BE    36 reserved u32       40 udata_len u32 BE
//   44 sender_os u8       45 receiver_os u8     46..63 zero
// On the legacy wire, transport encryption keys every message from the
// connection's secret (the MD5 hex of the password) with a fresh random IV
// per message; it hides the data but authenticates nothing. A connection
// with a TLS session (qv_tls) sends its messages without that layer: TLS
// encrypts and authenticates every byte. Over the legacy wire a host whose
// transport-encryption switch is on refuses a plain message where an
// encrypted one is due.
// The framing only frames: it reads no file and changes nothing of the
// session. The secret is made by the login code (qv_sync_load_secret), and
// what a message type means for the session is done by the code that sends
// or handles that type.
#pragma once

#include <memory>

#include <cstddef>
#include <cstdint>
#include <vector>

struct qv_conn;

#define QV_PMSG_HDR_SIZE 64
#define QV_MAX_MSG_SIZE 0x8000000
// Messages with at most this many data bytes are never compressed.
#define QV_COMPRESS_MIN 4196
// The highest level the list and digest types travel with.
#define QV_LIST_LEVEL_MAX 6
// Compression that keeps more than this share of the size is dropped.
#define QV_COMPRESS_MAX_RATIO 0.9

#define QV_MSG_MAJOR 4
#define QV_MSG_MINOR 0
#define QV_MSG_LEVEL 1

// Values of the header's `encryption` byte.
#define QV_ENCRYPTED_COM_FLAG 1
#define QV_ENCRYPTED_FILE_FLAG 16

// Message types (the header's `msg` field).
#define QV_MSG_HELLO 1
#define QV_MSG_CONFIG 2
#define QV_MSG_ERRORS 3
#define QV_MSG_PAUSE 4
#define QV_MSG_RESUME 5
#define QV_MSG_CHUNK_HASHES 91
#define QV_MSG_WINDOW_HASH 92
#define QV_MSG_UPDATE_LIST 95
#define QV_MSG_SEGMENTS 96
#define QV_MSG_SYNC_REQUEST 120
#define QV_MSG_MISSING 122
#define QV_MSG_DATA 124
#define QV_MSG_FILE_LIST_REQUEST 126
#define QV_MSG_RT_JOURNAL 128
#define QV_MSG_FILE_LIST 130
#define QV_MSG_FILE_LIST_FULL 132
#define QV_MSG_STATS 180
#define QV_MSG_DB_INFO 181
#define QV_MSG_STATUS 185
#define QV_MSG_TABLE_STATS 186
#define QV_MSG_LIVE_STATUS 187
#define QV_MSG_END 400
#define QV_MSG_WINDOW_SAME 500
#define QV_MSG_SET_TRACE 510
#define QV_MSG_UPDATE_CANDIDATES 520
#define QV_MSG_MD5_LIST 540
#define QV_MSG_LIST_JOBS 600
#define QV_MSG_JOB_FAILURES 610
#define QV_MSG_JOB_PRIORITY 620
#define QV_MSG_JOB_PAUSE 640
#define QV_MSG_JOB_RESUME 650
#define QV_MSG_JOB_CANCEL 680
#define QV_MSG_SKIP 695
#define QV_MSG_FAILURE_LIMIT 705
#define QV_MSG_GIVEN_UP 706        // list the rows given up
#define QV_MSG_GIVEN_UP_QUEUE 707  // queue the rows given up again
#define QV_MSG_SENDER_EXCLUDES 710
#define QV_MSG_SCHED_PUT 720
#define QV_MSG_SCHED_GET 725
#define QV_MSG_PASSWD_PUT 730
#define QV_MSG_PASSWD_GET 735
#define QV_MSG_STRATEGY 740
#define QV_MSG_SHUTDOWN 9999

// Reply codes of the header's `error` field.
#define QV_REPLY_DONE 0
#define QV_REPLY_NO_MATCH 1
#define QV_REPLY_NOT_CONFIGURED 8
#define QV_REPLY_CONFIG_FAILED 9
#define QV_REPLY_BAD_PAYLOAD 10
#define QV_REPLY_LOGIN_REJECTED 11
#define QV_REPLY_PUSH_REFUSED 12

// One allocation: this record, then `data_len` data bytes at `data` and at
// least two zero bytes after them, so a text payload reads as a string.
// Fields are in host order; only the wire form is big-endian.
struct qv_pmsg {
    uint16_t major;
    uint16_t minor;
    uint16_t level;
    uint16_t msg;
    uint16_t more;
    uint32_t total_len;
    uint32_t signature;
    uint32_t token;
    uint32_t msgid;
    uint32_t error;
    uint8_t compression;
    uint8_t encryption;
    uint32_t data_len;
    uint32_t reserved;
    uint32_t udata_len;
    uint8_t sender_os;
    uint8_t receiver_os;
    char* data;
};

// Header defaults: major 4, minor 0, level 1, QV_SIGNATURE, this build's OS
// type, total_len 64, the rest 0.
void qv_pmsg_init(qv_pmsg* m, int type, uint32_t msgid);
// A new message with a copy of `len` data bytes (zeroed when data is null).
// nullptr when memory runs out.
qv_pmsg* qv_pmsg_new(int type, uint32_t msgid, uint32_t error, const void* data, uint32_t len);
// A new message with room for `len` data bytes that the caller fills: they
// are not cleared (only the zero bytes after the room are set), and
// data_len is 0. nullptr when memory runs out.
qv_pmsg* qv_pmsg_new_room(int type, uint32_t len);
// Frees the message and clears the pointer.
void qv_pmsg_free(qv_pmsg** m);

// Owns a message and frees it at the end of a scope.
struct qv_pmsg_deleter {
    void operator()(qv_pmsg* m) const { qv_pmsg_free(&m); }
};
using qv_pmsg_ptr = std::unique_ptr<qv_pmsg, qv_pmsg_deleter>;

// Header to and from its 64-byte wire form, field by field.
void qv_pmsg_hton(const qv_pmsg* m, unsigned char* wire);
void qv_pmsg_ntoh(const unsigned char* wire, qv_pmsg* m);

// The zlib level a message type travels with on this connection: level A
// for the list and digest types (at most QV_LIST_LEVEL_MAX, and 1 for the
// MD5 list), level B for bulk data, 0 for the rest.
int qv_pmsg_type_level(const qv_conn* h, int type);

// The level of a message type from the connection's level A
// (`compression`) and level B (`active`).
int qv_pmsg_level(int type, int compression, int active);

// A buffer an encoding writes into, grown as needed. Its bytes are not
// cleared: memory is first touched where it is written, which matters for
// room sized for the worst case (a deflate bound) and mostly left unused.
struct qv_wire_buf {
    std::unique_ptr<unsigned char[]> data;
    size_t size = 0;
};

// Room for the compressed and encrypted forms of messages encoded away from
// the connection's own scratch (on another thread).
struct qv_wire_room {
    qv_wire_buf deflated;
    qv_wire_buf crypted;
};

// What the encoding made of a message.
#define QV_ENCODE_DONE 0        // compressed and/or encrypted as called for
#define QV_ENCODE_AS_IS 1       // travels as it is
#define QV_ENCODE_BAD_FLAG -1   // an encryption flag no sender sets
#define QV_ENCODE_NO_CRYPT -2   // could not be encrypted
#define QV_ENCODE_TOO_LARGE -3  // larger than a peer accepts

// One message on its way to the wire: what its encoding needs, and the
// wire form it gives.
struct qv_encoding {
    const qv_pmsg* msg = nullptr;  // the message; its data are only read
    int level = 0;                 // zlib level its type travels at (qv_pmsg_level)
    int active = 0;                // level B as it stands, shown when compression is dropped
    qv_wire_room* room = nullptr;  // null: the connection's scratch (sending thread only)
    // What the encoding gives.
    qv_pmsg hdr{};                           // the header that travels; msgid and OS bytes are stamped as it is sent
    const unsigned char* payload = nullptr;  // its hdr.data_len data bytes: the message's own, or in room or scratch
    int code = QV_ENCODE_AS_IS;              // a QV_ENCODE_* value
    bool dropped = false;                    // compression failed or saved too little: level B goes off
};

// The one encoding of messages for the wire, for the one-by-one send and
// the send-ahead alike. Each of the `n` messages is compressed at its level
// when its size calls for it, and encrypted with the connection's secret
// when the transport-encryption switch is on, when it was compressed, and
// always for a hello; never when its `error` is set or its data are
// file-encrypted. The messages due for encryption are encrypted together,
// side by side (on the legacy wire; never inside TLS). Reads the
// connection's secret and level A, and uses its
// scratch for the one encoding without room (at most one may have none);
// writes nothing else of it, so that messages of one connection can be
// encoded on several threads, each with room of its own.
void qv_pmsg_encode(qv_conn* h, qv_encoding* const* e, int n);
// Encodes `m` into `e` as qv_send_pmsg does: alone, at the level its type
// travels at on this connection now (e->room is kept).
void qv_pmsg_encode_one(qv_conn* h, const qv_pmsg* m, qv_encoding* e);
// Sends an encoded message in its turn: stamps its msgid (the process
// counter) and OS bytes, then sends it paced at `rate`; a failed encoding
// is logged and reported here (-1), so that failures come in the order of
// the messages. 0, -1, -9998 or -9999.
int qv_send_encoded(qv_conn* h, qv_encoding* e, int rate);

// From now on the data messages sent on the connection travel in packs
// compressed at levels up to `ceiling` (qv_msgstream); only for a peer of
// this build. 0, or -1 (logged) when no packer can be had (they then
// travel as before).
int qv_conn_stream_start(qv_conn* c, int ceiling);

// Sends the message: compressed when its type's level and size call for it,
// encrypted when the switch is on, when it was compressed, and always for a
// hello; never when `error` is set or the data are file-encrypted. The
// caller's message keeps its data and lengths (it can be sent again); its
// msgid is stamped. 0, -1, -9998 (not writable before the start) or -9999.
int qv_send_pmsg(qv_conn* h, qv_pmsg* m);
// The same with a rate cap in bytes per second (<= 0: none).
int qv_send_pmsg_ex(qv_conn* h, qv_pmsg* m, int rate);

// Receives one message into *m (a new message the caller frees), decrypted
// and inflated to exactly `udata_len`. A malformed frame, a wrong key or
// corrupt data gives -1 with *m null; a closed connection gives -1 quietly.
// A message that cannot be decrypted (a wrong key, or none) also leaves the
// reason in the socket handle's error text; no other failure does.
int qv_recv_pmsg(qv_conn* h, qv_pmsg** m);
// Waits for the message at most `timeout` seconds (<= 0: the connection's
// time-out), then qv_recv_pmsg.
int qv_recv_pmsg_timed(qv_conn* h, qv_pmsg** m, int timeout);
int qv_wait_pmsg(qv_conn* h, qv_pmsg** m);

int qv_send_msg(qv_conn* h, int type, const void* data, uint32_t len);
int qv_send_empty_msg(qv_conn* h, int type);
int qv_send_skip(qv_conn* h);
int qv_send_msg_error(qv_conn* h, int type, const void* data, uint32_t len, uint32_t error);

// One request and its reply. A reply that begins with "<?xml" is printed
// as tables (qv_parse_xml_reply), other text is logged. 0 after a reply;
// -1 after an error reply (logged) or when the receive failed; the send's
// code when the send failed.
int qv_send_request(qv_conn* h, int type, const void* data, uint32_t len);

void qv_dump_pmsg(const char* title, const qv_pmsg* m);

// For a connection whose peer has not logged in: whether its whole first
// message (or, from a TLS client, its first handshake record, at most
// QV_TLS_MAX_HELLO_RECORD bytes) has arrived, without taking it. 1 yes; 0 not yet (the socket's
// low-water mark is then set to what is missing, so that a wait for it
// wakes once, not for every byte); -1 never: the peer closed or the
// connection failed, or the header announces more than `max_data` bytes of
// data (logged as an offense naming `peer`). So nothing larger than a login
// is ever allocated for a stranger, and one that trickles its message or
// closes halfway is seen at once.
int qv_first_message_arrived(int fd, uint32_t max_data, const char* peer);

// The transport-encryption switch: QV_FORCE_ENCRYPTION ("forceencryption",
// default 1), from the settings record (qv_settings_get).
int qv_force_encryption(void);

// The process message counter (next id to stamp).
uint32_t qv_pmsg_counter(void);
