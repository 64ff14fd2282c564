// The settings of qvweb, shared with qvgui, which must find the page
// where qvweb serves it.
#include <cstdlib>
#include <string>

#include "core/qv_util.h"
#include "tools/qvweb.h"

namespace {

const char kChartJs[] = "/usr/share/javascript/chart.js/chart.min.js";

// A text setting: the environment, else the registry value (a quoted
// string reads as its bytes and a zero), else the default.
std::string text_setting(const char* env, const char* reg, const char* dflt) {
    unsigned char buf[256] = {0};
    int count = sizeof buf - 1;
    char* v = qv_setting_str(env, reg, buf, &count);
    std::string out = v ? v : count > 0 ? std::string(reinterpret_cast<char*>(buf)) : dflt;
    free(v);
    return out.empty() ? dflt : out;
}

}  // namespace

void qvweb_settings_read(qvweb_settings* s) {
    s->address = text_setting("QV_WEB_ADDRESS", "webaddress", "127.0.0.1");
    s->port = qv_setting_int("QV_WEB_PORT", "webport", 9080);
    s->poll_seconds = qv_setting_int("QV_WEB_POLL", "webpoll", 5);
    s->actions = qv_setting_int("QV_WEB_ACTIONS", "webactions", 0) > 0;
    s->chartjs = text_setting("QV_WEB_CHARTJS", nullptr, kChartJs);
}

std::string qvweb_url_host(const std::string& address) {
    if (address == "0.0.0.0" || address.empty()) return "127.0.0.1";
    if (address == "::") return "[::1]";
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

int qvweb_loopback(const std::string& a) {
    return a.compare(0, 4, "127.") == 0 || a == "::1" || a == "localhost" ? 1 : 0;
}
