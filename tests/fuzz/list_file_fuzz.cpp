// The sender's list file, line by line as the sender reads it.
#include "agents/qv_sender.h"
#include "fuzz/fuzz_target.h"

QV_FUZZ_TARGET(list_file) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? text.size() : nl + 1;
        uint32_t iotype = 0;
        std::string name, orig;
        bool has_orig = false;
        if (qv_sender_parse_list_line(line, &iotype, &name, &orig, &has_orig) == 0) {
            // What is accepted names its file whole: no field reaches past a '|'.
            if (name.find('|') != std::string::npos || orig.find('|') != std::string::npos) abort();
            if (iotype > INT32_MAX || (!has_orig && !orig.empty())) abort();
        }
    }
    return 0;
}
