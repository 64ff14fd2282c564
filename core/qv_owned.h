// Ownership helpers: holders that give back what C calls hand out (malloc'd
// buffers and texts, descriptors, directory streams, stdio files) when
// their scope ends. Used across core, transport and the programs wherever a
// function owns such a thing for a while. The platform layer keeps its own,
// being below core.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

// A malloc'd text or buffer.
using CharPtr = std::unique_ptr<char, FreeDeleter>;
using BytePtr = std::unique_ptr<unsigned char, FreeDeleter>;

// A descriptor, closed when the holder goes or is reset. Movable, not
// copyable; -1 holds nothing.
struct Fd {
    int fd = -1;

    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset(o.fd);
            o.fd = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }

    void reset(int f = -1) {
        if (fd >= 0) close(fd);
        fd = f;
    }
    // Hands the descriptor over without closing it.
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;
