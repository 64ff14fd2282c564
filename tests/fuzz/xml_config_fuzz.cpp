// The XML configuration reader, which reads both the local qvdist.cfg and
// the configurations that senders push to a receiver.
#include "fuzz/fuzz_target.h"
#include "transport/qvxcfg.h"

QV_FUZZ_TARGET(xml_config) {
    const std::string path = qv_fuzz_base_dir() + "/fuzz-qvdist.cfg";
    if (!qv_fuzz_write_file(path, data, size)) return 0;
    qv_config cfg;
    if (qv_cfg_init(&cfg) != 0) return 0;
    qv_cfg_read_xml(path.c_str(), &cfg, 0, 0, nullptr);
    qv_cfg_destroy(&cfg);
    return 0;
}
