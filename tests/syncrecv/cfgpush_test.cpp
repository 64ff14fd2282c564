// Configuration, schedule and password-file pushes over a real loopback
// connection: refused, failed and applied, what stays on disk, and what
// the replies carry.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/qv_windows.h"
#include "sync/sync_peer.h"
#include "transport/qv_cfgpush.h"
#include "transport/qv_crypt.h"
#include "transport/qv_gencom.h"
#include "transport/qv_transmsg.h"
#include "transport/qvxcfg.h"
#include "transport/transport_test_env.h"

namespace {

// Returns a complete one-link configuration whose name attribute tells the tests which version
// they are looking at. `extra` goes into the config tag as it is, straight after the name's
// closing quote, so it must begin with a space.
std::string config_text(const char* name, const char* extra = "") {
    return std::string("<?xml version=\"1.0\"?>\n<config name=\"") + name + "\"" + extra +
           ">\n <link name=\"lnk\">\n  <sender hname=\"far.example\"/>\n"
           "  <receiver hname=\"localhost\" storepath=\"/data/in\" password=\"pw\"/>\n </link>\n</config>\n";
}

// Matches `part` anywhere in the name, not just at the front. The search for "qvdist.cfg_" finds
// the kept copies but passes over the live "qvdist.cfg", which lacks the underscore.
std::vector<std::string> names_with(const std::string& dir, const std::string& part) {
    std::vector<std::string> out;
    for (const std::string& n : dir_names(dir))
        if (n.find(part) != std::string::npos) out.push_back(n);
    return out;
}

struct Served {
    // The handler's return value. It stays 0 when the request did not arrive, so a 0 proves
    // nothing without a look at the reply.
    int result = 0;
    Msg reply;  // null when the handler sent none
};

// Starts each test with the configuration "old" both on disk and loaded in `cfg`, so a push that
// must change nothing can be checked in both places.
class Push : public qvtest::BaseDirTest {
  protected:
    qv_config cfg{};
    std::string live;

    void SetUp() override {
        BaseDirTest::SetUp();
        live = etc + "/qvdist.cfg";
        ASSERT_TRUE(qv_test_write_file(live, config_text("old")));
        int configured = 0;
        // The load is given no path and reads what stands in the test's etc directory, so the live
        // file has to be written first.
        ASSERT_EQ(qv_cfg_load(&cfg, &configured, nullptr), 0);
    }
    void TearDown() override {
        qv_cfg_destroy(&cfg);
        BaseDirTest::TearDown();
    }

    // Sends `data` as a message of `type` and serves it with `fn`; the
    // server's end is shut for writing afterwards, so a missing reply shows
    // as the end of the stream.
    Served serve(int type, const std::string& data, const std::function<int(qv_conn*, qv_pmsg*)>& fn) {
        SyncPair pair;
        Served s;
        EXPECT_EQ(send_raw(pair.sender, type, std::vector<unsigned char>(data.begin(), data.end())), 0);
        Msg req = recv_msg(pair.peer);
        EXPECT_TRUE(req);
        // EXPECT_TRUE does not stop the function, and ASSERT_TRUE cannot be used where a value is
        // returned, so the null request has to be turned away by hand before `fn` uses it.
        if (!req) return s;
        s.result = fn(pair.peer, req.get());
        // This has to stand between the two calls around it: before `fn` it would cut off the
        // reply, and after recv_msg it would come too late, as the read would wait for a reply
        // that a silent handler does not send.
        shutdown(pair.peer->so->fd, SHUT_WR);
        s.reply = recv_msg(pair.sender);
        return s;
    }
    // The handler works on the fixture's own `cfg`, so a test sees an applied push as a changed
    // cfg.name.
    Served push_config(const std::string& text) {
        return serve(QV_MSG_CONFIG, text, [&](qv_conn* h, qv_pmsg* m) { return qv_sync_apply_config(h, m, &cfg); });
    }
};

// Reads up to the first null byte, which drops the bytes that a message text carries past its end.
// Fetched file contents are taken by data_len instead, so that each byte counts.
std::string reply_text(const Msg& m) { return m && m->data_len ? std::string(m->data) : std::string(); }

TEST_F(Push, ConfigurationRefusedFailedAndApplied) {
    struct Case {
        const char* name;
        const char* apply;  // QV_APPLY_CONFIG
        std::string text;
        uint32_t error;
        const char* cfg_name;  // the running configuration afterwards
        bool replaced;
    } cases[] = {
        {"refused when not allowed", nullptr, config_text("new"), QV_REPLY_PUSH_REFUSED, "old", false},
        {"refused with 0", "0", config_text("new"), QV_REPLY_PUSH_REFUSED, "old", false},
        {"failed: not XML", "1", "<config><link name='a'></config>", QV_REPLY_CONFIG_FAILED, "old", false},
        {"failed: receiver without storepath", "1",
         "<config name='bad'><link name='l'><sender hname='x'/><receiver hname='localhost' password='p'/></link>"
         "</config>",
         QV_REPLY_CONFIG_FAILED, "old", false},
        {"applied with 1", "1", config_text("new1"), 0, "new1", true},
        {"applied with Y", "Y", config_text("new2"), 0, "new2", true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(qv_test_write_file(live, config_text("old")));
        // An applied case leaves a kept copy behind. Without this the "Y" case would find the copy
        // from the "1" case as well and count two where it expects one.
        for (const std::string& n : names_with(etc, "qvdist.cfg_")) unlink((etc + "/" + n).c_str());
        int configured = 0;
        ASSERT_EQ(qv_cfg_load(&cfg, &configured, nullptr), 0) << c.name;
        QvScopedEnv env("QV_APPLY_CONFIG", c.apply);

        Served s = push_config(c.text);
        ASSERT_TRUE(s.reply) << c.name << ": exactly one reply";
        EXPECT_EQ(s.reply->msg, QV_MSG_CONFIG) << c.name;
        EXPECT_EQ(s.reply->error, c.error) << c.name;
        // The reply's error and the handler's result have to agree: any error goes with -1, and an
        // installed configuration with 0.
        EXPECT_EQ(s.result, c.error ? -1 : 0) << c.name;
        if (c.error == QV_REPLY_PUSH_REFUSED) {
            EXPECT_NE(reply_text(s.reply).find("allow apply operation"), std::string::npos) << c.name;
        }
        EXPECT_STREQ(cfg.name, c.cfg_name) << c.name;
        EXPECT_EQ(qv_test_read_file(live), c.replaced ? c.text : config_text("old")) << c.name;
        std::vector<std::string> kept = names_with(etc, "qvdist.cfg_");
        // Keeping the old file is part of replacing it: a refused or failed push must leave no
        // copy. The check is an ASSERT because kept[0] is read next and would not exist in an
        // empty vector.
        ASSERT_EQ(kept.size(), c.replaced ? 1u : 0u) << c.name;
        if (c.replaced) {
            EXPECT_EQ(qv_test_read_file(etc + "/" + kept[0]), config_text("old")) << c.name;
        }
        EXPECT_TRUE(names_with(etc, "tmp").empty()) << c.name << ": a temporary file was left";
    }
}

TEST_F(Push, KeptCopyIsNamedAfterTheTimeOfThePush) {
    QvScopedEnv env("QV_APPLY_CONFIG", "1");
    // Samples on both sides of the push bracket its time, so the test holds even when the clock
    // moves to the next second during the push.
    time_t before = time(nullptr);
    ASSERT_EQ(push_config(config_text("new")).reply->error, 0u);
    time_t after = time(nullptr);
    std::vector<std::string> kept = names_with(etc, "qvdist.cfg_");
    ASSERT_EQ(kept.size(), 1u);
    long long secs = atoll(kept[0].c_str() + strlen("qvdist.cfg_"));
    EXPECT_GE(secs, (long long)before);
    EXPECT_LE(secs, (long long)after);
    // atoll stops at the first character that is no digit, so a name such as
    // "qvdist.cfg_1700000000x" would pass the range checks above. Rebuilding the name from the
    // number shows that nothing follows the digits.
    EXPECT_EQ(kept[0], "qvdist.cfg_" + std::to_string(secs));
}

TEST_F(Push, PushesWithinOneSecondKeepEveryOldCopy) {
    QvScopedEnv env("QV_APPLY_CONFIG", "1");
    // Copies already named after this second and the next stand in for
    // pushes made a moment ago.
    time_t now = time(nullptr);
    std::vector<std::string> taken;
    // Takes three names, for now, now + 1 and now + 2, so the pushes below still meet a used name
    // if the clock ticks between the sample and the push.
    for (time_t t = now; t <= now + 2; ++t) {
        taken.push_back(etc + "/qvdist.cfg_" + std::to_string((long long)t));
        ASSERT_TRUE(qv_test_write_file(taken.back(), "earlier " + std::to_string((long long)t)));
    }
    // This push sets "old" aside and the next one sets "v2" aside, while "v3" ends as the live
    // file and so is not looked for among the copies.
    ASSERT_EQ(push_config(config_text("v2")).reply->error, 0u);
    ASSERT_EQ(push_config(config_text("v3")).reply->error, 0u);
    EXPECT_EQ(qv_test_read_file(live), config_text("v3"));
    std::vector<std::string> contents;
    for (const std::string& n : names_with(etc, "qvdist.cfg_")) contents.push_back(qv_test_read_file(etc + "/" + n));
    // Three copies placed beforehand plus one from each of the two pushes. A smaller number would
    // mean that a copy was overwritten.
    EXPECT_EQ(contents.size(), 5u);
    for (const std::string& want : {config_text("old"), config_text("v2")})
        EXPECT_NE(std::find(contents.begin(), contents.end(), want), contents.end()) << want;
    // The count alone would not show a swapped content, so each earlier copy is read back; t - now
    // gives 0, 1 and 2, the order in which `taken` was filled.
    for (time_t t = now; t <= now + 2; ++t)
        EXPECT_EQ(qv_test_read_file(taken[t - now]), "earlier " + std::to_string((long long)t));
}

TEST_F(Push, RefusedValidConfigurationChangesNothingInTheProcess) {
    // Both settings belong to the process rather than to `cfg`, so they are put to a known 0
    // first; an earlier test's value could otherwise be mistaken for an effect of this push.
    qv_set_do_acls(0);
    qv_set_take_ownership(0);
    Served s = push_config(config_text("new", " acls=\"1\" winownership=\"1\""));
    ASSERT_TRUE(s.reply);
    EXPECT_EQ(s.reply->error, (uint32_t)QV_REPLY_PUSH_REFUSED);
    EXPECT_EQ(qv_get_do_acls(), 0);
    EXPECT_EQ(qv_get_take_ownership(), 0);
    EXPECT_STREQ(cfg.name, "old");
}

TEST_F(Push, ConfigurationSizeLimit) {
    // Refused either way; what matters is whether an answer comes.
    std::string exact(QV_PUSH_MAX_CONFIG, 'x');
    Served at = push_config(exact);
    ASSERT_TRUE(at.reply);
    EXPECT_EQ(at.reply->error, (uint32_t)QV_REPLY_PUSH_REFUSED);

    // The limit itself is still accepted for handling and one byte more is not. As applying is not
    // allowed here either, the missing refusal shows that the size is checked before the
    // permission.
    Served over = push_config(exact + "x");
    EXPECT_FALSE(over.reply);
    EXPECT_EQ(over.result, QV_REQUEST_TOO_LARGE);
    EXPECT_TRUE(names_with(etc, "tmp").empty());
}

TEST_F(Push, LiveConfigurationThatCannotBeKeptStaysInPlace) {
    QvScopedEnv env("QV_APPLY_CONFIG", "1");
    // A directory in place of the live file: it can neither be kept under a
    // second name nor replaced.
    unlink(live.c_str());
    ASSERT_EQ(mkdir(live.c_str(), 0700), 0);
    ASSERT_TRUE(qv_test_write_file(live + "/inside", "x"));
    Served s = push_config(config_text("new"));
    ASSERT_TRUE(s.reply);
    EXPECT_EQ(s.reply->error, (uint32_t)QV_REPLY_CONFIG_FAILED);
    // The error code is the same as for a configuration that does not parse, so the text is what
    // shows that the push got as far as setting the old file aside and failed there.
    EXPECT_EQ(reply_text(s.reply), "Could not rename existing configuration.");
    EXPECT_EQ(qv_test_read_file(live + "/inside"), "x");
    EXPECT_STREQ(cfg.name, "old");
    EXPECT_TRUE(names_with(etc, "tmp").empty());
}

TEST_F(Push, ClientSendsTheFileAndReadsTheReply) {
    struct Case {
        const char* name;
        const char* apply;
        std::string content;  // "" = an empty file
        // Means that the file is not there at all; no permissions are involved.
        bool unreadable;
        int result;
        bool sent;
    } cases[] = {
        {"applied", "1", config_text("new"), false, 0, true},
        {"refused", nullptr, config_text("new"), false, -1, true},
        {"empty file", "1", "", false, 0, false},
        {"missing file", "1", "", true, -1, false},
    };
    for (const Case& c : cases) {
        QvScopedEnv env("QV_APPLY_CONFIG", c.apply);
        std::string path = base + "/tosend.cfg";
        // The empty-file case leaves its file behind, and the missing-file case after it relies on
        // this removal.
        unlink(path.c_str());
        if (!c.unreadable) {
            ASSERT_TRUE(qv_test_write_file(path, c.content));
        }
        SyncPair pair;
        // A plain bool is enough, since the main thread reads it after join, which orders the two
        // accesses.
        bool served = false;
        // The client waits for the reply inside its send call, so the serving end needs a thread
        // of its own.
        std::thread server([&] {
            Msg req = recv_msg(pair.peer);
            if (!req) return;
            served = true;
            qv_sync_apply_config(pair.peer, req.get(), &cfg);
        });
        EXPECT_EQ(qv_sync_send_config(pair.sender, path.c_str()), c.result) << c.name;
        // With an empty or missing file nothing goes out, and the server still waits in recv_msg.
        // Ending the stream gives it a null message; without that the join would hang.
        if (!c.sent) {
            shutdown(pair.sender->so->fd, SHUT_WR);
        }
        server.join();
        EXPECT_EQ(served, c.sent) << c.name;
    }
}

// QV_APPLY_CONFIG is not set here, under which a configuration push is refused; a schedule push is
// accepted all the same.
TEST_F(Push, ScheduleStoredAndFetched) {
    const std::string sched = etc + "/qvscheduler.cfg";
    auto get = [&] {
        return serve(QV_MSG_SCHED_GET, "", [&](qv_conn* h, qv_pmsg* m) { return qv_sync_reply_schedule(h, m, &cfg); });
    };
    Served missing = get();
    ASSERT_TRUE(missing.reply);
    EXPECT_EQ(missing.reply->error, QV_PUSH_FETCH_FAILED);
    EXPECT_EQ(reply_text(missing.reply), "schedule file not found");
    // The message text is sent with two bytes beyond its characters, unlike the fetched file
    // below, whose data_len must equal the file's size exactly.
    EXPECT_EQ(missing.reply->data_len, strlen("schedule file not found") + 2);
    EXPECT_EQ(missing.result, -1);

    const std::string content = "0 * * * * qvq -d /srv\n30 2 * * * qvjob -l\n";
    Served put =
        serve(QV_MSG_SCHED_PUT, content, [&](qv_conn* h, qv_pmsg* m) { return qv_sync_receive_schedule(h, m, &cfg); });
    ASSERT_TRUE(put.reply);
    EXPECT_EQ(put.reply->error, 0u);
    EXPECT_EQ(put.reply->data_len, 0u);
    EXPECT_EQ(qv_test_read_file(sched), content);
    // The file did not exist before, so its mode comes from the push itself: readable and writable
    // by the owner alone.
    EXPECT_EQ(stat_of(sched).st_mode & 0777, 0600u);

    Served got = get();
    ASSERT_TRUE(got.reply);
    EXPECT_EQ(got.reply->error, 0u);
    EXPECT_EQ(std::string(got.reply->data, got.reply->data_len), content);
    EXPECT_TRUE(names_with(etc, "tmp").empty());
}

// The pair goes with the schedule push, on both ends, and only with it:
// the message itself passes through the framing without touching it.
TEST_F(Push, SchedulePushDropsTheCommunicationPairOnBothEnds) {
    const std::string file = base + "/new-schedule";
    ASSERT_TRUE(qv_test_write_file(file, "0 * * * * qvq -d /srv\n"));
    SyncPair pair;
    // Each end gets a pair made for it, so that one end dropping its pair says nothing about the
    // other.
    for (qv_conn* h : {pair.sender, pair.peer}) qv_sync_set_com_key(h, qv_crypt_keyiv_new("comkey", "comiv"));
    // Neither success nor the usual -1, so a result that was not stored cannot pass for a real
    // one.
    int sent = -2;
    std::thread client([&] { sent = qv_sync_send_schedule(pair.sender, file.c_str()); });
    Msg req = recv_msg(pair.peer);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->msg, QV_MSG_SCHED_PUT);
    // Checked between receipt and handling to pin down which step drops the pair: the handler, not
    // the reading of the message.
    EXPECT_NE(qv_sync_get_com_key(pair.peer), nullptr) << "receiving the push leaves the pair";
    EXPECT_EQ(qv_sync_receive_schedule(pair.peer, req.get(), &cfg), 0);
    // Has to come before `sent` and the sender's pair are looked at, since the client's thread
    // changes both.
    client.join();
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(qv_sync_get_com_key(pair.peer), nullptr) << "the engine's end";
    EXPECT_EQ(qv_sync_get_com_key(pair.sender), nullptr) << "the client's end";
}

TEST_F(Push, ScheduleThatCannotBeReplacedIsLeftAlone) {
    const std::string sched = etc + "/qvscheduler.cfg";
    ASSERT_EQ(mkdir(sched.c_str(), 0700), 0);
    ASSERT_TRUE(qv_test_write_file(sched + "/keep", "k"));
    Served put =
        serve(QV_MSG_SCHED_PUT, "new", [&](qv_conn* h, qv_pmsg* m) { return qv_sync_receive_schedule(h, m, &cfg); });
    // A failed schedule store is not answered, unlike a failed configuration push, which replies
    // with an error; the client sees the stream end.
    EXPECT_FALSE(put.reply);
    EXPECT_EQ(put.result, -1);
    EXPECT_EQ(qv_test_read_file(sched + "/keep"), "k");
    EXPECT_TRUE(names_with(etc, "tmp").empty());
}

TEST_F(Push, PasswordFileStoredAndFetchedMasked) {
    const std::string pw = etc + "/qvpasswd";
    auto get = [&] {
        return serve(QV_MSG_PASSWD_GET, "", [&](qv_conn* h, qv_pmsg* m) { return qv_sync_reply_passwd(h, m, &cfg); });
    };
    Served missing = get();
    ASSERT_TRUE(missing.reply);
    EXPECT_EQ(missing.reply->error, QV_PUSH_FETCH_FAILED);
    EXPECT_EQ(reply_text(missing.reply), "password file not found");

    // An older file is put in place so that the push has something to replace, and a backup of it
    // could be left over.
    ASSERT_TRUE(qv_test_write_file(pw, "*:oldsecret\n"));
    Served put = serve(QV_MSG_PASSWD_PUT, "host[0-9]:n3wS3cret\n",
                       [&](qv_conn* h, qv_pmsg* m) { return qv_sync_receive_passwd(h, m, &cfg); });
    ASSERT_TRUE(put.reply);
    EXPECT_EQ(put.reply->error, 0u);
    EXPECT_EQ(put.result, 0);
    EXPECT_EQ(qv_test_read_file(pw), "host[0-9]:n3wS3cret\n");
    EXPECT_EQ(stat_of(pw).st_mode & 0777, 0600u);
    // A backup that stayed after a successful push would keep the old password on disk.
    EXPECT_NE(access((etc + "/qvpasswd.bak").c_str(), F_OK), 0);

    Served got = get();
    ASSERT_TRUE(got.reply);
    EXPECT_EQ(got.reply->error, 0u);
    std::string text(got.reply->data, got.reply->data_len);
    // The host pattern comes back as stored and the mask stands for the password alone, so
    // "host[0-9]:" survives in front of it.
    EXPECT_EQ(text, "host[0-9]:" QV_PASSWORD_MASK "\n");
    EXPECT_EQ(text.find("n3wS3cret"), std::string::npos);
}

TEST_F(Push, PasswordFilePutIsUndoneWhenTheReplyCannotGo) {
    const std::string pw = etc + "/qvpasswd";
    ASSERT_TRUE(qv_test_write_file(pw, "*:oldsecret\n"));
    SyncPair pair;
    std::string data = "*:new\n";
    ASSERT_EQ(send_raw(pair.sender, QV_MSG_PASSWD_PUT, std::vector<unsigned char>(data.begin(), data.end())), 0);
    Msg req = recv_msg(pair.peer);
    ASSERT_TRUE(req);
    // The request is already read whole, so only the answer is cut off. serve() cannot set this
    // up, as it shuts the socket after the handler has run.
    shutdown(pair.peer->so->fd, SHUT_WR);
    EXPECT_NE(qv_sync_receive_passwd(pair.peer, req.get(), &cfg), 0);
    // The old content is back, with no backup and no temporary file beside it: a client that got
    // no confirmation finds the state from before its push.
    EXPECT_EQ(qv_test_read_file(pw), "*:oldsecret\n");
    EXPECT_NE(access((etc + "/qvpasswd.bak").c_str(), F_OK), 0);
    EXPECT_TRUE(names_with(etc, "tmp").empty());
}

TEST_F(Push, PasswordFileSizeLimit) {
    const std::string pw = etc + "/qvpasswd";
    ASSERT_TRUE(qv_test_write_file(pw, "*:keep\n"));
    // One byte over the limit for small files; as with an oversized configuration, the handler
    // returns its own code and sends no reply.
    Served over = serve(QV_MSG_PASSWD_PUT, std::string(QV_PUSH_MAX_SMALL + 1, 'x'),
                        [&](qv_conn* h, qv_pmsg* m) { return qv_sync_receive_passwd(h, m, &cfg); });
    EXPECT_FALSE(over.reply);
    EXPECT_EQ(over.result, QV_REQUEST_TOO_LARGE);
    EXPECT_EQ(qv_test_read_file(pw), "*:keep\n");
}

// A line is split at its first colon, so "a:b:c" becomes "a:" and the mask, with nothing of "b:c"
// left. A line without a colon is masked whole, as it may be a bare password, while empty
// passwords, empty lines and line ends, "\r\n" included, stay as they are.
TEST(PasswordMask, EveryPasswordIsMasked) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"one entry", "*:secret\n", "*:" QV_PASSWORD_MASK "\n"},
        {"no line end", "h:s", "h:" QV_PASSWORD_MASK},
        {"several lines", "a:1\nb:2\n", "a:" QV_PASSWORD_MASK "\nb:" QV_PASSWORD_MASK "\n"},
        {"crlf", "a:1\r\n", "a:" QV_PASSWORD_MASK "\r\n"},
        {"empty password stays empty", "a:\n", "a:\n"},
        {"line without a colon", "justasecret\n\n", QV_PASSWORD_MASK "\n\n"},
        {"colon in the password", "a:b:c\n", "a:" QV_PASSWORD_MASK "\n"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        // The input goes in by pointer and length, while the result is a null-terminated string
        // that the caller owns and must free, even for empty input.
        char* m = qv_passwd_masked(c.in.data(), (long)c.in.size());
        EXPECT_EQ(std::string(m), c.out) << c.name;
        free(m);
    }
}

}  // namespace
