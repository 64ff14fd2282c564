// What the files of the windowed delta share, and nothing outside them
// includes. The delta is split by job:
//   qv_updates_common.cpp  both sides: messages, candidate digests, workers
//   qv_updates_send.cpp    the sender's half: window digests, segment lists
//                          and the requested segments of one file
//   qv_updates_output.cpp  the receiver's output: the target held open, the
//                          temporary file it is rebuilt in, and what the
//                          candidate phase prepares for it
//   qv_updates_recv.cpp    the receiver's exchange over the update list
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/qv_flist.h"
#include "core/qv_wdigest.h"
#include "transport/qv_updates.h"

// What the candidate phase prepared for one file's delta.
struct qv_update_prep {
    qv_wdigest* digests = nullptr;
    int dirfd = -1;         // O_PATH: the directory the temporary file was made in
    int fd = -1;            // the temporary file, -1 once gone or taken over
    char* tmp = nullptr;    // its name there, null when it has none
    uint64_t reserved = 0;  // its share of what prepared files may hold
    uint64_t filled = 0;    // bytes of the file copied into it
};

namespace qv_updates_impl {

// A segment list that frees itself.
struct Flist {
    qv_flist l;
    Flist() { qv_flist_init(&l); }
    ~Flist() { qv_flist_free(&l); }
    Flist(const Flist&) = delete;
    Flist& operator=(const Flist&) = delete;
};

using WdigestPtr = std::unique_ptr<qv_wdigest, qv_wdigest_deleter>;

inline uint64_t window_end(uint64_t start, uint64_t size) {
    return size - start > QV_UPDATE_WINDOW ? start + QV_UPDATE_WINDOW : size;
}

inline uint32_t seg_count(uint64_t start, uint64_t end, uint64_t segsize) {
    return (uint32_t)((end - start + segsize - 1) / segsize);
}

inline void fill_digest(unsigned char* field, const char* filler) {
    memset(field, 0, QV_DIGEST_FIELD);
    memcpy(field, filler, strlen(filler));
}

// The parts of a window's digests each side needs for a strategy.
inline int lists_for(int strategy) { return QV_WD_FWD | (strategy == QV_BACKWARD ? QV_WD_BWD : 0); }

inline bool same_content_stamp(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The content stamp and the change time: a file written and its time set
// back still shows a new change time.
inline bool same_stamp(const struct stat& a, const struct stat& b) {
    return same_content_stamp(a, b) && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// ---- Both sides (qv_updates.cpp) -------------------------------------------

// Sends one message of the delta. The send's result, -1 without memory.
int send_message(qv_conn* h, int type, const void* data, uint32_t len, int more, uint32_t error, int rate);

// The MD5 text of the open file with the window digests in `parts`, in
// segments of `seg_size` bytes (see qv_updates_prepare).
int candidate_md5(int fd, const char* path, int64_t seg_size, int parts, char* hex, size_t hexlen,
                  qv_wdigest** digests);

// ---- The receiver's output (qv_updates_output.cpp) -------------------------

// The file being updated: the directory that holds it and its current
// content, both held open for the whole update, so that every read, the
// temporary output and the final rename stay with that directory even if
// a name on the way is swapped for a link meanwhile.
struct Target {
    const char* path = nullptr;  // for the log
    std::string leaf;
    int dir = -1;           // O_PATH descriptor of the directory
    int local = -1;         // the current file, read-only
    struct stat opened {};  // the file as it was opened

    ~Target();

    // With a store descriptor, `p` must lie beneath `storepath` and is
    // reached from the descriptor without following any link; without
    // one, the directory is opened by name. The file itself is never a link.
    int open(int storefd, const char* storepath, const char* p);

    // 0 when the name still leads to the open file, its size is still the
    // one recorded in `recorded` (the stat taken when it became a
    // candidate) and nothing was written into it since it was opened:
    // windows that matched are copied from it late, so a write in place
    // would mix its new bytes into the sender's. Nothing is changed.
    int unchanged(const struct stat* recorded) const;
};

// The temporary file a target is rebuilt in, beside it. Segments kept
// from the local file are copied into it on a thread of its own, so that
// the exchange of the next windows goes on while those bytes move, and the
// same thread syncs it; the rebuilt file's MD5 is worked out on another
// thread, window by window behind the copies, while the exchange and the
// sync go on. The output is installed only after every copy and the sync
// have succeeded.
struct Output {
    const Target* target = nullptr;
    int fd = -1;
    char* tmp = nullptr;  // name in the target's directory; null when unnamed
    bool used = false;    // some window needed the output
    uint64_t filled = 0;  // bytes already holding the local file's own bytes

    explicit Output(const Target* t) : target(t) {}
    ~Output() { discard(); }

    // Takes over the temporary file the candidate phase filled with the
    // local file's bytes, when it was made in the target's own directory.
    // 0, or -1 when it cannot be used (it stays with `prep`).
    int adopt(qv_update_prep* prep);

    // Queues a copy of the segments of `list` (taken from it, merged where
    // contiguous) from the local file. 0, or -1 when an earlier copy failed.
    int copy_later(qv_flist* list);
    // Asks for [start, start + len), complete in the output, to be written
    // out early, so that little is left for the sync before the rename.
    void write_out_later(uint64_t start, uint64_t len) { queue(nullptr, start, len); }
    // Waits for every queued copy: 0, or -1 when one failed.
    int settle();
    bool copy_failed();

    int open();
    // Cuts or extends the output to `size` bytes, its final length, and
    // starts its sync once the copies queued are done. 0 or -1 (logged).
    int finish(uint64_t size);
    // The MD5 of the output as it is built: `ctx` (taken here) is the
    // state over its first `from` bytes; hash_upto says that the bytes up
    // to `end` are written or their copies queued; hash_result waits for
    // the MD5 of the finished output's `size` bytes and puts its text into
    // `hex`. 0 or -1 (logged).
    int hash_from(uint64_t from, qv_md5_ctx* ctx);
    bool hashing() const { return hasher_.joinable(); }
    void hash_upto(uint64_t end);
    int hash_result(uint64_t size, char* hex, size_t hexlen, unsigned char* md5 = nullptr);
    // Waits for the sync that finish started, then moves the output over
    // the target and syncs the target's directory. 0 or -1 (logged).
    int install();
    void discard();

  private:
    // The temporary file's name for the log.
    const char* shown() const { return tmp ? tmp : target->path; }
    struct Job {
        std::unique_ptr<Flist> list;  // null: write out [start, start + len)
        uint64_t start, len;
        bool sync = false;  // sync the whole output instead
    };
    uint64_t size_ = 0;           // the final length, once finished
    std::mutex mu_;               // guards everything below
    std::condition_variable cv_;  // a job was queued or done; the hash moved on or is wanted further
    std::deque<Job> jobs_;
    std::thread copier_;
    bool stopping_ = false, busy_ = false;
    int copy_rc_ = 0;
    uint64_t queued_ = 0, done_ = 0;  // jobs queued and done so far
    // The hash: the state and the bytes it covers, and how far it may go
    // once which job is done (in order of the requests).
    std::unique_ptr<qv_md5_ctx, qv_md5_deleter> md5_;
    uint64_t hashed_ = 0;
    std::deque<std::pair<uint64_t, uint64_t>> hash_wanted_;  // end, jobs that must be done first
    int hash_rc_ = 0;
    std::thread hasher_;

    int run(Job& j);
    int queue(std::unique_ptr<Flist> list, uint64_t start, uint64_t len, bool sync = false);
    void copy_loop();
    void hash_loop();
    void stop_copies();
};

// Removes a prepared temporary file that was not taken over.
void drop_prefill(qv_update_prep* prep);

}  // namespace qv_updates_impl
