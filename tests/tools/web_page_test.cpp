// The live page in a real browser (Debian's chromium, headless) against a
// real engine and receiver: its script runs and shows the link, the
// receiver and the job's progress; names from the engine, even ones that
// look like markup, show as text; a read-only page offers no action. The
// page is saved as pictures in the build directory (qvweb-page.png,
// qvweb-page-phone.png) for a developer to look at.
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/tools/web_env.h"

using namespace web;

namespace {

const char kChromium[] = "/usr/bin/chromium";

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

size_t count_of(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

class WebPage : public WebFixture {
  protected:
    void SetUp() override {
        if (access(kChromium, X_OK) != 0)
            GTEST_SKIP() << kChromium << " is not installed (scripts/setup.sh installs it): the page is not tested";
        WebFixture::SetUp();
    }
    // Headless chromium on the page with a profile of its own; the
    // script gets five seconds of virtual time to fetch and draw.
    QvRunResult chromium(const std::vector<std::string>& what) {
        const std::string profile = qv_test_make_dir("chromium");
        std::vector<std::string> argv = {"/usr/bin/timeout",
                                         "120",
                                         kChromium,
                                         "--headless",
                                         "--no-sandbox",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--user-data-dir=" + profile,
                                         "--virtual-time-budget=5000"};
        argv.insert(argv.end(), what.begin(), what.end());
        argv.push_back("http://127.0.0.1:" + std::to_string(web_port) + "/");
        return qv_test_run(argv);
    }
    std::string dom() { return chromium({"--dump-dom"}).out; }
    void picture(const std::string& name, const std::string& size) {
        const std::string path = std::string(QV_TEST_BIN_DIR) + "/../" + name;
        unlink(path.c_str());
        QvRunResult r = chromium({"--window-size=" + size, "--screenshot=" + path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(e2e::exists(path)) << path;
    }
};

TEST_F(WebPage, ShowsTheLinkTheReceiverAndTheJobAsText) {
    link = "L<script>x";
    // A directory whose name is markup, queued as a job of its own.
    const std::string odd = src + "/<img src=x onerror=document.title=1>";
    e2e::make_dirs(odd);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) qv_test_write_file(odd + "/" + name, "a line\n");
    const long long job = paused_job(0, 0, {}, odd);
    entries = 4;
    ASSERT_GT(job, 0);
    json s;
    ASSERT_TRUE(status_until([&](const json& st) { return receiver_of(st, link)["pending"] == entries; }, &s))
        << s.dump();

    std::string page = dom();
    ASSERT_TRUE(has(page, "data-loaded=\"1\"")) << page;
    for (const std::string& piece :
         {std::string("L&lt;script&gt;x → 127.0.0.1"), std::string("state paused"), src + "/",
          "0 / " + std::to_string(entries), std::string("<progress max=\"1\" value=\"0\">"),
          std::string("&lt;img src=x onerror=document.title=1&gt;")})
        EXPECT_TRUE(has(page, piece)) << piece << "\n" << page;
    // The page's two scripts are its only ones, and the names made no
    // element and ran nothing.
    EXPECT_EQ(count_of(page, "<script"), 2u) << page;
    EXPECT_FALSE(has(page, "<img")) << page;
    EXPECT_TRUE(has(page, "<title>qvcdist live</title>")) << page;
    // Read-only: nothing to press, nothing to sign in with.
    for (const char* action : {"<button", "<form", "type=\"password\""}) EXPECT_FALSE(has(page, action)) << action;

    ASSERT_EQ(tool("qvresume", {"-l", link, "-r", "127.0.0.1"}).status, 0);
    ASSERT_TRUE(status_until([&](const json& st) { return job_of(st, job)["ended"] == true; }, &s)) << s.dump();
    page = dom();
    EXPECT_TRUE(has(page, std::to_string(entries) + " / " + std::to_string(entries))) << page;
    EXPECT_TRUE(has(page, "<progress max=\"1\" value=\"1\">")) << page;
    picture("qvweb-page.png", "1280,1000");
    picture("qvweb-page-phone.png", "390,1400");
}

// With actions on, the page offers a sign-in and still no action until
// the browser signed in.
TEST_F(WebPage, OffersOnlyASignInBeforeSigningIn) {
    ASSERT_GT(paused_job(1, 2, {"-A"}), 0);
    std::string page = dom();
    ASSERT_TRUE(has(page, "data-loaded=\"1\"")) << page;
    EXPECT_TRUE(has(page, "type=\"password\"")) << page;
    EXPECT_EQ(count_of(page, "<button"), 1u) << page;
    EXPECT_TRUE(has(page, ">Sign in</button>")) << page;
}

}  // namespace
