// A network link between two network namespaces, emulated in user space
// for the benchmarks on a kernel without netem: a TUN device in each
// namespace, and every packet that leaves one side is handed to the other
// once the link's rate lets it leave (behind the packets queued before it)
// and its one-way delay has passed. A packet that finds more than the
// queue's bytes still waiting to leave is dropped, as a full router queue
// drops it. Each direction runs on a thread of its own.
//
//   link_emulator --netns-a PATH --netns-b PATH --dev NAME --rate BITS
//                 --delay-us N [--queue-bytes N]
//
// PATH is a named network namespace (/run/netns/NAME); each side gets a TUN
// device NAME (no address: the caller sets it up). The rate is in bits per
// second of IP packets (headers included). "ready" goes to standard output
// once both devices exist; SIGTERM or SIGINT ends the program, which then
// prints each direction's packets, bytes and drops to standard error.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kPacketMax = 65536;
constexpr int kReadBurst = 256;

struct Options {
    std::string netns_a, netns_b, dev;
    uint64_t rate = 0;         // bits per second
    uint64_t delay_ns = 0;     // one way
    uint64_t queue_bytes = 0;  // 0: one round trip's bytes at the rate, at least 64 KiB
};

struct Packet {
    uint64_t deliver_at;  // monotonic ns
    std::vector<unsigned char> bytes;
};

// One direction: packets read from `in` are written to `out`.
struct Direction {
    const char* name;
    int in = -1, out = -1;
    uint64_t packets = 0, bytes = 0, dropped = 0;
};

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "link_emulator: %s: %s\n", what, strerror(errno));
    exit(1);
}

// A TUN device `dev` (IP packets, no extra header) in the network namespace
// at `netns`, opened non-blocking.
int open_tun_in(const std::string& netns, const std::string& dev) {
    int ns = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) die(netns.c_str());
    if (setns(ns, CLONE_NEWNET) != 0) die("setns");
    close(ns);
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) die("/dev/net/tun");
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", dev.c_str());
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) die("TUNSETIFF");
    return fd;
}

// Moves packets of one direction until `stop` is readable. The link is a
// serialiser at `rate` followed by a delay line: a packet leaves the
// serialiser at busy_until (when the packets before it have left) plus its
// own transmission time, and reaches the other side `delay_ns` later.
void run_direction(Direction* d, const Options& o, uint64_t queue_bytes, int stop) {
    std::deque<Packet> line;
    std::vector<std::vector<unsigned char>> spare;
    uint64_t busy_until = 0;
    for (;;) {
        uint64_t now = now_ns();
        while (!line.empty() && line.front().deliver_at <= now) {
            Packet& p = line.front();
            if (write(d->out, p.bytes.data(), p.bytes.size()) < 0 && errno != EAGAIN && errno != EIO) die("write");
            spare.push_back(std::move(p.bytes));
            line.pop_front();
        }
        pollfd fds[2] = {{d->in, POLLIN, 0}, {stop, POLLIN, 0}};
        timespec wait, *waitp = nullptr;
        if (!line.empty()) {
            uint64_t ns = line.front().deliver_at - now;
            wait.tv_sec = (time_t)(ns / 1000000000u);
            wait.tv_nsec = (long)(ns % 1000000000u);
            waitp = &wait;
        }
        if (ppoll(fds, 2, waitp, nullptr) < 0) {
            if (errno == EINTR) continue;
            die("ppoll");
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        for (int i = 0; i < kReadBurst; i++) {
            std::vector<unsigned char> buf;
            if (!spare.empty()) {
                buf = std::move(spare.back());
                spare.pop_back();
            }
            buf.resize(kPacketMax);
            ssize_t n = read(d->in, buf.data(), buf.size());
            if (n < 0) {
                spare.push_back(std::move(buf));
                if (errno == EAGAIN || errno == EINTR) break;
                die("read");
            }
            buf.resize((size_t)n);
            now = now_ns();
            uint64_t waiting = busy_until > now ? (busy_until - now) * o.rate / 8000000000u : 0;
            if (waiting + (uint64_t)n > queue_bytes) {
                d->dropped++;
                spare.push_back(std::move(buf));
                continue;
            }
            uint64_t start = busy_until > now ? busy_until : now;
            busy_until = start + (uint64_t)n * 8000000000u / o.rate;
            d->packets++;
            d->bytes += (uint64_t)n;
            line.push_back(Packet{busy_until + o.delay_ns, std::move(buf)});
        }
    }
}

void usage() {
    fprintf(stderr,
            "usage: link_emulator --netns-a PATH --netns-b PATH --dev NAME --rate BITS --delay-us N "
            "[--queue-bytes N]\n");
    exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc) usage();
        const char* v = argv[++i];
        if (a == "--netns-a") {
            o.netns_a = v;
        } else if (a == "--netns-b") {
            o.netns_b = v;
        } else if (a == "--dev") {
            o.dev = v;
        } else if (a == "--rate") {
            o.rate = strtoull(v, nullptr, 10);
        } else if (a == "--delay-us") {
            o.delay_ns = strtoull(v, nullptr, 10) * 1000u;
        } else if (a == "--queue-bytes") {
            o.queue_bytes = strtoull(v, nullptr, 10);
        } else {
            usage();
        }
    }
    if (o.netns_a.empty() || o.netns_b.empty() || o.dev.empty() || o.rate == 0 || o.dev.size() >= IFNAMSIZ) usage();
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    // Wake-ups to the microsecond: at 1 Gbit/s a packet leaves every 12 us.
    prctl(PR_SET_TIMERSLACK, 1000UL);
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    int a = open_tun_in(o.netns_a, o.dev);
    int b = open_tun_in(o.netns_b, o.dev);
    uint64_t queue = o.queue_bytes;
    if (queue == 0) queue = std::max<uint64_t>(o.rate / 8 * 2 * o.delay_ns / 1000000000u, 65536);
    int stop = eventfd(0, EFD_CLOEXEC);
    if (stop < 0) die("eventfd");

    Direction ab{"a->b", a, b}, ba{"b->a", b, a};
    std::thread t1(run_direction, &ab, std::cref(o), queue, stop);
    std::thread t2(run_direction, &ba, std::cref(o), queue, stop);
    printf("ready\n");
    fflush(stdout);

    int sig = 0;
    sigwait(&sigs, &sig);
    uint64_t one = 1;
    if (write(stop, &one, sizeof one) < 0) die("eventfd write");
    t1.join();
    t2.join();
    for (const Direction* d : {&ab, &ba})
        fprintf(stderr, "link_emulator: %s: %llu packets, %llu bytes, %llu dropped\n", d->name,
                (unsigned long long)d->packets, (unsigned long long)d->bytes, (unsigned long long)d->dropped);
    return 0;
}
