// qvcryptor: encrypts or decrypts one file, or every file of a directory
// tree into another tree, in the encrypted block format (AES-128-CBC by
// default). After encrypting a single file it can decrypt the result into a
// test file and compare digests, to prove the data can be had back.
//
// The key never travels on the command line, where every user of the host
// could read it: it is the first line of a key file (-k, readable by its
// owner only) or the value of QV_CRYPT_KEY.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/platform/qv_startup.h"
#include "core/qv_cmdline.h"
#include "core/qv_digest.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_owned.h"
#include "core/qv_time.h"
#include "core/qv_util.h"
#include "core/qv_winsec.h"
#include "transport/qv_crypt.h"
#include "transport/qv_crypt_file.h"

namespace {

#define QVCRYPTOR_KEY_ENV "QV_CRYPT_KEY"
// A key line longer than this is not a key file.
#define QVCRYPTOR_MAX_KEY 4096

struct Options {
    int op = QV_CRYPT;
    const char* input = nullptr;
    const char* output = nullptr;
    const char* keyfile = nullptr;
    const char* iv = nullptr;
    const char* strip = nullptr;
    const char* testfile = nullptr;
    bool quiet = false;
};

const qv_cmdline kCmdline = {
    "qvcryptor",
    "s:k:v:e:d:o:t:i",
    "qvcryptor [-e | -d] input -o output [-k keyfile] [-v vector] [-s prefix] [-t testfile] [-i]",
    "Encrypts (-e, the default) or decrypts (-d) a file, or every file of a tree into\n"
    "another tree, in the encrypted block format. The key is the first line of\n"
    "keyfile (mode 0600), else the value of " QVCRYPTOR_KEY_ENV "; never a command-line value.",
    "  -e input       encrypt this file or directory\n"
    "  -d input       decrypt this file or directory\n"
    "  -o output      the file or directory written\n"
    "  -k keyfile     the file whose first line is the key\n"
    "  -v vector      text of the initialisation vector (default: a new random one)\n"
    "  -s prefix      for a tree: cut this from each path before placing it under output\n"
    "  -t testfile    for one file being encrypted: decrypt it again into testfile and\n"
    "                 compare\n"
    "  -i             quiet: no closing message and no timing line",
    "  0  done\n"
    "  1  usage error; no key; a file could not be read, written, encrypted or decrypted;\n"
    "     the test decryption differs\n"
    "  5  no base directory (QV_BASE_DIR)",
    nullptr,
    0,
    0,
    0,
};

void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

// The key text: the first line of the key file, which only its owner may
// read, or the environment value. -1 (reported) when there is none.
int read_key(const char* keyfile, std::string* key) {
    if (keyfile == nullptr) {
        const char* env = qv_getenv_str(QVCRYPTOR_KEY_ENV, nullptr);
        if (env == nullptr || *env == '\0') return -1;
        *key = env;
        return 0;
    }
    int fd = open(keyfile, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        perror(keyfile);
        if (fd >= 0) close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
        fprintf(stderr, "%s: a key file must be a regular file that only its owner can read (mode 0600)\n", keyfile);
        close(fd);
        return -1;
    }
    std::string text(QVCRYPTOR_MAX_KEY + 2, '\0');
    size_t got = 0;
    ssize_t n;
    while (got < text.size() && (n = read(fd, &text[got], text.size() - got)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            perror(keyfile);
            close(fd);
            wipe(text);
            return -1;
        }
        got += (size_t)n;
    }
    close(fd);
    size_t end = text.find_first_of("\r\n");
    if (end == std::string::npos) end = got;
    if (end == 0 || end > QVCRYPTOR_MAX_KEY) {
        fprintf(stderr, "%s: the first line must hold the key (1 to %d characters)\n", keyfile, QVCRYPTOR_MAX_KEY);
        wipe(text);
        return -1;
    }
    key->assign(text, 0, end);
    wipe(text);
    return 0;
}

// Decrypts the fresh output into the test file and compares it with the
// input. 0 when they agree.
int prove(const Options& o, const qv_key_iv* pair) {
    if (qv_crypt_file(QV_DECRYPT, o.output, o.testfile, pair->key, pair->iv) != 0) {
        printf("Error: decrypting %s to %s\n", o.output, o.testfile);
        return -1;
    }
    CharPtr a(qv_md5_file_hex(o.input));
    CharPtr b(qv_md5_file_hex(o.testfile));
    if (a && b && strcmp(a.get(), b.get()) == 0) return 0;
    struct stat s1, s2;
    int r1 = stat(o.input, &s1);
    int r2 = stat(o.testfile, &s2);
    printf("CRYPTERROR: Problem with infile=%s r1=%d size=%.0lf outfile=%s testfile=%s r2=%d, sz=%.0lf\n", o.input, r1,
           r1 == 0 ? (double)s1.st_size : 0.0, o.output, o.testfile, r2, r2 == 0 ? (double)s2.st_size : 0.0);
    return -1;
}

// 0, -1 after a failure that is reported at the end, or 1 after one that
// ends the program at once.
int run(const Options& o, const qv_key_iv* pair) {
    struct stat st;
    if (stat(o.input, &st) != 0) {
        perror(o.input);
        return 1;
    }
    if (S_ISREG(st.st_mode)) {
        struct stat ost;
        if (stat(o.output, &ost) == 0 && S_ISDIR(ost.st_mode)) {
            QV_LOG(QV_LOG_ERROR, "%s is a directory, it must be a file or\n", o.output);
            return 1;
        }
        int r = qv_crypt_file(o.op, o.input, o.output, pair->key, pair->iv);
        if (r == 0 && o.op == QV_CRYPT && o.testfile && prove(o, pair) != 0) return 1;
        return r;
    }
    if (o.testfile) {
        fprintf(stderr, "-t checks a single file: %s is not one\n", o.input);
        return 1;
    }
    return qv_crypt_dir(o.op, o.strip, o.input, o.output, pair->key, pair->iv);
}

}  // namespace

int main(int argc, char** argv) {
    qv_process_startup();
    double start = qv_mono_now();
    Options o;
    int opt;
    while ((opt = qv_cmdline_next(&kCmdline, argc, argv)) != -1) {
        switch (opt) {
            case 'e':
                o.op = QV_CRYPT;
                o.input = optarg;
                break;
            case 'd':
                o.op = QV_DECRYPT;
                o.input = optarg;
                break;
            case 'o':
                o.output = optarg;
                break;
            case 'k':
                o.keyfile = optarg;
                break;
            case 'v':
                o.iv = optarg;
                break;
            case 's':
                o.strip = optarg;
                break;
            case 't':
                o.testfile = optarg;
                break;
            case 'i':
                o.quiet = true;
                break;
        }
    }
    if (o.input == nullptr || o.output == nullptr)
        qv_cmdline_fail(&kCmdline, "an input (-e or -d) and an output (-o) are needed");
    qv_log_init("qvcryptor", 1, nullptr);
    qv_winsec_enable_backup_privileges();
    std::string key;
    if (read_key(o.keyfile, &key) != 0) {
        if (o.keyfile == nullptr) fprintf(stderr, "qvcryptor: no key: give -k keyfile or set " QVCRYPTOR_KEY_ENV "\n");
        return 1;
    }
    std::unique_ptr<qv_key_iv, decltype(&qv_crypt_keyiv_free)> pair(qv_crypt_keyiv_from_secret(key.c_str(), o.iv),
                                                                    &qv_crypt_keyiv_free);
    wipe(key);
    if (!pair) {
        fprintf(stderr, "Could not make the key\n");
        return 1;
    }
    const char* word = o.op == QV_CRYPT ? "encrypt" : "decrypt";
    int r = run(o, pair.get());
    if (r > 0) return 1;
    if (r < 0) {
        printf("One or more errors occurred during %sion of %s to %s\n", word, o.input, o.output);
    } else if (!o.quiet) {
        if (o.op == QV_CRYPT)
            printf("Please remember your key or you will never be able to recover your data\n");
        else
            printf("Your files from %s have been decrypted into %s\n", o.input, o.output);
        printf("Took %.6lf sec\n", qv_mono_now() - start);
    }
    return r == 0 ? 0 : 1;
}
