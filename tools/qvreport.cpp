// qvreport: writes a support report about this installation to
// qvreport.log in the tmp directory: the version, the environment, every
// file under the base directory with its size, mode, owner and digest, the
// logs, the configuration files and what qvverify says of the
// configuration. Nothing secret leaves in it: password and key files are
// named but neither copied nor digested, no file of the etc directory is
// digested (a digest of a file shown with its secrets masked would let a
// reader test guesses), and values that look secret are masked wherever
// they appear. The report is written to a file made new beside its place,
// readable by its owner only, and replaces the previous report only once it
// is complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/qv_spawn.h"
#include "core/platform/qv_startup.h"
#include "core/qv_cmdline.h"
#include "core/qv_digest.h"
#include "core/qv_dirconfig.h"
#include "core/qv_durable.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_owned.h"
#include "core/qv_redact.h"
#include "core/qv_strings.h"
#include "core/qv_util.h"
#include "core/qv_walk.h"
#include "transport/qv_sockets.h"

// main opens a temporary file through qv_durable, wraps a duplicate of its descriptor in a stdio
// stream and hands that stream to each section in turn: environment, listing, logs, configuration
// files, qvverify. The listing and file sections first have a scratch list of paths written to the
// tmp directory, then read it back line by line. They return -1 when that list cannot be had,
// which ends the run without a commit; trouble with a single path is noted and the walk goes on.
// Copied text passes through qv_redact_line, and is_secret_file decides which files are neither
// digested nor copied.
extern char** environ;

namespace {

#define QVREPORT_FILE "qvreport.log"
// Entries of the environment past this number are left out of the report.
#define QVREPORT_MAX_ENV 1024

const char* const kRuler = "==============================================================\n";

std::string base_name(const std::string& path) {
    size_t slash = path.rfind(QV_SEP);
    // "/a/b.txt" gives "b.txt"; a path ending in the separator gives an empty name.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, so a byte above 127 has to go in as
    // unsigned char.
    for (char& c : s) c = (char)tolower(static_cast<unsigned char>(c));
    return s;
}

bool ends_with(const std::string& s, const char* tail) {
    size_t n = strlen(tail);
    // The length test comes first because s.size() - n would wrap around for a name shorter than
    // the tail.
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Password files, key files and anything named like them, wherever they
// lie, and the password file QV_SECRET names.
bool is_secret_file(const std::string& path) {
    // Just the last component is tested, in lower case and as a substring: "/x/Old_Passwd.bak"
    // matches through "passwd".
    std::string name = lower(base_name(path));
    for (const char* word : {"passwd", "password", "secret", "qvkeys"})
        if (name.find(word) != std::string::npos) return true;
    for (const char* ext : {".key", ".pem", ".p12", ".pfx"})
        if (ends_with(name, ext)) return true;
    const char* named = qv_getenv_str("QV_SECRET", nullptr);
    // An unset or empty QV_SECRET, or "*", names no file to compare with. Otherwise both names are
    // brought to full form, so that a relative and an absolute spelling of one path can match.
    if (named && *named && strcmp(named, "*") != 0) {
        std::string a, b;
        if (qv_full_path_text(named, &a) == 0 && qv_full_path_text(path.c_str(), &b) == 0 && a == b) return true;
    }
    return false;
}

bool beneath(const std::string& path, const char* dir) {
    size_t n = strlen(dir);
    // The character after the prefix must be a separator: for dir "/b/etc", "/b/etc/x" is beneath
    // and "/b/etcetera" is not. This needs a dir without a trailing separator.
    return path.compare(0, n, dir) == 0 && (path.size() == n || path[n] == QV_SEP);
}

// Writes the message to the report and to stderr. The error number is a parameter because the
// first fprintf may change errno before the second runs.
void put_error(FILE* report, const char* prefix, const char* subject, int err) {
    fprintf(report, "%s%s: %s[%d]\n", prefix, subject, strerror(err), err);
    fprintf(stderr, "%s%s: %s[%d]\n", prefix, subject, strerror(err), err);
}

void section_environment(FILE* r) {
    fputs(kRuler, r);
    fputs("                     HOST ENVIRONMENT VARIABLES  \n", r);
    fputs(kRuler, r);
    fputs("\n", r);
    int n = 0;
    for (char** e = environ; *e && n < QVREPORT_MAX_ENV; ++e, ++n) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        // Without '=' eq is npos, so name is the whole entry and the entry takes the line-masking
        // branch below. A secret name loses its whole value there and then; other entries are
        // masked by what the line contains.
        std::string name = entry.substr(0, eq);
        if (eq != std::string::npos && qv_redact_is_secret_name(name.c_str()))
            fprintf(r, "%s=%s\n", name.c_str(), QV_REDACTED);
        else
            fprintf(r, "%s\n", qv_redact_line(entry).c_str());
    }
}

// One line per path under the base directory. The report being written
// is left out: it changes while it is listed.
int section_listing(FILE* r, const char* basedir, const std::string& self) {
    fputs(kRuler, r);
    fprintf(r, "  Information about Brindlecot files/dirs for:\n %s\n", basedir);
    fputs(kRuler, r);
    FILE* list = qv_tree_scratch_list(basedir, qv_dirconfig_tmp_dir());
    if (list == nullptr) return -1;
    const char* etc = qv_dirconfig_etc_dir();
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, list)) >= 0) {
        if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
        std::string path = line;
        // self is the temporary name, not qvreport.log, so an earlier finished report is not
        // skipped by this test.
        if (path == self) continue;
        struct stat st;
        // lstat describes a symbolic link itself, so a link ends up in the "-" branch below and
        // its target is not digested under the link's name.
        if (lstat(line, &st) != 0) {
            int err = errno;
            fprintf(r, "This may be a problem: stat  of %s : %s err=%d\n", line, strerror(err), err);
            errno = err;
            perror(line);
            continue;
        }
        std::string digest;
        if (S_ISDIR(st.st_mode)) {
            digest = "DIR";
        } else if (!S_ISREG(st.st_mode)) {
            // This test stands before the digest branch so that a withheld file is never opened
            // here.
            digest = "-";
        } else if (is_secret_file(path) || beneath(path, etc)) {
            digest = "WITHHELD";
        } else {
            // The digest text is heap memory that the caller must release; CharPtr does so at the
            // end of this block, after digest has taken its copy. A null result marks the one file
            // and the listing goes on.
            CharPtr md5(qv_md5_file_hex(line));
            digest = md5 ? md5.get() : "UNREADABLE";
        }
        struct tm tm;
        char when[64];
        time_t mtime = st.st_mtime;
        // asctime_r ends its text with a line feed, and that line feed ends the record printed
        // below; the fallback carries one for the same reason.
        if (!localtime_r(&mtime, &tm) || !asctime_r(&tm, when)) strcpy(when, "?\n");
        fprintf(r, "%10.0lf|%04o|%d|%d|%s|%s\t|%s", (double)st.st_size, (unsigned)(st.st_mode & 0777), (int)st.st_uid,
                (int)st.st_gid, digest.c_str(), line, when);
    }
    free(line);
    fclose(list);
    return 0;
}

void copy_file(FILE* r, const char* path) {
    fputs(kRuler, r);
    fprintf(r, " \tCONTENT OF FILE %s \n", path);
    fputs(kRuler, r);
    // The heading is already written, so a withheld file still appears by name.
    if (is_secret_file(path)) {
        fputs("Content withheld: this file holds passwords or keys\n", r);
        return;
    }
    // O_NOFOLLOW makes the open fail if the last component has become a symbolic link since
    // section_files saw a regular file there.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (f == nullptr) {
        // errno is kept before close and fprintf can change it, then restored for perror.
        int err = errno;
        if (fd >= 0) close(fd);
        fprintf(r, "File %s not readable\n", path);
        errno = err;
        perror(path);
        return;
    }
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    // Starts true so that an empty file gets no extra line feed. A file ending in "b" without one
    // gets it after the loop, which puts the next ruler on a line of its own.
    bool ended = true;
    while ((n = getline(&line, &cap, f)) > 0) {
        std::string text(line, (size_t)n);
        fputs(qv_redact_line(text).c_str(), r);
        ended = text.back() == '\n';
    }
    if (!ended) fputs("\n", r);
    free(line);
    fclose(f);
}

// Every regular file under a directory, copied with secrets masked.
int section_files(FILE* r, const char* dir) {
    fprintf(r, "-------------------------- %s  ----------------------------\n", dir);
    struct stat dst;
    // A missing directory is a finding, not a failure: it is noted and the report goes on. Any
    // other lstat error is left for the scratch list to meet.
    if (lstat(dir, &dst) != 0 && errno == ENOENT) {
        fprintf(r, "%s does not exist\n", dir);
        return 0;
    }
    FILE* list = qv_tree_scratch_list(dir, qv_dirconfig_tmp_dir());
    if (list == nullptr) return -1;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, list)) >= 0) {
        if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
        struct stat st;
        if (lstat(line, &st) != 0) {
            int err = errno;
            fprintf(r, " stat %s : %s err=%d\n", line, strerror(err), err);
            errno = err;
            perror(line);
            continue;
        }
        // Directories, links and other kinds of file are passed over without a note.
        if (S_ISREG(st.st_mode)) copy_file(r, line);
    }
    free(line);
    fclose(list);
    return 0;
}

// What qvverify says, run from the bin directory (never found through
// PATH), its output copied line by line.
void section_verify(FILE* r) {
    std::string program = qv_path_join(qv_dirconfig_bin_dir(), "qvverify");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        put_error(r, "Could not execute command qvverify:", program.c_str(), errno);
        return;
    }
    int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    qv_spawn_opts opts;
    // Standard output and standard error share the pipe's write end, so the errors qvverify prints
    // land in the report among its other output.
    opts.fds = {{fds[1], 1}, {fds[1], 2}};
    if (null_in >= 0) opts.fds.push_back({null_in, 0});
    pid_t pid = -1;
    int rc = qv_spawn({program}, &opts, &pid);
    // Kept before the two closes, which may change errno.
    int err = errno;
    // The parent's write end must go before the reading starts: while it is open the pipe still
    // has a writer, and getline would never see the end of the output.
    close(fds[1]);
    if (null_in >= 0) close(null_in);
    if (rc != 0) {
        close(fds[0]);
        put_error(r, "Could not execute command qvverify:", program.c_str(), err);
        return;
    }
    FILE* out = fdopen(fds[0], "r");
    if (out == nullptr) {
        close(fds[0]);
    } else {
        char* line = nullptr;
        size_t cap = 0;
        ssize_t n;
        while ((n = getline(&line, &cap, out)) >= 0) fputs(qv_redact_line(std::string(line, (size_t)n)).c_str(), r);
        free(line);
        fclose(out);
    }
    // Waiting comes after the output is drained, since a child blocked on a full pipe would never
    // exit.
    qv_spawn_wait(pid, 0, nullptr);
}

const qv_cmdline kCmdline = {
    "qvreport",
    "",
    "qvreport",
    "Writes a support report to tmp/qvreport.log (mode 0600): version, environment,\n"
    "every file under the base directory with size, mode, owner and digest, the logs,\n"
    "the configuration files and what qvverify says. Password and key files are\n"
    "named but neither copied nor digested, and values that look secret are masked.",
    "",
    "  0  the report was written\n"
    "  1  usage error; no base directory (QV_BASE_DIR); the report could not be written",
    nullptr,
    0,
    0,
    0,
};

}  // namespace

int main(int argc, char** argv) {
    qv_process_startup();
    qv_cmdline_check(&kCmdline, argc, argv);
    // Set before any file or directory is made, so that none of them is open to group or others.
    umask(077);
    if (qv_get_base_dir() == nullptr) {
        fprintf(stderr, "QV_BASE_DIR not set\n");
        return 1;
    }
    qv_log_init("qvreport", 1, nullptr);
    qv_sockets_init();

    const std::string target = qv_path_join(qv_dirconfig_tmp_dir(), QVREPORT_FILE);
    printf("A report will be generated in file: %s \n", target.c_str());
    qv_mkdirs(qv_dirconfig_tmp_dir(), 0700, 1);
    qv_durable report;
    if (qv_durable_open(&report, target.c_str(), nullptr) != 0) {
        perror(target.c_str());
        return 1;
    }
    const std::string self = report.tmp;
    // Closing the stream closes just the duplicate, leaving report.fd open for the commit. The
    // close-on-exec flag keeps the duplicate out of qvverify.
    int wfd = fcntl(report.fd, F_DUPFD_CLOEXEC, 0);
    FILE* r = wfd >= 0 ? fdopen(wfd, "w") : nullptr;
    if (r == nullptr) {
        perror(target.c_str());
        if (wfd >= 0) close(wfd);
        return 1;
    }
    // On any failure the unfinished report goes with `report`.
    auto fail = [&](const char* what) {
        // perror runs before fclose, which may overwrite the errno that the failed section left.
        perror(what);
        fclose(r);
        return 1;
    };

    qv_print_banner(r);
    fprintf(r, "Operating System is  %s \n", "LINUX");
    fputs("\n\n", r);
    printf("\nReading your environment ...\n");
    section_environment(r);
    printf("Verifying Brindlecot software\n");
    if (section_listing(r, qv_get_base_dir(), self) != 0) return fail(qv_get_base_dir());
    printf("Verifying Brindlecot software logs\n");
    if (section_files(r, qv_dirconfig_log_dir()) != 0) return fail(qv_dirconfig_log_dir());
    printf("Reading Brindlecot configuration files\n");
    if (section_files(r, qv_dirconfig_etc_dir()) != 0) return fail(qv_dirconfig_etc_dir());
    printf("Verifying Brindlecot XML configuration \n");
    fputs("\n", r);
    section_verify(r);
    // The sections do not check their own writes. A full disk, for example, shows up here, through
    // the final flush or the stream's error flag, before the old report can be replaced.
    if (fflush(r) != 0 || ferror(r)) return fail(target.c_str());
    fclose(r);
    if (qv_durable_commit(&report, target.c_str(), 0600) != 0) return 1;

    printf("\n");
    printf("Please send the file %s to your Brindlecot support contact.\n", target.c_str());
    printf("Please do use zip or gzip if you want to compress the file\n");
    printf("rar files will not be accepted.\n\n");
    printf("If the file is too big to mail, ask your support contact where to upload it.\n");
    printf("\n");
    return 0;
}
