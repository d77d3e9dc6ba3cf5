/*
 * Passes the camera backend's device calls to the system, turning -1 with errno into a negative
 * errno and a failed mmap into null.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "IQVV4l2Seam.h"

namespace {

class SystemSeam final : public IQVV4l2Seam {
public:
    int Open(const char* path, int flags) override
    {
        int fd = ::open(path, flags | O_CLOEXEC);
        return fd < 0 ? -errno : fd;
    }
    void Close(int fd) override { ::close(fd); }
    int Ioctl(int fd, unsigned long request, void* arg) override
    {
        int r;
        // A signal can interrupt the call, so EINTR repeats it instead of reaching the caller.
        do {
            r = ::ioctl(fd, request, arg);
        } while (r < 0 && errno == EINTR);
        return r < 0 ? -errno : r;
    }
    void* Mmap(size_t length, int fd, off_t offset) override
    {
        void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
        return p == MAP_FAILED ? nullptr : p;
    }
    void Munmap(void* address, size_t length) override { ::munmap(address, length); }
    int Poll(int fd, int wakeFd, int timeoutMs) override
    {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int r = ::poll(fds, 2, timeoutMs);
        // An interrupted wait counts as a timeout, which lets the caller look at its stop flag.
        if (r < 0)
            return errno == EINTR ? 0 : -errno;
        // POLLERR counts as ready, so the caller's dequeue meets the error; a wake-up alone gives
        // 0.
        return (fds[0].revents & (POLLIN | POLLERR)) ? 1 : 0;
    }
};

} // namespace

IQVV4l2Seam& qvV4l2SystemSeam()
{
    static SystemSeam seam;
    return seam;
}
