// Messages packed several to a message. Between two hosts of this build
// (OS type 2 at both ends) the file data of the missing-files phase (types
// 124 and 695) are not compressed message by message: the sender writes
// each message as it would travel (its 64-byte header, with compression
// and encryption 0, and its data) into a pack of about 1 MiB, and a pack
// travels as one message of type 125, compressed and encrypted as any
// other message. The files of a pack are compressed together, small files
// with the files before them, and their headers cost next to nothing.
// Packs are compressed on threads of their own, side by side, and leave in
// order; the last one is sent short whenever the sender turns to wait for
// its peer. A type-1 peer never receives one.
//
// The sender's compression level follows the link: it is raised while the
// link is what holds the packs back and lowered while their compression
// is, between 1 and the link's configured level (its ceiling); a receiver
// that takes the data slower than the link carries them changes nothing.
//
// Used by the framing (qv_transmsg), which encodes and sends each pack:
// the connection owns a packer on the sending side and an unpacker on the
// receiving side; nothing else calls this directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// The type of the messages that carry a pack.
#define QV_MSG_STREAM 125
// Whether messages of `type` may travel in a pack.
bool qv_msgstream_carries(int type);

// ---- Sending -----------------------------------------------------------------

struct qv_msgstream_out;

// Encodes a pack's bytes at `level` for the wire (on a worker thread) and
// gives what sends it, in its turn, on the sending thread, paced at a
// rate: 0 or the send's failure. A null result fails the stream.
using qv_msgstream_send = std::function<int(int rate)>;
using qv_msgstream_encoder = std::function<qv_msgstream_send(const std::vector<unsigned char>& pack, int level)>;

// What the socket tells of the link: the bytes it holds that it has not
// yet sent (-1: not known), and how long so far the peer's receive window
// has held its sending back, in microseconds (-1: not known).
struct qv_msgstream_link {
    long unsent = -1;
    int64_t receiver_held_us = -1;
};
using qv_msgstream_probe = std::function<qv_msgstream_link()>;

// A packer compressing at levels 1 to `ceiling` (1-9) on `workers`
// threads (0: one per core but one). nullptr (logged) when none can be
// made. `probe`, when given, is asked when a wait for the compressors
// ends and once a spell.
qv_msgstream_out* qv_msgstream_out_new(int ceiling, int workers, qv_msgstream_encoder encode,
                                       qv_msgstream_probe probe = nullptr);
void qv_msgstream_out_free(qv_msgstream_out* s);
// Appends one message as it travels: its 64-byte header (`wire`) and
// `len` data bytes. Packs that are ready are sent meanwhile, paced at
// `rate` bytes a second (<= 0: no cap). 0, or -1 (logged) / a send's
// failure.
int qv_msgstream_out_put(qv_msgstream_out* s, const unsigned char* wire, const unsigned char* data, size_t len,
                         int rate);
// Sends every message put so far. 0 or the failure.
int qv_msgstream_out_flush(qv_msgstream_out* s, int rate);
// Whether messages were put since the last flush.
bool qv_msgstream_out_unflushed(const qv_msgstream_out* s);
// The level packs are compressed at now.
int qv_msgstream_out_level(const qv_msgstream_out* s);

// What the sending thread met in a spell of `seconds`: its waits for packs
// to be compressed, split by what the socket held when each ended: nothing
// much left to send (`compressing`: the link ran dry, the compressors held
// it back) or still bytes to send (`covered`: the link was busy all along,
// which the waits for the socket alone do not show, as its buffers take a
// whole batch of files without a wait); its waits for the socket to take
// the packs (`sending`); and how long the peer's receive window held the
// socket back (`receiver_held`: a receiver slower than the link).
struct qv_msgstream_spell {
    double seconds = 0;
    double compressing = 0;
    double covered = 0;
    double sending = 0;
    double receiver_held = 0;
};

// The level choice on its own, for the packer and its tests: the level to
// go on with from `level` after a spell, always within 1 to `ceiling`. It
// goes up while the link is what holds the packs back and down while
// their compression is; while the receiver is, it does not go up (the
// receiver would take the data no faster, and the compressors would
// spend more for it).
int qv_msgstream_next_level(int level, int ceiling, const qv_msgstream_spell& spell);

// ---- Receiving ---------------------------------------------------------------

struct qv_msgstream_in;

qv_msgstream_in* qv_msgstream_in_new(void);
void qv_msgstream_in_free(qv_msgstream_in* s);
// Takes the data of one pack message, `len` bytes at `bytes`, without
// copying them: they stay the caller's and must stay as they are until the
// next feed or the unpacker's end, which call `release` (when given) once
// they are no longer read. 0, or -1 when the messages of an earlier pack
// are not all taken yet (nothing is taken then).
int qv_msgstream_in_feed(qv_msgstream_in* s, const unsigned char* bytes, size_t len,
                         std::function<void()> release = nullptr);
// The next message of the pack, where it lies in the pack: its 64 header
// bytes followed by its data, `*len` bytes at `*msg` (valid until the next
// feed). `data_len` tells from a header how many data bytes follow it, or
// -1 when the header may not travel in a pack. 1 with *msg and *len set, 0
// when the pack is used up, -1 (logged) when a header is refused or a
// message runs past the end of its pack.
int qv_msgstream_in_next(qv_msgstream_in* s, const std::function<int64_t(const unsigned char* wire)>& data_len,
                         const unsigned char** msg, size_t* len);
// Whether messages of the pack are still to be taken.
bool qv_msgstream_in_pending(const qv_msgstream_in* s);
