// The engine's life through the real programs: start-up without and with a
// configuration, the ways it stops, the journal files it keeps, the
// configurations it refuses, and what it does when the control port runs
// out of descriptors.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/qvremote.h"
#include "tests/engine/engine_env.h"
#include "transport/qv_sql.h"

using namespace eng;

namespace {

// AddressSanitizer and LeakSanitizer both put their own name in a report, so one substring finds
// either. In a build without sanitizers this passes whatever the program did.
bool sanitizer_clean(const std::string& err) { return err.find("Sanitizer") == std::string::npos; }

// The order of the steps matters: the log line proves that the engine has looked and found
// nothing, then the port is probed, and only then is the configuration written.
TEST(Lifecycle, WaitsForAConfigurationThenServes) {
    Site s("unconfigured");
    Engine e(s);
    ASSERT_TRUE(e.start({}, false));
    ASSERT_TRUE(eventually([&] { return e.log().find("System not configured yet") != std::string::npos; }));
    // A negative result means that no connection was made. The probe has to come before
    // configure(), because after it the port may open at any moment.
    EXPECT_LT(qv_tcp_client("127.0.0.1", e.port()), 0) << "the control port opened before a configuration";
    s.configure(config_xml({link_xml("L", {"r1"})}));
    // The engine looks again every 10 s.
    ASSERT_TRUE(eventually([&] { return e.ready(); }, 40)) << e.log();
    std::string log = e.log();
    // The first and the last position agree only if the text occurs once. Both would also agree on
    // npos, but the wait above has already seen the text.
    EXPECT_EQ(log.find("System not configured yet"), log.rfind("System not configured yet")) << "told more than once";
    EXPECT_EQ(e.qvexit().status, 0);
    EXPECT_EQ(e.wait(), 0);
}

TEST(Lifecycle, StopsCleanly) {
    struct Case {
        const char* name;
        const char* program;
        // Value of QV_PGEXIT for the engine; with nullptr the test does not set it.
        const char* pgexit;
        // True sends SIGTERM as the first and only stop; false runs qvexit first.
        bool by_signal;
        // Exit status of the engine process itself. For a service it is read after SIGTERM, even
        // where qvexit came first.
        int want;
    } cases[] = {
        {"console, qvexit", "qvdist", nullptr, false, 0},
        {"console, qvexit with QV_PGEXIT", "qvdist", "1", false, QV_EXIT_RESTART},
        {"service, SIGTERM", "qvdistsvc", nullptr, true, 0},
        {"service, qvexit then SIGTERM", "qvdistsvc", nullptr, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site s(std::string("stop_") + c.program);
        s.configure(config_xml({link_xml("L", {"r1"})}));
        Engine e(s, c.program);
        std::map<std::string, std::string> env;
        if (c.pgexit) env["QV_PGEXIT"] = c.pgexit;
        ASSERT_TRUE(e.start(env));
        if (c.by_signal) {
            EXPECT_EQ(e.signal_and_wait(SIGTERM), c.want);
        } else {
            // The tool's status and the engine's are separate: with QV_PGEXIT set to 1, qvexit
            // still ends with 0 while the engine ends with QV_EXIT_RESTART.
            QvRunResult r = e.qvexit();
            EXPECT_EQ(r.status, 0) << r.err;
            // The name is made a std::string because == on two char pointers would compare
            // addresses, not text.
            if (std::string(c.program) == "qvdistsvc") {
                // A stopped engine service stays until the service manager stops it.
                ASSERT_TRUE(eventually([&] { return e.log().find("Finished!") != std::string::npos; }));
                // Checked after "Finished!" is logged, so the engine's work is over and the
                // process is still there. Waiting for an exit here without sending the signal
                // would not end by itself.
                EXPECT_TRUE(e.running());
                EXPECT_EQ(e.signal_and_wait(SIGTERM), c.want);
            } else {
                EXPECT_EQ(e.wait(), c.want);
            }
        }
        // Read only after the process has ended, since LeakSanitizer writes its report at exit.
        EXPECT_TRUE(sanitizer_clean(e.err())) << e.err();
        EXPECT_NE(e.log().find("Shutdown complete"), std::string::npos);
    }
}

// Before a configuration there is no control port, so qvexit has nothing to talk to and the signal
// must be able to end the wait by itself, with status 0.
TEST(Lifecycle, ServiceStopsWhileWaitingForAConfiguration) {
    Site s("svc_unconfigured");
    Engine e(s, "qvdistsvc");
    ASSERT_TRUE(e.start({}, false));
    ASSERT_TRUE(eventually([&] { return e.log().find("System not configured yet") != std::string::npos; }));
    EXPECT_EQ(e.signal_and_wait(SIGTERM, 20), 0);
    EXPECT_TRUE(sanitizer_clean(e.err())) << e.err();
}

// A stop serves no new request, and connections left open by logged-in
// clients do not hold it back.
TEST(Lifecycle, AStopClosesIdleConnections) {
    Site s("idle");
    s.configure(config_xml({link_xml("L", {"r1"})}));
    Engine e(s);
    ASSERT_TRUE(e.start());
    // The client lives to the end of the test and never closes its side, so the end of the
    // connection seen below can only be the engine's doing.
    Client idle(e.port());
    ASSERT_TRUE(idle.login());
    EXPECT_EQ(e.qvexit().status, 0);
    EXPECT_TRUE(idle.closed_by_peer(20));
    EXPECT_EQ(e.wait(20), 0);
}

TEST(Lifecycle, HostThatOnlyReceivesServesWithoutJournals) {
    Site s("receiver_only");
    // The sender's address is from a block reserved for documentation, so this host should not
    // match it; only the receiver, localhost, does. That makes the host a receiver and nothing
    // else.
    s.configure(
        "<config><link name='L'><sender hname='192.0.2.1'/><receiver hname='localhost' "
        "storepath='/srv/store' password='p'/></link></config>\n");
    Engine e(s);
    ASSERT_TRUE(e.start());
    EXPECT_NE(e.log().find("This host is not a sender"), std::string::npos);
    EXPECT_FALSE(e2e::exists(s.base + "/data/statdb"));
    EXPECT_EQ(e.qvexit().status, 0);
    EXPECT_EQ(e.wait(), 0);
}

// What SQLite's planner makes of a statement on a database file: the
// details of its plan, one a line.
static std::string query_plan(const std::string& db, const std::string& sql) {
    // The file is opened read-only, so that looking at a plan cannot change a journal the engine
    // is using. If the open or the prepare fails the result is an empty string, which contains no
    // index name: callers should look for an expected index before they trust that some other text
    // is absent.
    sqlite3* h = nullptr;
    std::string out;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, ("explain query plan " + sql).c_str(), -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + "\n";
        // Finalizing a null statement does nothing, so this also serves after a failed prepare.
        sqlite3_finalize(st);
    }
    // SQLite usually hands out a handle even when the open fails, and it must be closed then too;
    // closing a null one does nothing.
    sqlite3_close(h);
    return out;
}

// Every receiver's table has its own indexes, each for what asks for it,
// the path as its key, and the reader's select reads the pending rows'
// index in order without sorting; names that differ only in '.', '-' or
// '_' get files and tables of their own, and a name never leaves the
// journal directory.
TEST(Journals, SchemaOnTheDatabaseFiles) {
    Site s("schema");
    s.configure(config_xml({link_xml("a.b", {"r-1", "r.1", "r_1"}), link_xml("a-b", {"r1"}), link_xml("a_b", {"r1"}),
                            link_xml("up/../../x", {"r1"})}));
    Engine e(s);
    ASSERT_TRUE(e.start());
    const std::string data = s.base + "/data/";
    // The file name has '/' escaped as %2f while the table name keeps the link's text as it is:
    // "up/../../x" gives the file up%2f..%2f..%2fx_db and the table qv_up/../../x_r1.
    struct Table {
        std::string file, table;
    } tables[] = {{"a.b_db", "qv_a.b_r-1"}, {"a.b_db", "qv_a.b_r.1"}, {"a.b_db", "qv_a.b_r_1"},
                  {"a-b_db", "qv_a-b_r1"},  {"a_b_db", "qv_a_b_r1"},  {"up%2f..%2f..%2fx_db", "qv_up/../../x_r1"}};
    for (const Table& t : tables) {
        SCOPED_TRACE(t.file + " " + t.table);
        std::string db = data + t.file;
        ASSERT_TRUE(e2e::exists(db));
        EXPECT_EQ(sql_value(db, "select count(*) from sqlite_master where type='table' and name='" + t.table + "'"),
                  "1");
        EXPECT_EQ(
            sql_value(db, "select count(*) from sqlite_master where type='table' and name='jobs_" + t.table + "'"),
            "1");
        // The whole sorted list is compared, so an index too many fails as well as one missing.
        // The sqlite_autoindex entry is the one SQLite makes itself for the primary key.
        EXPECT_EQ(sql_value(db,
                            "select group_concat(name, ' ') from (select name from sqlite_master where "
                            "type='index' and tbl_name='" +
                                t.table + "' order by name)"),
                  "idx_failed_" + t.table + " idx_jobid_" + t.table + " idx_ready_" + t.table + " idx_transit_" +
                      t.table + " sqlite_autoindex_" + t.table + "_1");
        // Table names here hold '.', '-' and '/', which SQL takes only in a quoted identifier. The
        // queries on sqlite_master above use the name as a string value instead.
        const std::string quoted = qv_sql_quote_ident(t.table.c_str());
        // The statement comes from the engine's own builder, so the plan checked is that of the
        // real select and not of a copy kept in the test.
        std::string plan = query_plan(db, qv_remote_pending_sql(quoted));
        EXPECT_NE(plan.find("idx_ready_" + t.table), std::string::npos) << plan;
        // SQLite's plan says "USE TEMP B-TREE" when it must sort the rows itself. The index check
        // before it also rules out an empty plan, which would pass here.
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
        // The few rows in transit or with failures are found through their
        // own (partial) indexes, never by a scan of the backlog.
        for (const auto& [query, index] : std::vector<std::pair<std::string, std::string>>{
                 {"select count(zfmd) from " + quoted + " where (status > 0)", "idx_transit_"},
                 {"select count(zfmd) from " + quoted + " where (numfailures > 0)", "idx_failed_"},
                 {"select filename from " + quoted + " where (numfailures > 0) and (numfailures > 3)",
                  "idx_failed_"}}) {
            // SQLite uses a partial index only if the query's where clause implies the index's
            // condition, so the terms of these queries have to stay in step with the way the
            // indexes are declared.
            plan = query_plan(db, query);
            EXPECT_NE(plan.find(index + t.table), std::string::npos) << query << ": " << plan;
        }
        // WAL mode is recorded in the database file, so it can be read from outside the engine.
        EXPECT_EQ(sql_value(db, "pragma journal_mode"), "wal");
    }
    // Where the journal would land if the link name were used unescaped: data/up/../../x_db
    // resolves to x_db beside the data directory.
    EXPECT_FALSE(e2e::exists(s.base + "/x_db"));
    for (const char* t : {"fstatus", "joblist", "status", "history"})
        EXPECT_EQ(sql_value(data + "statdb", std::string("select count(*) from sqlite_master where name='") + t + "'"),
                  "1")
            << t;
    EXPECT_EQ(e.qvexit().status, 0);
    EXPECT_EQ(e.wait(), 0);
}

// A first run makes the tables, the test then plants rows as an interrupted engine would leave
// them, and a second run has to take them up.
TEST(Journals, RowsInTransitArePendingAfterARestart) {
    Site s("restart");
    s.configure(config_xml({link_xml("L", {"r1"})}));
    const std::string db = s.base + "/data/L_db";
    {
        Engine e(s);
        ASSERT_TRUE(e.start());
        EXPECT_EQ(e.qvexit().status, 0);
        // The first engine must be gone before the rows are written, or they would not be there at
        // the second one's start, which is what is tested.
        ASSERT_EQ(e.wait(), 0);
    }
    ASSERT_TRUE(sql_exec(db,
                         "insert into qv_L_r1(insertid, jobid, zfmd, filename, status, numfailures, iotype) values"
                         "(1, 7, 'k1', '/a', 1, 3, 1), (1, 7, 'k2', '/b', 0, 0, 1), (1, 8, 'k3', '/c', 1, 0, 2048);"));
    // Paused, so that the rows stay in the journal to be looked at.
    ASSERT_TRUE(sql_exec(s.base + "/data/statdb",
                         "insert into status(setname, link, receiver, paused) values('L|r1', 'L', 'r1', 1);"));
    Engine e(s);
    ASSERT_TRUE(e.start());
    // No row may be lost or added. The next check shows that each was reset: '/a' goes from status
    // 1 with 3 failures to 0 and 0, '/c' from status 1 to 0, and '/b' stays as it was.
    EXPECT_EQ(sql_value(db, "select count(*) from qv_L_r1"), "3");
    EXPECT_EQ(sql_value(db, "select count(*) from qv_L_r1 where status = 0 and numfailures = 0"), "3");
    EXPECT_EQ(e.qvexit().status, 0);
    EXPECT_EQ(e.wait(), 0);
}

// A journal table made by an earlier release (the MD5 of the path as its
// key, six indexes) keeps its rows; it loses the indexes nothing reads any
// more and gets the reader's.
TEST(Journals, TablesOfEarlierReleasesKeepTheirRows) {
    Site s("earlier");
    s.configure(config_xml({link_xml("L", {"r1"})}));
    const std::string db = s.base + "/data/L_db";
    // No engine has run on this site yet, so the test makes the data directory itself.
    e2e::make_dirs(s.base + "/data");
    std::string old =
        "create table qv_L_r1 (insertid integer NOT NULL,jobid integer NOT NULL,zfmd varchar NOT NULL PRIMARY KEY, "
        "filename varchar NOT NULL, origfilename varchar, status integer default 0, numfailures integer default 0, "
        "iotype int NOT NULL, priority integer default 0, paused integer default 0, payload1 varchar,payload2 "
        "varchar, mtime default current_timestamp );";
    for (const char* idx : {"jobid(jobid)", "failures(numfailures)", "priority(priority)", "paused(paused)",
                            "st(status)", "all(status, paused, priority, numfailures, jobid)"}) {
        // Each entry is a name and a column list, split at the parenthesis: "st(status)" becomes
        // "create index idx_st_qv_L_r1 on qv_L_r1(status);".
        std::string i = idx;
        old += "create index idx_" + i.substr(0, i.find('(')) + "_qv_L_r1 on qv_L_r1" + i.substr(i.find('(')) + ";";
    }
    old +=
        "insert into qv_L_r1(insertid, jobid, zfmd, filename, status, iotype) values(1, 7, 'k1', '/a', 1, 1), "
        "(1, 7, 'k2', '/b', 0, 1);";
    ASSERT_TRUE(sql_exec(db, old, true));
    // The paused row keeps both planted rows in the journal; without it the engine could try to
    // send them before they are counted.
    ASSERT_TRUE(sql_exec(s.base + "/data/statdb",
                         "create table status(setname varchar primary key, link varchar not null, receiver varchar "
                         "not null, paused integer); insert into status values('L|r1', 'L', 'r1', 1);",
                         true));
    Engine e(s);
    ASSERT_TRUE(e.start());
    // Two means that both rows survived and that '/a', planted with status 1, is pending again.
    EXPECT_EQ(sql_value(db, "select count(*) from qv_L_r1 where status = 0"), "2");
    // Of the six old names only idx_jobid is left. The failed, ready and transit indexes are new,
    // and the automatic one belongs to the old primary key, so the table was kept and not made
    // anew.
    EXPECT_EQ(sql_value(db,
                        "select group_concat(name, ' ') from (select name from sqlite_master where "
                        "type='index' and tbl_name='qv_L_r1' order by name)"),
              "idx_failed_qv_L_r1 idx_jobid_qv_L_r1 idx_ready_qv_L_r1 idx_transit_qv_L_r1 sqlite_autoindex_qv_L_r1_1");
    EXPECT_EQ(e.qvexit().status, 0);
    EXPECT_EQ(e.wait(), 0);
}

TEST(Journals, RefusedConfigurationsAndDatabaseFailures) {
    // The first four cases must end the engine with an error; the last must not. The name of 300
    // letters is longer than the 255 bytes that common file systems allow.
    struct Case {
        const char* name;
        std::string config;
        const char* in_the_way;  // a directory made where a database file goes
        const char* want_in_log;
        const char* garbage = nullptr;  // a file of this name that is no database
    } cases[] = {
        {"receivers differing only in case", config_xml({link_xml("L", {"Host1", "host1"})}), nullptr,
         "Duplicate receiver"},
        {"link name too long for a file", config_xml({link_xml(std::string(300, 'n'), {"r1"})}), nullptr,
         "does not make a journal file name"},
        {"status database cannot be opened", config_xml({link_xml("L", {"r1"})}), "statdb", "Could not create"},
        {"journal cannot be opened", config_xml({link_xml("L", {"r1"})}), "L_db", "Could not create"},
        // Not refused: set aside, and a fresh journal serves.
        {"journal is no database", config_xml({link_xml("L", {"r1"})}), nullptr, "L_db is damaged (", "L_db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site s("refused");
        s.configure(c.config);
        // A directory cannot be opened as a database, and the child "x" keeps it from being
        // removed as an empty one.
        if (c.in_the_way) e2e::make_dirs(s.base + "/data/" + c.in_the_way + "/x");
        if (c.garbage) {
            e2e::make_dirs(s.base + "/data");
            // 8192 letters lack the header that SQLite files begin with, so the file exists and
            // can be opened but is not a database.
            qv_test_write_file(s.base + "/data/" + c.garbage, std::string(8192, 'g'));
        }
        Engine e(s);
        if (c.garbage) {
            ASSERT_TRUE(e.start());
            EXPECT_NE(e.log().find(c.want_in_log), std::string::npos) << e.log();
            std::vector<std::string> data = e2e::tree(s.base + "/data");
            EXPECT_EQ(std::count_if(data.begin(), data.end(),
                                    [&](const std::string& n) {
                                        // ".damaged-" has 9 characters, so for "L_db" the first 4
                                        // + 9 = 13 are compared and whatever follows the dash is
                                        // left open. Exactly one such file may exist.
                                        return n.compare(0, strlen(c.garbage) + 9,
                                                         std::string(c.garbage) + ".damaged-") == 0;
                                    }),
                      1)
                << e.log();
            EXPECT_EQ(e.qvexit().status, 0);
            EXPECT_EQ(e.wait(), 0);
            // The checks below are for refused configurations, and this engine served.
            continue;
        }
        ASSERT_TRUE(e.start({}, false));
        EXPECT_EQ(e.wait(), QV_EXIT_ERROR);
        EXPECT_NE(e.log().find(c.want_in_log), std::string::npos) << e.log();
        EXPECT_FALSE(e.ready());
    }
}

// An engine that cannot start ends with a failure status, and says why in
// one line on standard error: the port and the system's reason, the
// configuration file and line, the password file.
TEST(Lifecycle, ExitStatusesOfAnEngineThatCannotServe) {
    int taken_port = e2e::free_port();
    // The test itself listens on the port before any engine starts and holds it until the end, so
    // the port is sure to be in use for the case that needs it.
    int taken = qv_tcp_server(taken_port);
    ASSERT_GE(taken, 0);
    const std::string good = config_xml({link_xml("L", {"r1"})});
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        int want;
        const char* says;  // in the engine's log, or nullptr
        // If empty, standard error is checked for sanitizer reports only.
        std::string err;   // the line on standard error, after "qvdist: <base>"
        std::string config;
        const char* passwd = "*:loopback-shared\n";  // etc/qvpasswd; nullptr: none
    } cases[] = {
        {"no base directory", {{"QV_BASE_DIR", ""}}, QV_EXIT_NO_BASEDIR, nullptr, "", good},
        {"control port taken",
         {{"QV_COLLECTOR_PORT", std::to_string(taken_port)}},
         QV_EXIT_ERROR,
         "Failed to start tcp server on port",
         "qvdist: cannot serve the control port " + std::to_string(taken_port) +
             " (QV_COLLECTOR_PORT): Address already in use\n",
         good},
        {"control time-out of 0",
         {{"QV_SOCKET_TIMEOUT", "0"}},
         QV_EXIT_ERROR,
         "need a time-out above 0",
         "qvdist: QV_SOCKET_TIMEOUT is 0: control connections need a time-out above 0\n",
         good},
        {"configuration that does not parse",
         {},
         QV_EXIT_ERROR,
         "mismatched tag",
         "/etc/qvdist.cfg line 3: mismatched tag\n",
         "<config>\n<link name='L'><sender hname='localhost'/>\n<receiver hname='r1'></link>\n</config>\n"},
        {"configuration with a bad attribute",
         {},
         QV_EXIT_ERROR,
         nullptr,
         "/etc/qvdist.cfg line 2: unknown attribute host in <receiver>\n",
         "<config><link name='L'><sender hname='localhost'/>\n<receiver host='r1' storepath='/s' password='p'/>"
         "</link></config>\n"},
        {"no password file",
         {},
         QV_EXIT_ERROR,
         nullptr,
         "/etc/qvpasswd: No such file or directory (the control password file",
         good,
         nullptr},
        {"password file without a password",
         {},
         QV_EXIT_ERROR,
         nullptr,
         "/etc/qvpasswd: not \"hostpattern:password\"",
         good,
         "*\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site s("cannot_serve");
        s.configure(c.config);
        // A null passwd removes the file rather than just not writing one, so the case holds even
        // if the site came with a password file.
        if (c.passwd)
            qv_test_write_file(s.etc + "/qvpasswd", c.passwd);
        else
            unlink((s.etc + "/qvpasswd").c_str());
        Engine e(s);
        ASSERT_TRUE(e.start(c.env, false));
        EXPECT_EQ(e.wait(), c.want) << e.log() << e.err();
        if (c.says) {
            EXPECT_NE(e.log().find(c.says), std::string::npos) << e.log();
        }
        EXPECT_TRUE(sanitizer_clean(e.err())) << e.err();
        if (c.err.empty()) continue;
        // One line, that names the program, and what is wrong.
        const std::string err = e.err();
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for a prefix.
        EXPECT_EQ(err.rfind("qvdist: ", 0), 0u) << err;
        // Searched for and not compared whole, because the base directory, which differs from run
        // to run, stands before several of these texts.
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    close(taken);
}

// Out of descriptors, the engine waits for connections to end instead of
// giving up its control port.
TEST(ControlPort, OutOfDescriptorsTheEngineWaits) {
    Site s("descriptors");
    s.configure(config_xml({link_xml("L", {"r1"})}));
    int port = e2e::free_port();
    std::map<std::string, std::string> env = s.env();
    env["QV_COLLECTOR_PORT"] = std::to_string(port);
    // The shell lowers its own limit to 40 descriptors and then replaces itself with qvdist, the
    // "$0" of the script. The limit is inherited and pid is the engine's own, so waiting on it
    // gives the engine's status.
    pid_t pid = qv_test_spawn({"/bin/sh", "-c", "ulimit -n 40 && exec \"$0\"", e2e::bin("qvdist")}, env,
                              s.base + "/engine.out", s.base + "/engine.err", true);
    ASSERT_GT(pid, 0);
    const std::string ready = "waiting for requests on port " + std::to_string(port);
    ASSERT_TRUE(eventually([&] { return s.log("qvdist.log").find(ready) != std::string::npos; }));
    // 60 connections are more than 40 descriptors can hold, even before the engine's own files are
    // counted.
    std::vector<int> silent = open_silent(port, 60);
    EXPECT_TRUE(eventually([&] { return s.log("qvdist.log").find("Too many open files") != std::string::npos; }))
        << "the test never ran the engine out of descriptors";
    // Closing these lets the engine get descriptors back. It must come before qvexit, which needs
    // a connection of its own.
    for (int fd : silent) close(fd);
    QvRunResult r = qv_test_run({e2e::bin("qvexit"), "-p", std::to_string(port)}, s.env());
    EXPECT_EQ(r.status, 0) << r.err;
    int status = e2e::wait_exit(pid, 60);
    EXPECT_EQ(status, 0);
    // A negative status means that no exit was seen in time. The group is then killed and the
    // child reaped, so that no engine outlives the test.
    if (status < 0) {
        killpg(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace
