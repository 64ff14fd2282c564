// The receiver half of a transfer against a peer that says anything: a
// file list, then whatever frames follow it (missing-file data, loose or
// in packs, digest lists, window headers, segment digests and data, skips),
// as the real receiver answers them with its store in a temporary
// directory.
//
// Input: records of {type u16, flags u16, length u32, bytes}, each a plain
// frame of that type (flags bit 0: header error 1, bit 1: `more` 1), the
// first of them the file list; a pack (type 125) holds its messages as
// they travel in it, header and data each. A record of type 0 instead
// creates a local file in the store before the transfer ("name\0content"),
// so that updates find something to update.
//
// While fuzzing, the process can write only beneath its own base directory
// and the working directory (Landlock): a name that escaped the store
// could otherwise touch the machine's files.
#include <ftw.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <linux/landlock.h>

#include "core/qv_files.h"
#include "fuzz/fuzz_target.h"
#include "transport/qv_sync_recv.h"
#include "transport/qvxcfg.h"

namespace {

#ifdef QV_FUZZ_MAIN
// Allows writes only beneath `dirs`. false when the kernel cannot.
bool confine_writes(const std::vector<std::string>& dirs) {
    const uint64_t write_rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                  LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                                  LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                                  LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                                  LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    struct landlock_ruleset_attr attr = {};
    attr.handled_access_fs = write_rights;
    int rs = (int)syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
    if (rs < 0) return false;
    bool ok = true;
    for (const std::string& d : dirs) {
        struct landlock_path_beneath_attr pb = {};
        pb.allowed_access = write_rights;
        pb.parent_fd = open(d.c_str(), O_PATH | O_CLOEXEC);
        if (pb.parent_fd < 0 || syscall(SYS_landlock_add_rule, rs, LANDLOCK_RULE_PATH_BENEATH, &pb, 0) != 0) ok = false;
        if (pb.parent_fd >= 0) close(pb.parent_fd);
    }
    ok = ok && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(SYS_landlock_restrict_self, rs, 0) == 0;
    close(rs);
    return ok;
}
#endif

struct Session {
    qv_config cfg;
    qv_host_cfg* rcv = nullptr;
    std::string store;
    bool usable = false;

    Session() {
        const std::string base = qv_fuzz_base_dir();
        store = base + "/fuzz-store";
        mkdir(store.c_str(), 0700);
        const std::string xml =
            "<config><link name='L1'><sender hname='localhost'/><receiver hname='127.0.0.1' "
            "storepath='" +
            store + "' password='x'/></link></config>\n";
        const std::string path = base + "/fuzz-session.cfg";
        qv_link* lnk = nullptr;
        qv_cfg_init(&cfg);
        usable = qv_fuzz_write_file(path, reinterpret_cast<const uint8_t*>(xml.data()), xml.size()) &&
                 qv_cfg_read_xml(path.c_str(), &cfg, 0, 0, nullptr) == 0 &&
                 qv_cfg_find_receiver(&cfg, "L1", "127.0.0.1", &lnk, &rcv) == 0 && rcv != nullptr;
#ifdef QV_FUZZ_MAIN
        char cwd[4096];
        if (usable && !(getcwd(cwd, sizeof cwd) && confine_writes({base, cwd, "/dev"}))) {
            fprintf(stderr, "receiver_session: writes cannot be confined here; the target does nothing\n");
            usable = false;
        }
#endif
    }
    // Empties the store (the store itself stays).
    void clear() {
        nftw(
            store.c_str(),
            [](const char* p, const struct stat*, int, struct FTW* f) { return f->level > 0 ? remove(p) : 0; }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
};

}  // namespace

QV_FUZZ_TARGET(receiver_session) {
    static Session s;
    if (!s.usable) return 0;
    s.clear();
    std::vector<uint8_t> wire;
    while (size >= 8) {
        uint32_t head = qv_fuzz_take_u32(&data, &size);
        uint32_t len = qv_fuzz_take_u32(&data, &size);
        if (len > size) len = (uint32_t)size;
        int type = (int)(head >> 16);
        if (type == 0) {
            std::string rec(reinterpret_cast<const char*>(data), len);
            size_t nul = rec.find('\0');
            std::string name = rec.substr(0, nul);
            if (nul != std::string::npos && !name.empty() && name.find("..") == std::string::npos) {
                std::string path = s.store + "/" + name;
                qv_mkdirs_for(path.c_str(), 0700);
                std::string content = rec.substr(nul + 1);
                qv_fuzz_write_file(path, reinterpret_cast<const uint8_t*>(content.data()), content.size());
            }
        } else {
            std::vector<uint8_t> f = qv_fuzz_frame(type, data, len, head & 1, (head >> 1) & 1);
            wire.insert(wire.end(), f.begin(), f.end());
        }
        data += len;
        size -= len;
    }
    qv_conn* c = qv_fuzz_conn(wire.data(), wire.size());
    if (!c) return 0;
    qv_pmsg* m = nullptr;
    if (qv_recv_pmsg(c, &m) == 0 && (m->msg == QV_MSG_FILE_LIST || m->msg == QV_MSG_FILE_LIST_FULL))
        qv_sync_receive_filelist(c, "L1", s.rcv, m);
    qv_pmsg_free(&m);
    qv_fuzz_conn_free(c);
    return 0;
}
