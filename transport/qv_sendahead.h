// Sending a run of messages on one connection with their data made ahead
// of their turn: while one message is being sent, worker threads fill the
// next ones (read a file, say) and compress and encrypt them for the wire,
// several side by side. Used by the sender's whole-file copy, where
// reading and encrypting otherwise wait on the socket and each other.
//
// The connection sees exactly what sending the messages one by one with
// qv_send_pmsg_ex would give it: messages leave in order, each stamped
// with its msgid as it goes, and compression keeps its order too: while
// the run's level B still calls for compression, one message at a time is
// made and encoded, in order, since a message whose compression fails
// switches it off for the ones after it. Once it is off, messages are
// encoded side by side.
#pragma once

#include <functional>

struct qv_pmsg;
struct qv_conn;

// Slots in flight: the number of messages made ahead at most, and the
// number of per-slot states a caller keeps.
int qv_sendahead_ring(void);

struct qv_sendahead_ops {
    // Data bytes a message may hold.
    unsigned room = 0;
    // Fills message `index` (on a worker thread) in ring slot `slot`: data,
    // data_len, udata_len, total_len, more, error and encryption; the type
    // is set. 0 when more messages may follow, 1 when this one ends the run
    // (nothing after it is sent), -1 when the run cannot go on (nothing is
    // sent from here on and the run fails). The last message of the run is
    // made only after all others were made.
    std::function<int(int index, qv_pmsg* m, int slot)> make;
    // Called on the sending thread in order, just before message `index` is
    // sent (or the run stops at it): the place for what is logged per
    // message, so that lines come in the order of the messages.
    std::function<void(int index, const qv_pmsg* m, int slot)> before;
    // After message `index` was sent.
    std::function<void(int index, const qv_pmsg* m, int slot)> after;
};

// Sends `count` messages of `type` made by `ops`, paced at `rate` bytes a
// second (<= 0: no cap), with `workers` threads making them (0: a number
// that suits the machine; < 0: none, each message is made on the sending
// thread just before it leaves, as when there is nothing to gain). 0 when all were sent; 1 when a message
// ended the run early and was sent; -1 when a message could not be made or
// encoded; otherwise the failing send's result. The connection's level B
// is left as the messages sent left it.
int qv_sendahead_run(qv_conn* h, int type, int count, int rate, int workers, const qv_sendahead_ops& ops);
