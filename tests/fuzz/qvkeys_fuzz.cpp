// The key file qvkeys: its records, the choice of a pair by their
// patterns, and the single-pair form of the same file.
#include "core/qv_strings.h"
#include "fuzz/fuzz_target.h"
#include "transport/qv_crypt.h"
#include "transport/qv_keyfile.h"

QV_FUZZ_TARGET(qvkeys) {
    const std::string path = qv_fuzz_base_dir() + "/etc/qvkeys";
    if (!qv_fuzz_write_file(path, data, size)) return 0;
    qv_list list;
    qv_list_init(&list);
    if (qv_read_comkeylist(&list) > 0) {
        static const char* const kNames[][3] = {
            {"link1", "sender.example", "receiver.example"},
            {"*", "*", "*"},
            {"l", nullptr, "127.0.0.1"},
        };
        for (const auto& n : kNames) qv_crypt_keyiv_free(qv_comkeylist_select(n[0], n[1], n[2], &list));
    }
    qv_list_clear(&list, [](void* p) { qv_strv_free(static_cast<char**>(p)); });
    qv_crypt_keyiv_free(qv_crypt_read_keyfile(path.c_str(), nullptr));
    return 0;
}
