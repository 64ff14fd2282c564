// A stand-in for qv_sender, started by the engine through QV_SENDER_PGM.
// It sends nothing: for each batch it appends the time (monotonic seconds),
// its argument vector and its list file to the file named by QV_STANDIN_LOG, and writes a status file
// as the first word of the file named by QV_STANDIN_SCRIPT says (read at
// every batch, so a test can change it while the engine runs). Kept (-k),
// it takes batch after batch as the sender does: a request line on its
// standard input for each, an answer line on its standard output once the
// status file is written (0, or -1 where the sender's transfer would have
// broken; it then ends as a one-batch run would), reading the list and
// writing the status of the slot the request names. Modes:
//   good      every line status 0 (the default)
//   fail      every line status -1, exit status 1
//   access    every line status 13 (EACCES)
//   vanished  every line status 1
//   badindex  the first line names index = number of lines
//   negindex  the first line names index -1
//   nostatus  no status file at all, exit status 0
//   exit3     good lines, exit status 3
//   first     the first line status 0, the others -1
//   full      every line status -28 (the receiver's disk is full)
//   broken    every line status -1 and the cause line "!transfer|...",
//             exit status 255 (the exchange broke)
//   down      the cause line "!connect|..." alone, exit status 255
//   hold      no status file and exit status 1, but only after the engine
//             starts to stop (or 60 s): rows stay in transit meanwhile
//   A word "kept" after the mode in the script file makes a kept stand-in
//   also log "KEPT <pid> <batch>" for each batch, so that tests see which
//   process sent which batch.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_all(const char* path) {
    if (!path) return "";
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One batch. The exit status the run ends with, or -1 to go on (kept) /
// end with 0 (one batch); *answer is the kept answer.
int one_batch(int argc, char** argv, const std::string& list, const std::string& status, int batch, int* answer) {
    std::string script = read_all(getenv("QV_STANDIN_SCRIPT"));
    std::string mode = script.substr(0, script.find_first_of(" \n"));
    if (mode.empty()) mode = "good";
    std::string content = read_all(list.c_str());
    if (const char* log = getenv("QV_STANDIN_LOG")) {
        std::ofstream out(log, std::ios::app);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        out << std::fixed << "TIME:" << now.tv_sec + now.tv_nsec / 1e9 << "\n";
        out << "ARGS:";
        for (int i = 1; i < argc; ++i) out << " [" << argv[i] << "]";
        if (script.find(" kept") != std::string::npos) out << "\nKEPT " << getpid() << " " << batch;
        out << "\nLIST:\n" << content << "END\n";
    }
    *answer = 0;
    if (mode == "nostatus") return -1;
    if (mode == "down") {
        FILE* f = fopen(status.c_str(), "w");
        if (f) {
            fprintf(f, "!connect|could not connect to 127.0.0.1 port 1: Connection refused\n");
            fclose(f);
        }
        *answer = -1;
        return 255;
    }
    if (mode == "hold") {
        pid_t parent = getppid();
        std::string log = std::string(getenv("QV_BASE_DIR") ? getenv("QV_BASE_DIR") : "") + "/logs/qvdist.log";
        for (int i = 0; i < 1200 && getppid() == parent; ++i) {
            std::string text = read_all(log.c_str());
            size_t stop = text.rfind("Shutdown in progress");
            if (stop != std::string::npos && stop > text.rfind("waiting for requests on port")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 1;
    }
    std::vector<std::string> paths;
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        size_t a = line.find('|');
        size_t b = line.find('|', a + 1);
        paths.push_back(line.substr(a + 1, b - a - 1));
    }
    FILE* f = fopen(status.c_str(), "w");
    if (!f) return 2;
    for (size_t i = 0; i < paths.size(); ++i) {
        int st = 0;
        if (mode == "fail" || mode == "broken") st = -1;
        if (mode == "full") st = -28;
        if (mode == "access") st = 13;
        if (mode == "vanished") st = 1;
        if (mode == "first" && i > 0) st = -1;
        long index = static_cast<long>(i);
        if (i == 0 && mode == "badindex") index = static_cast<long>(paths.size());
        if (i == 0 && mode == "negindex") index = -1;
        struct stat sb;
        double size = stat(paths[i].c_str(), &sb) == 0 ? static_cast<double>(sb.st_size) : 0;
        fprintf(f, "%5ld|%6.0lf|%4d|%20.0lf|%20.0lf|%s|%s\n", index, 0.0, st, size, st == 0 ? size : 0.0,
                "d41d8cd98f00b204e9800998ecf8427e", paths[i].c_str());
    }
    if (mode == "broken") fprintf(f, "!transfer|the transfer to 127.0.0.1 port 1 broke\n");
    fclose(f);
    if (mode == "broken") {
        *answer = -1;
        return 255;
    }
    if (mode == "fail") {
        *answer = -1;
        return 1;
    }
    if (mode == "exit3") return 3;
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string list, status;
    bool kept = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-k") kept = true;
        if (i + 1 < argc && a == "-i") list = argv[i + 1];
        if (i + 1 < argc && a == "-s") status = argv[i + 1];
    }
    if (!kept) {
        int answer = 0;
        int end = one_batch(argc, argv, list, status, 1, &answer);
        return end < 0 ? 0 : end;
    }
    std::string request;
    for (int batch = 1; std::getline(std::cin, request); ++batch) {
        // "<meta>|<volume>|<slot>": the files of another slot, beside them.
        size_t bar = request.find('|');
        bar = bar == std::string::npos ? bar : request.find('|', bar + 1);
        const std::string slot = bar == std::string::npos ? "" : "." + request.substr(bar + 1);
        int answer = 0;
        int end = one_batch(argc, argv, list + slot, status + slot, batch, &answer);
        // The answer comes only from a batch that ran to its end, or whose
        // transfer broke (the sender then ends).
        if (end < 0 || answer < 0) std::cout << answer << std::endl;
        if (end >= 0) return end;
    }
    return 0;
}
