// The distribution engine's main routine and life cycle, shared by the
// console program qvdist and the service program qvdistsvc (service
// "qvdist"). Start-up in order: settings, base directory and program
// name, pid file, log file, trace letters, banner, keys, history log,
// leftover snapshots, fixed drives, the configuration (retried every 10 s
// until the host is configured), the configuration digest, the journals
// and distribution threads when this host sends on a link, the collector,
// and then the control server until the engine stops.
//
// The engine's records of links and receivers (qvdist_engine.h) are made
// right after the configuration is loaded; every part of the engine works
// through them, and the configuration is only read.
//
// Stopping. Every stop goes through qvdist_stop, in this order: refuse new
// requests (stopping flag), let the requests being served finish and the
// control connections end, stop and join every distribution thread (the
// collector first, so that what clients were told is queued reaches the
// journals), destroy the collector queue, set the finished flag. Only then
// are the records (with their databases) and the configuration released,
// once, by whichever path gets there first; a fatal start-up error runs
// the stop routine before it. A shutdown request (9999) and a changed configuration (2) only
// ask for the stop; the main thread runs it. The routine is safe to run
// twice and from two threads at once: the second caller waits for the
// first and finds nothing left to do.
//
// Exit statuses: 0 normal end; 1 configuration error, control port not
// usable, insert threads not started; 5 no base directory; 19 journals or
// distribution threads not started; 100 configuration changed, or a
// shutdown request with QV_PGEXIT set.
#pragma once

struct qvdist_engine;

// The service name and program name.
#define QVDIST_APP_NAME "qvdist"

// The engine takes no arguments: these read the command line of qvdist and
// of qvdistsvc before anything starts (-h, --help and usage errors end the
// process there).
void qvdist_check_args(int argc, char** argv);
void qvdist_service_check_args(int argc, char** argv);

// Runs the engine; the arguments are not used. Returns the exit status
// (0, or 100 for a restart, or 1 when the control port failed); fatal
// start-up errors end the process through qv_fatal_exit (core/qv_service.h).
int qvdist_main(int argc, char** argv);
// The stop routine (see above). Returns 0.
int qvdist_stop(void);
// The service build's stop routine: qvdist_stop, the finished flag, the
// wait for the main routine to return, then the configuration released.
void qvdist_service_stop(void);
// Releases the engine's records, closing their databases, and then the
// global configuration, once; later calls do nothing.
void qvdist_release_config(void);

// ---- Distribution threads ----------------------------------------------
// The life cycle calls these at fixed points; the threads of the
// collector, insert, reader, worker, return and snapshot parts start and
// stop here (engine/qvdist_threads.cpp).

// Start-up, before the configuration is read: removes the snapshots an
// earlier run left behind.
void qvdist_remove_leftover_snapshots(void);
// After the journals are open, on a host that sends: the insert threads.
// -1 ends the engine with status 1.
int qvdist_start_insert_threads(qvdist_engine* engine);
// Then the journal readers, transfer workers, return threads and the
// snapshot cleaner. -1 ends the engine with status 19.
int qvdist_start_transfer_threads(qvdist_engine* engine);
// On every host: the collector on the queue "nrt_collectorq" of
// `capacity` items, held by qvdist_collector_queue_holder(). -1 stops the
// engine before any connection is served.
int qvdist_start_collector(qvdist_engine* engine, int capacity);
// Part of the stop routine, after the control requests have ended:
// flushes and joins every distribution thread, so that nothing uses the
// queues, the records or the configuration afterwards. The collector
// queue itself is destroyed by the caller. Safe without an engine.
void qvdist_stop_threads(qvdist_engine* engine);
