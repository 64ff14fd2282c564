// Sending a run of messages on one connection with their data made ahead
// of their turn: while one message is being sent, worker threads fill the
// next ones (read a file, say) and compress and encrypt them for the wire,
// several side by side. Used by the sender's whole-file copy, where
// reading, compressing and encrypting otherwise wait on the socket and
// each other, and where the files of a batch follow each other in one run.
//
// The connection sees exactly what sending the messages one by one with
// qv_send_pmsg_ex would give it: messages leave in order, each stamped
// with its msgid as it goes, and each travels at the level the serial rule
// gives it. That rule makes a message's level depend on the ones before it
// (a message whose compression fails or saves too little switches level B
// off for the ones after it), so workers compress on the guess that
// compression stays on, and a message whose guess proves wrong when its
// turn comes is encoded again, on the sending thread, at its true level.
//
// A run may be cut into groups (the files of a batch): level B is set back
// to the connection's level A where a group starts, as the sender does
// before each file, and a message that ends its group early drops the
// rest of that group only.
#pragma once

#include <functional>

struct qv_pmsg;
struct qv_conn;

// Slots in flight: the number of messages made ahead at most, and the
// number of per-slot states a caller keeps.
int qv_sendahead_ring(void);

// What `make` returns for a message.
#define QV_SENDAHEAD_MORE 0       // sent; more of its group may follow
#define QV_SENDAHEAD_ENDS 1       // sent, and nothing after it in its group
#define QV_SENDAHEAD_NOTHING 2    // nothing is sent in its place
#define QV_SENDAHEAD_FAILED (-1)  // nothing is sent from here on; the run fails

struct qv_sendahead_ops {
    // Data bytes a message may hold.
    unsigned room = 0;
    // Fills message `index` (on a worker thread) in ring slot `slot`: data,
    // data_len, udata_len, total_len, more, error and encryption; the type
    // is preset to the run's and may be changed. A QV_SENDAHEAD_* value.
    // The messages of a group may be made in any order and side by side,
    // but its last only once all others of the group were made.
    std::function<int(int index, qv_pmsg* m, int slot)> make;
    // The first message of the group that message `index` belongs to,
    // never more than `index` and never less than the first of message
    // index - 1. Unset: the run is one group.
    std::function<int(int index)> first_of;
    // Called on the sending thread in order, just before message `index` is
    // sent (or the run stops at it): the place for what is logged per
    // message, so that lines come in the order of the messages. Not called
    // for a message that is dropped (its group ended before it, or `make`
    // gave QV_SENDAHEAD_NOTHING).
    std::function<void(int index, const qv_pmsg* m, int slot)> before;
    // After message `index` was sent.
    std::function<void(int index, const qv_pmsg* m, int slot)> after;
};

// Sends `count` messages of `type` made by `ops`, paced at `rate` bytes a
// second (<= 0: no cap), with `workers` threads making them (0: a number
// that suits the machine; < 0: none, each message is made on the sending
// thread just before it leaves, as when there is nothing to gain). 0 when
// all were sent; 1 when a message ended its group early (and the run went
// on to its end); -1 when a message could not be made or encoded;
// otherwise the failing send's result. The connection's level B is left
// as the messages sent left it.
int qv_sendahead_run(qv_conn* h, int type, int count, int rate, int workers, const qv_sendahead_ops& ops);
