// Child side of the hand-off test: serves the connection it was handed with
// "-s N". It reads one line from the peer and answers with that line and the
// list of descriptors it holds (and, when QV_KEYS_FD names one, the number
// of bytes it reads from it), then ends, closing the connection.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3 || strcmp(argv[1], "-s") != 0) {
        fprintf(stderr, "usage: handoff -s fd\n");
        return 2;
    }
    int fd = atoi(argv[2]);
    std::set<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 3;
    int own = dirfd(d);
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int n = atoi(e->d_name);
        if (n != own) fds.insert(n);
    }
    closedir(d);
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    std::string reply = line + " fds=";
    const char* sep = "";
    for (int n : fds) {
        reply += sep + std::to_string(n);
        sep = ",";
    }
    if (const char* keys = getenv("QV_KEYS_FD")) {
        size_t n = 0;
        ssize_t got;
        while ((got = read(atoi(keys), &c, 1)) == 1) n++;
        reply += " keys=" + std::to_string(n);
    }
    reply += "\n";
    if (write(fd, reply.data(), reply.size()) != (ssize_t)reply.size()) return 4;
    return 0;
}
