// The one way tests reach inside the libraries: an environment that puts
// test doubles in place of what the process asks of the system (names,
// clocks, syncs, how files are named), and a restart that makes the process
// forget what it kept, so that the next test starts over with the
// environment it set. Programs never call either; without a test
// environment every field below is null or 0 and the real thing is used.
//
// A component that keeps state for the life of the process (a cache, a
// list read from a file, a chosen cipher) registers what forgets it with
// qv_test_on_restart; a component that asks the system for something a
// test must be able to replace reads the environment's field for it.
#pragma once

#include <cstddef>
#include <cstdint>

struct qv_hostinfo;

struct qv_test_env {
    // Host names (core/qvnet): the resolver, and the clock that throttles
    // the resolver's failure log.
    qv_hostinfo* (*resolve)(const char* name) = nullptr;
    double (*now)(void) = nullptr;

    // Files (core/qv_durable, core/qv_files): temporary files named from
    // the start instead of unnamed (O_TMPFILE) ones; unnamed files linked
    // through /proc/self/fd; names resolved component by component.
    bool named_temp_files = false;
    bool link_by_proc = false;
    bool walk_names = false;

    // The receiver's batches of whole files (transport/qv_sync_recv_batch).
    // The limits of a batch (0: the built-in ones). The sync hooks are
    // called after each sync of a directory or a file of a batch (by its
    // name beneath the store, "" for the store itself), on the thread that
    // synced; `sync_fs` is called in place of the sync of the whole file
    // system (with what it would cover: files or directories, how many). A
    // non-zero errno value they return makes the sync count as failed. Batches of at least `fs_sync_min` items are
    // made durable by one sync of the file system (0: QV_FS_SYNC_FILES).
    // `writeback` is called with each complete file's descriptor before
    // its attributes are set and its write-back starts.
    size_t batch_files = 0;
    uint64_t batch_bytes = 0;
    int (*sync_dir)(const char* rel) = nullptr;
    int (*sync_file)(const char* rel) = nullptr;
    size_t fs_sync_min = 0;
    int (*sync_fs)(bool directories, size_t items) = nullptr;
    void (*writeback)(int fd) = nullptr;

    // Called after each file rebuilt by the delta was synced
    // (transport/qv_updates_output), on the output's own thread, with the
    // target's name; a non-zero errno value fails the sync.
    int (*sync_update)(const char* path) = nullptr;

    // The printer of XML replies of the control tools (transport/qv_transmsg).
    int (*print_reply)(const char* xml, size_t len) = nullptr;
};

// Puts a copy of `env` in place for what follows (null: the real system
// again). Called between tests, while no thread that reads it runs.
void qv_test_env_set(const qv_test_env* env);
// The environment in force; every field null or 0 outside tests.
const qv_test_env& qv_test_env_get(void);

// Makes the process forget what it kept: the settings record and the
// registry file are read again at their next use, and every component that
// registered drops its state (directory layout, key list, cipher, name
// cache, snapshot, engine and scheduler state, ...). Called between tests,
// while no thread of the libraries runs.
void qv_test_restart(void);
// Registers `forget` to be called by qv_test_restart; for components, from
// a static initialiser. Returns true.
bool qv_test_on_restart(void (*forget)(void));
