// The sender: sends one batch of files to one receiver and ends, or, kept
// (-k), batch after batch over one connection. The engine's transfer
// workers start it with a list file and a status file; an administrator can
// run it by hand with a directory to walk (-n) instead of a list. It
// connects to the receiver's data port, finds the link and the receiver
// block in the configuration, logs in with the hello, may push a
// configuration file, reads the list into rows, may take a snapshot, runs
// the synchronisation between the pre and post commands, and writes one
// status line per row.
//
// Kept (-k, with -i and -s): after the hello the sender serves requests
// from its standard input, one a line, "<meta>|<volume>" or
// "<meta>|<volume>|<slot>" (the snapshot of the batch, as -f and -w give
// it, both empty for none; the slot, 0 to QV_MAX_SLOTS - 1, names
// the list and status files: those of -i and -s for 0, "<file>.<slot>"
// beside them for the others). For each it reads the slot's list file
// anew, sends the batch, writes its status file and answers on its
// standard output with one line: the transfer's result (0, or negative
// when the transfer broke). Answers come in the order of the requests. To
// a receiver of this build, a request already waiting when a batch has
// sent all it sends before the receiver's error list has its list sent
// then, so that the receiver takes it as soon as it has answered (two
// batches in flight on the connection); when the first one's transfer
// breaks, the second fails with it, unsent, and both are answered. While the batch runs, and once more
// just before the answer, it tells its progress there in lines of their
// own, "+<files> <bytes>": the files and plain bytes of file data sent
// since the batch began (qv_sync_progress), about once a second. It ends after a broken transfer
// (answered first), and with status 0 at the end of its input and when the
// receiver closes the connection while it waits for a request (which it
// then has not taken: an engine may hand that batch to a new sender).
// Commands it runs inherit neither the requests nor the answers.
//
// List file, one entry a line (at most 8191 characters), fields split at
// '|':  "filename" (copy), "iotype|filename", or
//       "iotype|filename|originalfilename" (5120: rename from the original).
// Status file, one line per row in list order, flushed line by line:
//       "%5d|%6.0lf|%4d|%20.0lf|%20.0lf|%s|%s\n"
//       index, job id (0), status, size, bytes sent, digest or "0", path.
//       Status 95 (QV_SYNC_NOT_CARRIED): a device, FIFO or socket, which
//       is not replicated (nor, to a Windows peer, a link a walk found).
//       Status 0 sent; 1 skipped, unreadable or changed while sent; 13,
//       16 or 27 the file cannot be read here (access, busy, too large);
//       -1 failed; below -1 failed on the receiver with that system error,
//       negated (-28: its disk is full).
// When the run failed as a whole, the file ends with one cause line,
//       "!<kind>|<text>\n", kind "connect" (the receiver could not be
//       reached), "login" (it refused the hello, or did not answer it; the
//       text is its reason) or "transfer" (the exchange broke); a run that
//       failed before its list was read holds that line alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct qv_conn;
struct qv_link;
struct qv_host_cfg;
struct qv_row;

#define QV_SENDER_APP_NAME "qv_sender"
// Longest list line, its line feed not counted.
#define QV_SENDER_MAX_LINE 8191

// Operations of the list file.
#define QV_SENDER_OP_DELETE 2048
#define QV_SENDER_OP_RENAME 5120

// The program: returns the process exit status (0 success, 1 to 255 a
// failure; 5 without a base directory).
int qv_sender_main(int argc, char** argv);

// Reads the list into rows, runs the pre command, the synchronisation, the
// status file and the post command. 0 when the transfer completed (rows may
// still have failed; their status lines tell), negative when it broke.
// Ends the process with status 1 on a bad list line or too many entries.
int qv_sender_send_list(qv_conn* h, const char* list_path, qv_link* lnk, qv_host_cfg* rcv, const char* status_path,
                        int check);

// Writes the status lines of `count` rows, each flushed at once. The number
// of lines written.
int qv_sender_write_status(FILE* out, qv_row** rows, int count, int check);

// Splits one list line (its line feed removed) into its fields. 0, or -1
// for a line of another shape, a line longer than QV_SENDER_MAX_LINE, one
// holding a zero byte, or an iotype that is not a number from 0 to
// INT_MAX.
int qv_sender_parse_list_line(const std::string& line, uint32_t* iotype, std::string* name, std::string* orig,
                              bool* has_orig);

// Explains the list format after a bad line.
void qv_sender_list_usage(const char* list_path);

// The cause of a run that failed as a whole: kind and text of the status
// file's cause line (see above). The latest one counts.
void qv_sender_note_cause(const char* kind, const std::string& text);
// Writes a status file holding the cause line alone, when a cause was
// noted and no status file was written for the run. 0 or -1.
int qv_sender_write_cause_only(const char* status_path);

// Exit hook: closes the connection's socket.
void qv_sender_close_socket(void);
