// Start-up hygiene every program runs first, before any file or socket is
// opened: descriptors 0, 1 and 2 are opened on /dev/null when closed (so no
// socket or file ever lands on them), SIGPIPE is ignored (sockets also
// send with MSG_NOSIGNAL), and freed memory stays with the process for
// reuse rather than going back to the system block by block.
#pragma once

void qv_process_startup(void);

// At most `arenas` malloc arenas for all the threads (glibc gives a thread
// an arena of its own, up to eight per core, and each keeps what was freed
// in it for its own reuse): for a program whose threads hand their memory
// to each other, so that it keeps one working set rather than one per
// thread. Call before the threads start.
void qv_memory_limit_arenas(int arenas);

// Gives the freed memory the process keeps back to the system when it is
// more than a few megabytes: for the end of a burst of work (a request's
// rows written, a backlog sent), so that the process shrinks to what it
// uses again.
void qv_memory_give_back(void);
