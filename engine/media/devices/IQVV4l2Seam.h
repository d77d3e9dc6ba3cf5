// The thin seam between the V4L2 camera backend and the device: the four
// system calls it makes on a video node. The product uses the system's
// (qvV4l2SystemSeam); tests put an in-process fake device behind it.
//
// Every call answers like the system call, with the error as a negative
// errno instead of -1 and errno.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

class IQVV4l2Seam {
public:
    virtual ~IQVV4l2Seam() = default;
    // A file descriptor, or a negative errno.
    virtual int Open(const char* path, int flags) = 0;
    virtual void Close(int fd) = 0;
    // 0 or more, or a negative errno.
    virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
    // The mapping, or null.
    virtual void* Mmap(size_t length, int fd, off_t offset) = 0;
    virtual void Munmap(void* address, size_t length) = 0;
    // Waits at most timeoutMs for the device to have a frame or for wakeFd
    // to become readable: 1 when the device has a frame, 0 otherwise, or a
    // negative errno.
    virtual int Poll(int fd, int wakeFd, int timeoutMs) = 0;
};

// The system's calls.
IQVV4l2Seam& qvV4l2SystemSeam();
