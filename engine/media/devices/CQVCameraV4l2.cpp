/*
 * Streams frames from a V4L2 node through memory-mapped driver buffers to a sink, on a thread of
 * its own. Open finds the node, wraps its descriptor in a Stream and runs Start, which sets the
 * format before the buffers and starts the thread last. That thread repeats poll, dequeue, deliver
 * and requeue until the destructor stops it. A failed Start is undone by deleting the Stream,
 * whose destructor releases just what was set up.
 */
#include "CQVCameraV4l2.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "CQVLog.h"
#include "qvImg.h"
#include "qvOsThread.h"
#include "qvOsTime.h"

// Owns the descriptor, the mappings and the thread; the sink is borrowed and must outlive it.
// Never destroy it from within OnFrame, as the destructor joins the calling thread.
class CQVCameraV4l2::Stream final : public IQVCamera {
public:
    Stream(IQVV4l2Seam& seam, int fd, IQVCameraSink* sink)
        : m_seam(seam), m_fd(fd), m_sink(sink) { }

    ~Stream() override
    {
        // The flag goes up before the wake-up write, so the thread finds it set when poll returns.
        // The join precedes the unmapping because OnFrame may still be reading a mapped buffer.
        m_stop.store(true);
        if (m_wake >= 0) {
            uint64_t one = 1;
            ssize_t r = ::write(m_wake, &one, sizeof one);
            (void)r;
        }
        if (m_thread.joinable())
            m_thread.join();
        if (m_streaming) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            m_seam.Ioctl(m_fd, VIDIOC_STREAMOFF, &type);
        }
        for (uint32_t i = 0; i < m_count; ++i) {
            if (m_maps[i].address)
                m_seam.Munmap(m_maps[i].address, m_maps[i].length);
        }
        m_seam.Close(m_fd);
        if (m_wake >= 0)
            ::close(m_wake);
    }

    // Negotiates, maps and starts streaming. 1 or 0 (logged).
    int Start(uint32_t attempt, uint32_t width, uint32_t height, uint32_t intervalMs)
    {
        uint32_t fourcc = attempt == 0 ? V4L2_PIX_FMT_YUYV : V4L2_PIX_FMT_MJPEG;
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        fmt.fmt.pix.width = width;
        fmt.fmt.pix.height = height;
        fmt.fmt.pix.pixelformat = fourcc;
        fmt.fmt.pix.field = V4L2_FIELD_ANY;
        int r = m_seam.Ioctl(m_fd, VIDIOC_S_FMT, &fmt);
        if (r < 0)
            return Fail("VIDIOC_S_FMT", r);
        const v4l2_pix_format& pix = fmt.fmt.pix;
        // Frames carry no stride, so padded YUYV rows are refused: width 641 needs (642 / 2) * 4 =
        // 1284 bytes a row. A bytesperline of 0 is accepted.
        if (pix.pixelformat != fourcc || pix.width != width || pix.height != height ||
            (fourcc == V4L2_PIX_FMT_YUYV && pix.bytesperline != 0 &&
             pix.bytesperline != ((width + 1) / 2) * 4)) {
            qvLog(0, "SysV4l2::Open, format refused, Width=%u, Height=%u", pix.width, pix.height);
            return 0;
        }
        m_format = fourcc == V4L2_PIX_FMT_YUYV ? QV_IMG_YUYV : QV_CAM_MJPEG;
        m_width = width;
        m_height = height;

        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // A fraction of a second: 33 gives 33/1000. An interval of 0 is asked as 1 ms.
        parm.parm.capture.timeperframe = {intervalMs ? intervalMs : 1, 1000};
        r = m_seam.Ioctl(m_fd, VIDIOC_S_PARM, &parm);
        if (r < 0)
            qvLog(1, "SysV4l2::Open, VIDIOC_S_PARM failed, err=%d", -r);

        v4l2_requestbuffers req{};
        req.count = kBuffers;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        r = m_seam.Ioctl(m_fd, VIDIOC_REQBUFS, &req);
        if (r < 0)
            return Fail("VIDIOC_REQBUFS", r);
        // The driver may change the count. More than kBuffers would overrun m_maps; a single one
        // would leave the driver none during a delivery.
        if (req.count < 2 || req.count > kBuffers)
            return Fail("VIDIOC_REQBUFS", -ENOMEM);
        // Set before mapping, so that after a failure midway the destructor visits the entries and
        // skips those with a null address.
        m_count = req.count;
        for (uint32_t i = 0; i < m_count; ++i) {
            v4l2_buffer buf{};
            buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buf.memory = V4L2_MEMORY_MMAP;
            buf.index = i;
            r = m_seam.Ioctl(m_fd, VIDIOC_QUERYBUF, &buf);
            if (r < 0)
                return Fail("VIDIOC_QUERYBUF", r);
            m_maps[i].address = m_seam.Mmap(buf.length, m_fd, off_t(buf.m.offset));
            if (!m_maps[i].address)
                return Fail("mmap", -ENOMEM);
            m_maps[i].length = buf.length;
            r = m_seam.Ioctl(m_fd, VIDIOC_QBUF, &buf);
            if (r < 0)
                return Fail("VIDIOC_QBUF", r);
        }
        m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_wake < 0)
            return Fail("eventfd", -errno);
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        r = m_seam.Ioctl(m_fd, VIDIOC_STREAMON, &type);
        if (r < 0)
            return Fail("VIDIOC_STREAMON", r);
        // Set before the thread is made, so that a failed thread start still gets its STREAMOFF.
        m_streaming = true;
        try {
            m_thread = std::thread([this] { Run(); });
        } catch (...) {
            return Fail("thread", -EAGAIN);
        }
        return 1;
    }

private:
    struct Map {
        void* address = nullptr;
        size_t length = 0;
    };

    static int Fail(const char* call, int r)
    {
        qvLog(0, "SysV4l2::Open, %s failed, err=%d", call, -r);
        return 0;
    }

    void Run()
    {
        qvOsThreadSetName("qvdev-camera");
        while (!m_stop.load()) {
            int r = m_seam.Poll(m_fd, m_wake, 1000);
            // The pause keeps a lasting poll error from turning into a busy loop.
            if (r < 0) {
                qvLog(1, "SysV4l2::Run, poll failed, err=%d", -r);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            if (r == 0 || m_stop.load())
                continue;
            v4l2_buffer buf{};
            buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buf.memory = V4L2_MEMORY_MMAP;
            r = m_seam.Ioctl(m_fd, VIDIOC_DQBUF, &buf);
            if (r < 0 || buf.index >= m_count)
                continue;
            Deliver(buf);
            // Requeued only after OnFrame returns, since the driver may then overwrite the memory:
            // the sink must be done with frame.data by that time. Frames that Deliver drops are
            // requeued here too.
            m_seam.Ioctl(m_fd, VIDIOC_QBUF, &buf);
        }
    }

    void Deliver(const v4l2_buffer& buf)
    {
        if (buf.flags & V4L2_BUF_FLAG_ERROR)
            return;
        QVCameraFrame frame;
        frame.data = static_cast<const uint8_t*>(m_maps[buf.index].address);
        // The clamp keeps the sink from reading past the mapping, whatever length the driver
        // reports.
        frame.bytes = std::min<uint32_t>(buf.bytesused, uint32_t(m_maps[buf.index].length));
        frame.format = m_format;
        frame.width = m_width;
        frame.height = m_height;
        frame.tickMs = qvOsTickMs();
        // The arrival time stands unless the driver gives a nonzero monotonic stamp: 5 s and
        // 250000 us make 5250. The cast keeps the low 32 bits, so ticks wrap after about 49.7
        // days.
        if ((buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC &&
            (buf.timestamp.tv_sec || buf.timestamp.tv_usec))
            frame.tickMs = uint32_t(uint64_t(buf.timestamp.tv_sec) * 1000 +
                                    uint64_t(buf.timestamp.tv_usec) / 1000);
        m_sink->OnFrame(frame);
    }

    IQVV4l2Seam& m_seam;
    const int m_fd;
    IQVCameraSink* m_sink;
    int m_wake = -1;
    uint32_t m_count = 0;
    Map m_maps[kBuffers];
    uint32_t m_format = 0;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    bool m_streaming = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

const char* CQVCameraV4l2::UseLine(uint32_t attempt)
{
    return attempt == 0 ? "SysCommon::VideoInputOpen, Use v4l2."
                        : "SysCommon::VideoInputOpen, Use v4l2 mjpeg.";
}

// Counts matching nodes only: if video0 and video2 capture and video1 does not, index 1 gives
// video2. The descriptor is returned open and becomes the caller's to close.
int CQVCameraV4l2::FindNode(uint32_t index)
{
    uint32_t found = 0;
    for (uint32_t n = 0; n < kNodes; ++n) {
        char path[32];
        std::snprintf(path, sizeof path, "/dev/video%u", n);
        int fd = m_seam.Open(path, O_RDWR | O_NONBLOCK);
        if (fd < 0)
            continue;
        v4l2_capability cap{};
        if (m_seam.Ioctl(fd, VIDIOC_QUERYCAP, &cap) >= 0) {
            // capabilities describes the whole device and device_caps this node alone, so the
            // latter decides where it is reported.
            uint32_t caps =
                (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
            if ((caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING) && found++ == index)
                return fd;
        }
        m_seam.Close(fd);
    }
    return -ENODEV;
}

IQVCamera* CQVCameraV4l2::Open(uint32_t index, uint32_t attempt, uint32_t width, uint32_t height,
                               uint32_t intervalMs, IQVCameraSink* sink)
{
    int fd = FindNode(index);
    if (fd < 0) {
        qvLog(0, "SysV4l2::Open, no camera %u", index);
        return nullptr;
    }
    // Once built, the Stream owns fd and closes it when deleted; only a failed allocation leaves
    // that to this method.
    auto* stream = new (std::nothrow) Stream(m_seam, fd, sink);
    if (!stream) {
        m_seam.Close(fd);
        return nullptr;
    }
    if (!stream->Start(attempt, width, height, intervalMs)) {
        delete stream;
        return nullptr;
    }
    return stream;
}
