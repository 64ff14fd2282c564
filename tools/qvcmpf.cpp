// qvcmpf: checks a replica against its source. Lists the source tree, maps
// each path to where the receiver stores it beneath the destination
// directory, and compares existence, type, permission bits, owner, group,
// file attributes, MD5 digest and size. Prints the differences and a
// summary; exits with 1 when it found errors. Mode, owner, group and
// attribute differences are reported but are not errors.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/platform/qv_startup.h"
#include "core/qv_cmdline.h"
#include "core/qv_defs.h"
#include "core/qv_digest.h"
#include "core/qv_dirconfig.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_owned.h"
#include "core/qv_regex.h"
#include "core/qv_time.h"
#include "core/qv_util.h"
#include "core/qv_walk.h"
#include "core/qv_winsec.h"
#include "transport/qv_sync_recv.h"

namespace {

// Only errors decides the exit status. An entry can raise several counters: a missing replica adds
// to both missing and errors, while a mode difference adds to modes alone.
struct Counts {
    long srcentries = 0;
    long destentries = 0;
    double bytes = 0;
    long excluded = 0;
    long errors = 0;
    double matched = 0;
    double unmatched = 0;
    double missing = 0;
    long inaccessible = 0;
    long attributes = 0;
    long modes = 0;
    long uids = 0;
    long gids = 0;
};

// The strings point into the program's arguments and are not owned here.
struct Options {
    const char* src = nullptr;
    const char* dest = nullptr;
    const char* exclude = nullptr;
    const char* exfile = nullptr;
    bool no_perms = false;
    bool verbose = false;
};

// Whatever is not a directory counts as "F", and since callers use stat, a symbolic link has the
// type of its target.
const char* type_letter(const struct stat* st) { return st == nullptr ? "?" : S_ISDIR(st->st_mode) ? "D" : "F"; }

// Compares one listed source path with its replica.
void compare(const Options& o, const regex_t* exre, const char* path, Counts* c) {
    struct stat sst;
    if (stat(path, &sst) != 0) return;
    c->srcentries++;
    // The mapping comes before the exclude test, so a path that cannot be mapped is an error even
    // if the expression would have excluded it.
    CharPtr dest(qv_sync_local_name(QV_OS_TYPE, nullptr, o.dest, path));
    if (!dest) {
        fprintf(stderr, "%s: cannot be mapped beneath %s\n", path, o.dest);
        c->errors++;
        return;
    }
    if (exre) {
        // The expression is tried on the source path, not on the mapped replica path.
        if (qv_regex_test(exre, path)) {
            QV_LOG(QV_LOG_EXCLUDES, "EXCLUDED file %s \n", path);
            c->excluded++;
            return;
        }
        QV_LOG(QV_LOG_EXCLUDES, "INCLUDED file %s \n", path);
    }
    if (stat(path, &sst) != 0) {
        c->inaccessible++;
        return;
    }
    struct stat dst;
    if (stat(dest.get(), &dst) != 0) {
        // ENOENT is the one cause that counts as missing. Other causes, such as a denied
        // directory, add to errors only.
        if (errno == ENOENT) c->missing++;
        perror(dest.get());
        c->errors++;
        return;
    }
    if (!o.no_perms) {
        // The mask keeps the permission bits with set-uid, set-gid and sticky, and drops the file
        // type. Modes 0100644 and 0100600 differ as 0644 and 0600, while a type difference alone
        // does not show here.
        if ((sst.st_mode & 0xFFF) != (dst.st_mode & 0xFFF)) {
            printf("mode mismatched: %s %s\n", path, dest.get());
            c->modes++;
        }
        // Owner and group differences print nothing for the path; they appear only as totals in
        // the summary.
        if (sst.st_uid != dst.st_uid) c->uids++;
        if (sst.st_gid != dst.st_gid) c->gids++;
    }
    // Stands outside the block above, so attributes are compared with -f as well.
    if (qv_get_file_attributes(path) != qv_get_file_attributes(dest.get())) c->attributes++;
    c->destentries++;
    // A directory has no content to digest. It counts in srcentries and destentries but not in
    // matched, so matched can be below srcentries in a run without errors.
    if (S_ISDIR(sst.st_mode)) return;

    // Counts the source size before the contents are compared, so files that turn out to differ
    // are included in the total and the rate.
    c->bytes += (double)sst.st_size;
    CharPtr smd5(qv_md5_file_hex(path));
    if (!smd5) {
        printf("could not get the checksum for src: %s\n", path);
        c->errors++;
        return;
    }
    // The source is not a directory at this point, so the letters differ only when the replica is
    // one. Testing this before digesting the replica gives a type message instead of a checksum
    // failure.
    if (strcmp(type_letter(&sst), type_letter(&dst)) != 0) {
        printf("type mistmatch for src %s and dest %s\n", path, dest.get());
        c->errors++;
        return;
    }
    CharPtr dmd5(qv_md5_file_hex(dest.get()));
    if (!dmd5) {
        printf("could not get the checksum for dest: %s\n", dest.get());
        c->errors++;
        return;
    }
    if (strcmp(smd5.get(), dmd5.get()) != 0) {
        printf("DATA mismatch: %s [%s] and dest %s [%s]\n", path, smd5.get(), dest.get(), dmd5.get());
        // Holds content differences only; a missing, unreadable or wrongly typed replica adds to
        // errors but not here.
        c->unmatched++;
        c->errors++;
        return;
    }
    if (o.verbose) printf("OK-- %s [%s] and  %s [%s]\n", path, smd5.get(), dest.get(), dmd5.get());
    // Reached only with equal digests. The sizes were read before the digests were made, so a file
    // that changed in between can end up here, counted as neither matched nor unmatched.
    if (sst.st_size != dst.st_size) {
        printf("FATAL ERROR: MD5 lying? SIZE mismatch: for src %s [%.0lf -- %s] and dest %s [%.0lf -- %s]\n", path,
               (double)sst.st_size, smd5.get(), dest.get(), (double)dst.st_size, dmd5.get());
        c->errors++;
        return;
    }
    c->matched++;
}

void summary(const Options& o, const Counts& c, double took) {
    // Bytes per second, although printed as bps: 1000000 bytes in 2 seconds give 500000. The test
    // avoids a division by zero.
    double rate = took > 0 ? c.bytes / took : 0;
    printf("\nTook %12.6lf sec, srcentries/destentries %ld/%ld ( %.0lf Bytes, %.0lf bps ), %ld excluded , %ld errors\n",
           took, c.srcentries, c.destentries, c.bytes, rate, c.excluded, c.errors);
    printf("Matched=%.0lf Unmachted=%.0lf Missing=%.0lf\n", c.matched, c.unmatched, c.missing);
    if (o.no_perms) printf("Omited testing permissions");
    if (c.inaccessible) printf("%ld files from the source were not accessible\n", c.inaccessible);
    if (c.attributes) printf("%ld files with mismatched attributes\n", c.attributes);
    if (c.modes) printf("%ld files with mismatched file modes\n", c.modes);
    if (c.uids) printf("%ld files with mismatched file uid\n", c.uids);
    if (c.gids) printf("%ld files with mismatched file gid\n", c.gids);
}

// The option string must agree with the switch in main: a letter followed by a colon takes an
// argument, and f takes none.
const qv_cmdline kCmdline = {
    "qvcmpf",
    "s:d:x:e:f",
    "qvcmpf -s sourcedir -d destdir [-x expression] [-e excludefile] [-f]",
    "Compares a source tree with its replica under destdir, mapped as the receiver\n"
    "stores it: existence, type, mode, owner, group, MD5 and size. Prints each\n"
    "difference and a summary (QVCMPV set: every matching pair too).",
    "  -s sourcedir   the source tree\n"
    "  -d destdir     the directory the replica's paths are under\n"
    "  -x expression  leave out the paths this extended regular expression matches\n"
    "  -e file        leave out the paths of this pattern file\n"
    "  -f             do not compare modes, owners and groups (the volumes keep none)",
    "  0  every file is there with the same content (mode and owner differences are\n"
    "     reported, not errors)\n"
    "  1  usage error; a file is missing, differs or cannot be read; a bad exclude\n"
    "  5  no base directory (QV_BASE_DIR)",
    nullptr,
    0,
    0,
    0,
};

}  // namespace

int main(int argc, char** argv) {
    qv_process_startup();
    umask(077);
    Options o;
    o.verbose = qv_getenv_set("QVCMPV");
    int opt;
    // Each option just overwrites its pointer, so when one is repeated the last value counts.
    while ((opt = qv_cmdline_next(&kCmdline, argc, argv)) != -1) {
        switch (opt) {
            case 's':
                o.src = optarg;
                break;
            case 'd':
                o.dest = optarg;
                break;
            case 'x':
                o.exclude = optarg;
                break;
            case 'e':
                o.exfile = optarg;
                break;
            case 'f':
                o.no_perms = true;
                break;
        }
    }
    // Checked after the loop because the options may come in any order.
    if (o.src == nullptr || o.dest == nullptr)
        qv_cmdline_fail(&kCmdline, "both -s sourcedir and -d destdir are needed");
    qv_log_init("qvcmpf", 1, nullptr);
    qv_winsec_enable_backup_privileges();

    regex_t* exre = nullptr;
    // With neither -x nor -e the expression stays null and compare tests no path against it. A bad
    // one ends the run here, before paths meant to be left out could be reported as differences.
    if ((o.exclude || o.exfile) && qv_regex_compile_incex(o.exclude, o.exfile, &exre) != 0) {
        printf("Failed to get exclude expressions");
        return 1;
    }
    // The scratch list is made in this directory, so it has to exist first.
    qv_mkdirs(qv_dirconfig_tmp_dir(), 0700, 1);
    FILE* list = qv_tree_scratch_list(o.src, qv_dirconfig_tmp_dir());
    if (list == nullptr) {
        qv_regex_free(&exre);
        return 1;
    }
    Counts c;
    // The clock starts once the list is ready, so the time and rate cover the comparison and not
    // the listing.
    double start = qv_mono_now();
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    // getline reuses and enlarges one buffer, so a path is valid only during its compare call; the
    // buffer is freed once after the loop.
    while ((n = getline(&line, &cap, list)) >= 0) {
        // The last line may lack a newline, so the character is checked before it is cut.
        if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
        compare(o, exre, line, &c);
    }
    free(line);
    fclose(list);
    summary(o, c, qv_mono_now() - start);
    qv_regex_free(&exre);
    fflush(stdout);
    // Differences in mode, owner, group or attributes alone still give 0.
    return c.errors ? 1 : 0;
}
