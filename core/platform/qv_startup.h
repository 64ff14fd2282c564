// Start-up hygiene every program runs first, before any file or socket is
// opened: descriptors 0, 1 and 2 are opened on /dev/null when closed (so no
// socket or file ever lands on them), SIGPIPE is ignored (sockets also
// send with MSG_NOSIGNAL), and freed memory stays with the process for
// reuse rather than going back to the system block by block.
#pragma once

void qv_process_startup(void);
