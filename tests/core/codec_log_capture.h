// Sends this test process's log to a file of its own for the life of the
// object, so that a test can count the lines a component wrote. The
// destructor puts the log back on the process's own standard error (the
// descriptor, which a death test redirects) and the default categories.
#pragma once

#include <string>

#include "core/qv_log.h"
#include "support/qv_test_env.h"

class codec_log_capture {
  public:
    // `level`: letters of the extra categories to switch on.
    explicit codec_log_capture(const char* level = "") : path_(qv_test_make_dir("log") + "/captured.log") {
        qv_log_set_file(path_.c_str());
        qv_log_set_level(level);
    }
    ~codec_log_capture() {
        qv_log_clear_file();
        qv_log_set_level(nullptr);
    }
    codec_log_capture(const codec_log_capture&) = delete;
    codec_log_capture& operator=(const codec_log_capture&) = delete;

    // How many times `text` occurs in what was logged so far.
    int count(const std::string& text) const {
        std::string log = qv_test_read_file(path_);
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) n++;
        return n;
    }

  private:
    std::string path_;
};
