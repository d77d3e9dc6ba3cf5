// An in-process fake V4L2 device behind the camera backend's seam. Each
// fake camera offers some pixel formats (YUYV, MJPEG) and frame sizes; its
// /dev/videoN answers the capability query, format negotiation (an offer
// it does not have is answered with its first format or size, as drivers
// do), buffer requests, mapping, queueing and streaming. Frames come from a
// budget the test sets: while frames are left, Poll answers at once and
// each dequeued buffer holds the next frame, time-stamped a period after
// the one before on the monotonic clock; with none left Poll waits on the
// wake-up descriptor. YUYV frames show 8 white rows on top of mid grey;
// MJPEG frames are the JPEG the test gives.
//
// Threads: any; one mutex guards the fake.
#pragma once
#include <cstdint>
#include <vector>

#include "IQVV4l2Seam.h"
#include "qvOsLock.h"

class QVFakeV4l2 final : public IQVV4l2Seam {
public:
    struct Camera {
        std::vector<uint32_t> formats; // V4L2 fourcc codes
        std::vector<std::pair<uint32_t, uint32_t>> sizes;
        uint32_t periodMs = 33;
    };

    // Cameras become /dev/video0, /dev/video1, ... in order.
    void Add(const Camera& camera);
    void SetJpeg(std::vector<uint8_t> jpeg);
    // Frames the cameras may still deliver (shared by all).
    void Allow(uint32_t frames);
    uint32_t Delivered();
    uint32_t OpenCount();
    bool AnyStreaming();

    int Open(const char* path, int flags) override;
    void Close(int fd) override;
    int Ioctl(int fd, unsigned long request, void* arg) override;
    void* Mmap(size_t length, int fd, off_t offset) override;
    void Munmap(void* address, size_t length) override;
    int Poll(int fd, int wakeFd, int timeoutMs) override;

private:
    struct Node {
        Camera camera;
        bool open = false;
        bool streaming = false;
        uint32_t fourcc = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t sizeImage = 0;
        std::vector<std::vector<uint8_t>> buffers;
        std::vector<uint32_t> queued;
        uint64_t stampMs = 0;
    };
    static constexpr int kFdBase = 1000;
    static constexpr uint32_t kMapStep = 0x1000000;

    Node* NodeOf(int fd) QV_REQUIRES(m_mutex);
    int Frame(Node& node, void* arg) QV_REQUIRES(m_mutex);
    void Fill(Node& node, std::vector<uint8_t>& out) QV_REQUIRES(m_mutex);

    CQVMutex m_mutex;
    std::vector<Node> m_nodes QV_GUARDED_BY(m_mutex);
    std::vector<uint8_t> m_jpeg QV_GUARDED_BY(m_mutex);
    uint32_t m_allowed QV_GUARDED_BY(m_mutex) = 0;
    uint32_t m_delivered QV_GUARDED_BY(m_mutex) = 0;
};
