// Pre and post commands: an administrator's program, named by the `pre` and
// `post` attributes of a sender or receiver block, that runs before and
// after every batch with the path of a list file describing the batch. This
// component writes the list files and runs the commands. The receiver half
// of the synchronisation and the sender program call it.
//
// List files live in <postpre>/postfiles under the name
// "<prefix>_tmp_tagrot_<n>_XXXXXX"; nothing deletes them. One line per
// non-empty row slot, in slot order, all with one time stamp (the ctime
// text without its newline):
//   pre:  "%s|%5d|%6.0lf|%s\n"  time, index, job id, path
//   post: "%s|%5d|%6.0lf|%4d|%20.0lf|%20.0lf|%-40s|%s\n"
//         time, index, job id, status, size, bytes, digest, path
// A row whose path holds '|' or a line feed cannot be written in this
// format; it is left out with an error line naming it.
//
// Commands live in the postpre directory and run as [<postpre>/<command>,
// <list file>] from an argument vector, never through a shell.
#pragma once

struct qv_row;

// Longest command path and argument text together.
#define QV_POST_PRE_MAX_CMD 2048

// Writes a list file for the first `count` slots of `rows`: the post format
// when `post` is non-zero, else the pre format. *path receives the new
// file's path (free()). Each line's size field is the row's recorded stat
// size (0 where none was recorded, as on the receiver) and the digest is
// the row's own `mymd5`. 0, or -1 (logged, *path null).
int qv_sync_write_postfiles(const char* prefix, qv_row** rows, int count, char** path, int post);

// Runs the command with the list file as its argument (none when `args` is
// null or empty). With `wait`, runs it now and returns its status (0 for an
// exit status of 0, -1 otherwise); without, starts it on a detached thread
// and returns 0, or -1 when it may not run (as qv_post_pre_exec says, logged)
// or the thread could not be started. -1 without a command.
int qv_run_post_pre(const char* command, int wait, const char* args);

// Runs <postpre>/<command> with `args` and waits for it: 0 when it exited
// with 0, -1 otherwise, also when it is missing, not executable, names a
// path outside the postpre directory or is, with its argument, longer than
// QV_POST_PRE_MAX_CMD characters (nothing runs then).
int qv_post_pre_exec(const char* command, const char* args);

// How many commands started without waiting are still running (their
// thread ends after it logged their status).
int qv_post_pre_running(void);
