// The sender's status file as the engine reads it back after a run. The
// first four bytes choose the batch: its row count (low byte, 1 to 64),
// the row kinds (bit 8: deletes) and the drop threshold (bits 16-19); the
// rest is the file. Row i is named by the path of line i (the text after
// its sixth '|'), as the rows of a real run are, so that lines reach past
// the check of their path.
#include <cmath>

#include "engine/qvremote.h"
#include "fuzz/fuzz_target.h"

QV_FUZZ_TARGET(status_file) {
    const uint32_t choice = qv_fuzz_take_u32(&data, &size);
    const int count = (int)(choice & 0xFF) % 64 + 1;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> paths;
    for (size_t start = 0; start < text.size() && (int)paths.size() < count;) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? text.size() : nl + 1;
        size_t at = 0;
        for (int i = 0; i < 6 && at != std::string::npos; i++) {
            at = line.find('|', at);
            if (at != std::string::npos) at++;
        }
        paths.push_back(at == std::string::npos ? "f" : line.substr(at));
    }
    qv_fuzz_batch batch(count);
    if (!batch.rows) return 0;
    std::vector<int> listed;
    for (int i = 0; i < count; i++) {
        qv_row* r = batch.rows[i];
        free(r->filename);
        r->filename = strdup(i < (int)paths.size() ? paths[i].c_str() : "f");
        r->iotype = (choice & 0x100) ? 2048 : 1;
        r->numfailures = i;
        listed.push_back(i);
    }
    const std::string path = qv_fuzz_base_dir() + "/status-file";
    if (!qv_fuzz_write_file(path, data, size)) return 0;
    qv_status_read out;
    qv_remote_read_status(path.c_str(), batch.rows, listed, (int)(choice >> 16) & 0xF, nullptr, &out);
    // What it reports adds up, whatever the file held.
    if (out.lines < 0 || out.successes < 0 || out.successes > out.lines || out.successes > count) abort();
    if (!std::isfinite(out.bytes_listed) || !std::isfinite(out.bytes_sent) || out.bytes_listed < 0 ||
        out.bytes_sent < 0)
        abort();
    int succeeded = 0;
    for (int i = 0; i < count; i++) {
        const qv_row* r = batch.rows[i];
        if (out.batch_failed && r->status != -1) abort();
        if (r->status == 0) succeeded++;
        // Sizes and counts are ones a file can have.
        if (!std::isfinite(r->fsize) || r->fsize < 0 || r->fsize >= 9223372036854775807.0) abort();
    }
    if (out.batch_failed && out.successes != 0) abort();
    if (!out.batch_failed && succeeded < out.successes) abort();
    return 0;
}
