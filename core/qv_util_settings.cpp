// The settings record: every setting the libraries read once, read
// together into one record that is only read afterwards.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "core/platform/qv_registry.h"
#include "core/qv_testctl.h"
#include "core/qv_util.h"

namespace {

// The record in force (null: to be read), and every record read: one read
// before a test's restart stays alive, as a thread may still hold it.
struct Records {
    // The fast path of qv_settings_get reads this without the mutex, so it has to be atomic.
    std::atomic<const qv_settings*> current{nullptr};
    // Held while a record is read and appended, which keeps two threads from growing the vector at
    // once.
    std::mutex mu;
    std::vector<std::unique_ptr<qv_settings>> read;
};
Records g;

int positive_or(int v, int dflt) { return v > 0 ? v : dflt; }

// Only an unset variable gives -1. Text without leading digits gives 0, as strtoll reports it.
int64_t int64_env(const char* name) {
    const char* v = qv_getenv_str(name, nullptr);
    return v ? strtoll(v, nullptr, 10) : -1;
}

qv_settings read_settings() {
    qv_settings s;
    s.update_strategy = qv_getenv_set("QV_BACKWARD") ? 2000 : 1000;
    // The fallback comes before the cast, so a negative setting becomes 4096 and not a huge
    // unsigned size.
    s.seg_size = (unsigned)positive_or(qv_setting_int("QV_SEG_SIZE", "segsize", 4096), 4096);
    s.max_copy_size = int64_env("QV_MAX_COPY_SIZE");
    s.min_copy_size = int64_env("QV_MIN_COPY_SIZE");
    s.assert_maxv = qv_getenv_int("QV_ASSERT_MAXV", 0);
    s.take_ownership = qv_setting_int("QV_TAKE_OWNERSHIP", "winownership", 0) ? 1 : 0;
    s.do_acls = qv_setting_int("QV_DO_ACLS", "g_qv_do_acls", 0) ? 1 : 0;
    const int wait_s = qv_setting_int("QV_MAX_PROC_WAIT", "maxprocwait", 0);
    // Widened before the multiplication: where long has 64 bits, 3000000 seconds become 3000000000
    // ms, which an int could not hold.
    s.max_proc_wait_ms = wait_s > 0 ? (long)wait_s * 1000 : 0;
    s.dns_ok = qv_getenv_set("QV_BAD_DNS") ? 0 : 1;
    s.dns_timeout = qv_getenv_int("QV_DNS_TIMEOUT", 5);
    if (s.dns_timeout < 0) s.dns_timeout = 0;
    s.max_read = positive_or(qv_setting_int("QV_MAX_READ", "maxreadsize", 0x10000), 0x10000);
    s.force_encryption = qv_setting_int("QV_FORCE_ENCRYPTION", "forceencryption", 1);
    s.socket_timeout = positive_or(qv_setting_int("QV_SOCKET_TIMEOUT", "sotimeout", 180), 180);
    s.socket_lwm = positive_or(qv_setting_int("QV_SOCKET_LWM", "sotimeoutlwm", 15), 15);
    s.payload_unit = positive_or(qv_setting_int("QV_MAX_PAYLOAD_SZ", "maxpayloadsz", 0x10000), 0x10000);
    // Shares its variable with payload_unit but not its rules: QV_MAX_PAYLOAD_SZ=0 gives a
    // payload_unit of 65536 and a max_payload of 262144, and the registry is not asked here.
    s.max_payload = positive_or(qv_getenv_int("QV_MAX_PAYLOAD_SZ", 0x10000), 0x40000);
    s.create_storepath = qv_setting_int("QV_CREATE_STOREPATH", "createdestdir", 0);
    return s;
}

void forget_settings() {
    g.current.store(nullptr);
    qv_registry_reload();
}

[[maybe_unused]] const bool kForget = qv_test_on_restart(forget_settings);

}  // namespace

// The release store pairs with the acquire load, so a thread that sees the pointer also sees the
// filled fields. Growing the vector moves only the owning pointers, so references returned earlier
// stay valid.
const qv_settings& qv_settings_get(void) {
    if (const qv_settings* s = g.current.load(std::memory_order_acquire)) return *s;
    std::lock_guard<std::mutex> lock(g.mu);
    // Checked again because another thread may have published a record while this one waited for
    // the mutex.
    if (const qv_settings* s = g.current.load(std::memory_order_acquire)) return *s;
    g.read.push_back(std::make_unique<qv_settings>(read_settings()));
    g.current.store(g.read.back().get(), std::memory_order_release);
    return *g.read.back();
}

int qv_update_strategy(void) { return qv_settings_get().update_strategy; }

unsigned qv_seg_size(void) { return qv_settings_get().seg_size; }

int64_t qv_max_copy_size(void) { return qv_settings_get().max_copy_size; }

int64_t qv_min_copy_size(void) { return qv_settings_get().min_copy_size; }
