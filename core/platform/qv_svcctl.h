// Stand-in for the service control manager. Controls arrive as signals:
// SIGTERM or SIGINT is the stop control, SIGUSR1 asks for the current state
// again. Status reports leave as datagrams on the service manager's notify
// socket (NOTIFY_SOCKET), when there is one. Used by the service wrapper.
#pragma once

// Controls, numbered as the service wrapper knows them.
#define QV_SERVICE_CONTROL_STOP 1
#define QV_SERVICE_CONTROL_INTERROGATE 4

// Blocks the control signals in the calling thread; threads started later
// inherit the mask, so only qv_svcctl_wait_control sees them. 0 or -1.
int qv_svcctl_block_signals(void);

// Waits for the next control signal and returns its control.
int qv_svcctl_wait_control(void);

// Sends one report ("KEY=value" lines) to NOTIFY_SOCKET: 0 when sent, 1 when
// there is no socket to send to, -1 on failure.
int qv_svcctl_notify(const char* text);
