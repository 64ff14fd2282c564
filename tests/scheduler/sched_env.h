// Fixtures of the scheduler tests: schedule files in a directory only this
// process's user can write, a clock the test moves, and the scheduler's log.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/qv_log.h"
#include "scheduler/scheduler.h"
#include "support/qv_test_env.h"

namespace sched {

inline std::atomic<time_t> g_now{0};
inline time_t fake_now() { return g_now.load(); }

// Local time from its parts (the scheduler matches local time).
inline time_t local_time(int year, int month, int day, int hour, int minute, int second) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Polls `done` for at most `seconds`: for what a working scheduler does at
// once, bounded so that a fault fails the test instead of hanging it.
template <typename F>
bool eventually(F done, int seconds = 30) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

inline int count_of(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) n++;
    return n;
}

// A directory for schedules, writable by its owner only.
inline std::string schedule_dir() {
    std::string dir = qv_test_make_dir("sched");
    chmod(dir.c_str(), 0700);
    return dir;
}

inline void write_schedule(const std::string& path, const std::string& text, mode_t mode = 0600) {
    qv_test_write_file(path, text);
    chmod(path.c_str(), mode);
}

// Sends the process's log to a file of its own for the life of the object.
class LogCapture {
  public:
    LogCapture() : path_(qv_test_make_dir("log") + "/captured.log") { qv_log_set_file(path_.c_str()); }
    ~LogCapture() { qv_log_clear_file(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const { return qv_test_read_file(path_); }

  private:
    std::string path_;
};

}  // namespace sched
