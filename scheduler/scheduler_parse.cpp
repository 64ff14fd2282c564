// The schedule file: waiting for it, checking who may change it, parsing
// its entries and reloading it when it changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/qv_log.h"
#include "core/qv_owned.h"
#include "core/qv_redact.h"
#include "core/qv_strings.h"
#include "core/qv_testctl.h"
#include "scheduler/scheduler.h"

namespace {

// What the file was when it was last loaded.
struct FileState {
    // While this is false, st means nothing and qv_sched_reload_if_changed treats whatever file it
    // finds as changed.
    bool valid = false;
    struct stat st {};
};

// The schedule in force and the file it came from, touched by the main
// loop's thread alone.
struct Schedule {
    qv_sched_entry* entries = nullptr;
    int count = 0;
    FileState loaded;
};
Schedule g;

// Compares more than the time stamp: a file renamed into place shows by its inode even with an
// equal time and size, and a chmod or chown, which leaves the modification time alone, shows by
// mode and owner. A refused file is thus looked at again once its permissions are mended.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_size == b.st_size &&
           a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
           a.st_gid == b.st_gid;
}

void free_list(qv_sched_entry* e) {
    while (e) {
        // The link lives inside the entry, so it is read before the entry is freed.
        qv_sched_entry* next = e->next;
        qv_sched_entry_free(e);
        e = next;
    }
}

bool owner_may_run(uid_t uid) { return uid == 0 || uid == geteuid(); }

// The shell runs whatever the file says: it, and the directory that holds
// it, must be out of reach of everyone but root and the scheduler's user.
bool safe_to_run(const char* path, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) {
        QV_LOG(QV_LOG_ERROR, "Schedule file %s is not a regular file. Refused\n", path);
        return false;
    }
    if (!owner_may_run(st.st_uid)) {
        QV_LOG(QV_LOG_ERROR,
               "Schedule file %s belongs to uid %d; only a file of root or of uid %d, the scheduler's own user, is "
               "run. Refused\n",
               path, (int)st.st_uid, (int)geteuid());
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        QV_LOG(QV_LOG_ERROR, "Schedule file %s can be written by group or others (mode %04o). Refused\n", path,
               (unsigned)(st.st_mode & 07777));
        return false;
    }
    // Symbolic links are resolved first, so the directory examined below is the one that holds the
    // file itself, not the one that holds a link to it.
    CharPtr real(realpath(path, nullptr));
    CharPtr dir(real ? qv_dirname(real.get()) : nullptr);
    std::string d = dir && *dir ? dir.get() : "/";
    struct stat ds;
    if (stat(d.c_str(), &ds) != 0) {
        QV_LOG_ERRNO(d.c_str());
        return false;
    }
    // In a sticky directory only the owner of a file, of the directory or root may rename or
    // remove it, so write permission for others is accepted there: mode 1777 passes this test,
    // 0777 does not.
    bool others_write = (ds.st_mode & (S_IWGRP | S_IWOTH)) && !(ds.st_mode & S_ISVTX);
    if (!owner_may_run(ds.st_uid) || others_write) {
        QV_LOG(QV_LOG_ERROR, "Schedule file %s lies in %s, where others than root and uid %d can replace it. Refused\n",
               path, d.c_str(), (int)geteuid());
        return false;
    }
    return true;
}

// Words separated by one or more spaces; a tab belongs to its word.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t end = i;
        while (end < line.size() && line[end] != ' ') ++end;
        // Trailing spaces leave end equal to i, so no empty word is added: "0  5 " gives just "0"
        // and "5".
        if (end > i) words.push_back(line.substr(i, end - i));
        i = end;
    }
    return words;
}

struct Field {
    unsigned char qv_sched_entry::*table;
    size_t size;
    int low;
    int high;
    uint32_t star;
    const char* error;
};

// Parses one entry line; `number` counts entries, not physical lines.
qv_sched_entry* parse_entry(const std::string& line, int number, int index) {
    std::vector<std::string> w = words_of(line);
    // Five time fields and a command make six words, the least an entry can have; what follows
    // them are arguments.
    if (w.size() < 6) {
        QV_LOG(QV_LOG_ERROR, "qvschedule file contains an error at line number [%d]\n", number);
        return nullptr;
    }
    if (w.size() - 6 > QV_SCHED_MAX_ARGS) {
        QV_LOG(QV_LOG_ERROR, "Entry number [%d] has %d arguments; an entry holds at most %d\n", number,
               (int)(w.size() - 6), QV_SCHED_MAX_ARGS);
        return nullptr;
    }
    // Zeroed memory matters twice: the tables start with no value set, and the pointers start
    // null, so qv_sched_entry_free can take an entry that was only partly filled.
    auto* e = static_cast<qv_sched_entry*>(calloc(1, sizeof(qv_sched_entry)));
    if (e == nullptr) {
        QV_LOG(QV_LOG_ERROR, "Memory allocation failure.\n");
        return nullptr;
    }
    struct {
        unsigned char* table;
        int low, high;
        uint32_t star;
        const char* error;
    } fields[] = {
        {e->minute, 0, 59, QV_SCHED_STAR_MINUTE, "Error in minutes entry of qvschedule file, at line number [%d]\n"},
        {e->hour, 0, 23, QV_SCHED_STAR_HOUR, "Error in hour entry of qvschedule file,  line number [%d]\n"},
        {e->day, 1, 31, QV_SCHED_STAR_DAY, "Error in day entry of qvschedule file,  line number [%d]\n"},
        {e->month, 1, 12, QV_SCHED_STAR_MONTH, "Error in month entry of qvschedule file,  line number [%d]\n"},
        {e->weekday, 0, 7, QV_SCHED_STAR_WEEKDAY, "Error in day of week entry of qvschedule file,  line number [%d]\n"},
    };
    // The rows of fields stand in the order of the words on the line, so the index i picks both
    // the word and its table.
    for (size_t i = 0; i < 5; ++i) {
        if (qv_sched_parse_field(fields[i].table, w[i].c_str(), fields[i].low, fields[i].high) != 0) {
            QV_LOG(QV_LOG_ERROR, fields[i].error, number);
            qv_sched_entry_free(e);
            return nullptr;
        }
        // The bit lets qv_sched_entry_matches accept the field without consulting its table.
        if (w[i] == "*") e->stars |= fields[i].star;
    }
    // Sunday may be written 0 or 7, but tm_wday only yields 0 to 6. A 7 in the file sets slot 7
    // and the second line copies it to slot 0, where the match looks.
    if (e->weekday[0]) e->weekday[7] = 1;
    if (e->weekday[7]) e->weekday[0] = 1;
    e->command = qv_strdup(w[5].c_str());
    // The count includes the command, which is also argv[0]: "0 5 * * * cp a b" has eight words
    // and gives an argc of 3.
    e->argc = (int32_t)(w.size() - 5);
    for (size_t i = 5; i < w.size(); ++i) e->argv[i - 5] = qv_strdup(w[i].c_str());
    e->index = index;
    // The copies are checked together once all are made; a null among them discards the whole
    // entry.
    bool ok = e->command != nullptr;
    for (int i = 0; i < e->argc; ++i) ok = ok && e->argv[i] != nullptr;
    if (!ok) {
        QV_LOG(QV_LOG_ERROR, "Memory allocation failure.\n");
        qv_sched_entry_free(e);
        return nullptr;
    }
    CharPtr text(qv_sched_command_line(e));
    QV_LOG(QV_LOG_INFO, "adding command  to schedule[%s]\n", text ? qv_redact_line(text.get()).c_str() : "");
    return e;
}

void log_format(const char* path) {
    QV_LOG(QV_LOG_ERROR, "Configuration file [%s] has one or more errors\n", path);
    QV_LOG(QV_LOG_ERROR,
           "Each line of the schedule holds, separated by spaces:\n"
           "  1. minute        0-59 or *\n"
           "  2. hour          0-23 or *\n"
           "  3. day of month  1-31 or *\n"
           "  4. month         1-12 or *\n"
           "  5. day of week   0-7 or * (0 and 7 are Sunday, 1 is Monday)\n"
           "  6. the command\n"
           "  7. its arguments, at most %d\n"
           "A line holds at most %d characters; lines starting with # or ; are comments.\n",
           QV_SCHED_MAX_ARGS, QV_SCHED_MAX_LINE);
}

// Opens the file, waiting while it cannot be; -1 when a stop ended the wait.
int open_when_there(const char* path) {
    // Keeps the wait to one pair of messages, however many attempts it takes.
    bool told = false;
    for (;;) {
        if (qv_sched_stopping()) return -1;
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (!told) {
            QV_LOG_ERRNO(path);
            QV_LOG(QV_LOG_INFO, "Could not find or read schedule %s, will try every 10 seconds\n", path);
            told = true;
        }
        if (qv_sched_sleep_until(qv_sched_now() + 10) < 0) return -1;
    }
}

}  // namespace

int qv_sched_parse_field(unsigned char* table, const char* word, int low, int high) {
    if (strcmp(word, "*") == 0) {
        // Only low to high are set; for days and months, slot 0 stays clear.
        for (int i = low; i <= high; ++i) table[i] = 1;
        return 0;
    }
    for (const char* p = word; *p; ++p) {
        if (!isdigit(static_cast<unsigned char>(*p))) {
            QV_LOG(QV_LOG_ERROR, "token %s is not a digit\n", word);
            return -1;
        }
    }
    // Long runs of digits are out of range whatever they say.
    long value = strlen(word) > 6 ? -1 : strtol(word, nullptr, 10);
    // The loop above lets an empty word through, so it is caught here. The -1 given to words of
    // more than six digits lies below each low bound used in parse_entry.
    if (*word == '\0' || value < low || value > high) {
        QV_LOG(QV_LOG_ERROR, "Value %s out of range. Acceptable range is %d to %d\n", word, low, high);
        return -1;
    }
    table[value] = 1;
    return 0;
}

// Builds the new list completely before touching the one in force, so a file that is refused or
// has an error leaves the old schedule running. Returns the number of entries, or -1 for a bad
// file; 0 means either an empty schedule or that nothing was loaded. It may block in
// open_when_there until the file appears or a stop is asked for.
int qv_sched_load(const char* path) {
    int fd = open_when_there(path);
    if (fd < 0) return 0;
    // From here the stream owns the descriptor and closes it on each return; only when fdopen
    // fails must it be closed by hand.
    std::unique_ptr<FILE, decltype(&fclose)> f(fdopen(fd, "r"), &fclose);
    if (!f) {
        close(fd);
        QV_LOG(QV_LOG_ERROR, "Could not open schedule file: %s\n", path);
        return 0;
    }
    struct stat st;
    // Taken from the open descriptor, so the checks and the remembered state describe the very
    // file being read, even if the path is given to another one meanwhile.
    if (fstat(fd, &st) != 0) {
        QV_LOG_ERRNO(path);
        return 0;
    }
    // Remembered before the file is judged: a bad file is reported once and not read again by
    // qv_sched_reload_if_changed until something about it changes.
    g.loaded.valid = true;
    g.loaded.st = st;
    if (!safe_to_run(path, st)) {
        log_format(path);
        return -1;
    }
    QV_LOG(QV_LOG_INFO, "Reading schedule file  %s\n", path);

    qv_sched_entry* head = nullptr;
    // Points at the link to fill next, first head and then the last entry's next, so entries keep
    // the order of the file without a special case for the first.
    qv_sched_entry** tail = &head;
    int count = 0;
    bool bad = false;
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while (!bad && (n = getline(&buf, &cap, f.get())) >= 0) {
        std::string line;
        for (ssize_t i = 0; i < n; ++i)
            if (buf[i] != '\n' && buf[i] != '\r') line += buf[i];
        // Comment lines are skipped before counting, so the numbers in the messages are those of
        // entries: the first entry below three comments is number 1, with index 0.
        if (qv_is_comment_line(line.c_str())) continue;
        if (line.size() > QV_SCHED_MAX_LINE) {
            QV_LOG(QV_LOG_ERROR, "Entry number [%d] is %zu characters long; a line holds at most %d\n", count + 1,
                   line.size(), QV_SCHED_MAX_LINE);
            bad = true;
            break;
        }
        qv_sched_entry* e = parse_entry(line, count + 1, count);
        if (e == nullptr) {
            bad = true;
            break;
        }
        *tail = e;
        tail = &e->next;
        count++;
    }
    free(buf);
    // getline returns -1 at the end of the file and on a read error alike; without this test, a
    // half-read file would pass for a shorter schedule.
    if (!bad && ferror(f.get())) {
        QV_LOG_ERRNO(path);
        bad = true;
    }
    if (bad) {
        free_list(head);
        log_format(path);
        return -1;
    }
    QV_LOG(QV_LOG_INFO, "Scheduler configuration file %s has %d scheduled jobs\n", path, count);
    if (g.entries) QV_LOG(QV_LOG_INFO, "Removing all jobs from ready queue.\n");
    // Pointers obtained earlier from qv_sched_schedule or through next dangle from here on.
    free_list(g.entries);
    g.entries = head;
    g.count = count;
    return count;
}

int qv_sched_reload_if_changed(const char* path) {
    struct stat st;
    // A missing file keeps the current schedule. Calling qv_sched_load here would instead hold up
    // the caller until the file came back.
    if (stat(path, &st) != 0) return 0;
    if (g.loaded.valid && same_file(g.loaded.st, st)) return 0;
    QV_LOG(QV_LOG_INFO, "Configuration file %s has changed. Reloading all jobs\n", path);
    return qv_sched_load(path);
}

// The list stays owned by this module; the pointer holds until the next successful load and is
// null for an empty schedule.
const qv_sched_entry* qv_sched_schedule(void) { return g.entries; }

int qv_sched_count(void) { return g.count; }

// All five fields must agree, the day of the month and the weekday included: "0 9 13 * 5" matches
// at nine o'clock on a Friday the 13th and on no other day. tm_mon counts from 0 and the table
// from 1, hence the added one.
int qv_sched_entry_matches(const qv_sched_entry* e, const struct tm* tm) {
    return ((e->stars & QV_SCHED_STAR_MINUTE) || e->minute[tm->tm_min]) &&
           ((e->stars & QV_SCHED_STAR_HOUR) || e->hour[tm->tm_hour]) &&
           ((e->stars & QV_SCHED_STAR_DAY) || e->day[tm->tm_mday]) &&
           ((e->stars & QV_SCHED_STAR_MONTH) || e->month[tm->tm_mon + 1]) &&
           ((e->stars & QV_SCHED_STAR_WEEKDAY) || e->weekday[tm->tm_wday]);
}

// Joins the words with one space each and leaves one at the end: cp, a and b become "cp a b ".
// Runs of spaces in the file are therefore not kept. The caller frees the result.
char* qv_sched_command_line(const qv_sched_entry* e) {
    std::string text;
    for (int i = 0; i < e->argc && e->argv[i]; ++i) {
        text += e->argv[i];
        text += ' ';
    }
    return qv_strdup(text.c_str());
}

void qv_sched_entry_free(qv_sched_entry* e) {
    if (e == nullptr) return;
    free(e->command);
    for (char* a : e->argv) free(a);
    free(e);
}

namespace {

// The schedule and what is known of its file.
void forget_schedule() {
    free_list(g.entries);
    g.entries = nullptr;
    g.count = 0;
    // Clears valid as well, so the next check loads the file even if it has not changed.
    g.loaded = FileState{};
}

// The variable exists for its initialiser, which registers forget_schedule during static
// initialisation.
[[maybe_unused]] const bool kForget = qv_test_on_restart(forget_schedule);

}  // namespace
