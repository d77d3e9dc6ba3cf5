/*
 * Plays the driver's side of a V4L2 capture session in memory, with Open, Ioctl and Poll reporting
 * failure as a negative errno value. A session opens a node, settles the format, asks for buffers,
 * maps and queues them, starts streaming, then alternates polling and dequeueing. The format call
 * fixes the image size that the buffer request allocates, so it has to come first. A frame needs
 * streaming on, a queued buffer and a frame left in the budget shared by the cameras. The private
 * helpers rely on their caller holding the mutex.
 */
#include "QVFakeV4l2.h"
#include "qvOsLock.h"

#include <linux/videodev2.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

void QVFakeV4l2::Add(const Camera& camera)
{
    CQVMutexGuard guard(m_mutex);
    Node node;
    node.camera = camera;
    // The position here is both the N of /dev/videoN and the descriptor's distance from kFdBase,
    // so nodes may not be reordered.
    m_nodes.push_back(std::move(node));
}

void QVFakeV4l2::SetJpeg(std::vector<uint8_t> jpeg)
{
    CQVMutexGuard guard(m_mutex);
    m_jpeg = std::move(jpeg);
}

void QVFakeV4l2::Allow(uint32_t frames)
{
    CQVMutexGuard guard(m_mutex);
    m_allowed += frames;
}

uint32_t QVFakeV4l2::Delivered()
{
    CQVMutexGuard guard(m_mutex);
    return m_delivered;
}

uint32_t QVFakeV4l2::OpenCount()
{
    CQVMutexGuard guard(m_mutex);
    uint32_t n = 0;
    for (const Node& node : m_nodes)
        n += node.open;
    return n;
}

bool QVFakeV4l2::AnyStreaming()
{
    CQVMutexGuard guard(m_mutex);
    for (const Node& node : m_nodes) {
        if (node.streaming)
            return true;
    }
    return false;
}

QVFakeV4l2::Node* QVFakeV4l2::NodeOf(int fd)
{
    // Descriptor 1002 gives index 2; one below kFdBase wraps to a huge index, which the next test
    // refuses before it is used.
    size_t i = size_t(fd - kFdBase);
    if (fd < kFdBase || i >= m_nodes.size() || !m_nodes[i].open)
        return nullptr;
    return &m_nodes[i];
}

int QVFakeV4l2::Open(const char* path, int)
{
    CQVMutexGuard guard(m_mutex);
    unsigned n = 0;
    if (std::sscanf(path, "/dev/video%u", &n) != 1 || n >= m_nodes.size())
        return -ENOENT;
    if (m_nodes[n].open)
        return -EBUSY;
    m_nodes[n].open = true;
    return kFdBase + int(n);
}

void QVFakeV4l2::Close(int fd)
{
    CQVMutexGuard guard(m_mutex);
    if (Node* node = NodeOf(fd)) {
        // Resetting the node frees its buffers, so addresses got from Mmap end here; the camera is
        // put back so the device can be opened again.
        Camera camera = node->camera;
        *node = Node();
        node->camera = camera;
    }
}

int QVFakeV4l2::Ioctl(int fd, unsigned long request, void* arg)
{
    CQVMutexGuard guard(m_mutex);
    Node* node = NodeOf(fd);
    if (!node)
        return -EBADF;
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        std::memset(cap, 0, sizeof *cap);
        cap->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
        cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        return 0;
    }
    case VIDIOC_S_FMT: {
        auto* fmt = static_cast<v4l2_format*>(arg);
        v4l2_pix_format& pix = fmt->fmt.pix;
        const Camera& c = node->camera;
        // The camera needs at least one format and one size, because front() of an empty vector is
        // undefined.
        if (std::find(c.formats.begin(), c.formats.end(), pix.pixelformat) == c.formats.end())
            pix.pixelformat = c.formats.front();
        std::pair<uint32_t, uint32_t> want(pix.width, pix.height);
        if (std::find(c.sizes.begin(), c.sizes.end(), want) == c.sizes.end())
            want = c.sizes.front();
        pix.width = want.first;
        pix.height = want.second;
        pix.bytesperline = pix.pixelformat == V4L2_PIX_FMT_YUYV ? pix.width * 2 : 0;
        // Two bytes a pixel: 640x480 gives 614400, exact for YUYV and the upper limit of an MJPEG
        // frame.
        pix.sizeimage = pix.width * pix.height * 2;
        node->fourcc = pix.pixelformat;
        node->width = pix.width;
        node->height = pix.height;
        node->sizeImage = pix.sizeimage;
        return 0;
    }
    case VIDIOC_S_PARM:
        return 0;
    case VIDIOC_REQBUFS: {
        auto* req = static_cast<v4l2_requestbuffers*>(arg);
        req->count = std::min<uint32_t>(req->count, 4);
        node->buffers.assign(req->count, std::vector<uint8_t>(node->sizeImage));
        node->queued.clear();
        return 0;
    }
    case VIDIOC_QUERYBUF: {
        auto* buf = static_cast<v4l2_buffer*>(arg);
        if (buf->index >= node->buffers.size())
            return -EINVAL;
        buf->length = node->sizeImage;
        // The offset is a token that Mmap divides back into the index: buffer 2 gives 0x2000000.
        buf->m.offset = buf->index * kMapStep;
        return 0;
    }
    case VIDIOC_QBUF: {
        auto* buf = static_cast<v4l2_buffer*>(arg);
        if (buf->index >= node->buffers.size())
            return -EINVAL;
        node->queued.push_back(buf->index);
        return 0;
    }
    case VIDIOC_DQBUF:
        return Frame(*node, arg);
    case VIDIOC_STREAMON: {
        node->streaming = true;
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        node->stampMs = uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
        return 0;
    }
    case VIDIOC_STREAMOFF:
        node->streaming = false;
        return 0;
    default:
        return -ENOTTY;
    }
}

int QVFakeV4l2::Frame(Node& node, void* arg)
{
    // Tested before the budget is touched, so a refused dequeue costs no frame.
    if (!node.streaming || node.queued.empty() || m_allowed == 0)
        return -EAGAIN;
    --m_allowed;
    ++m_delivered;
    uint32_t index = node.queued.front();
    node.queued.erase(node.queued.begin());
    std::vector<uint8_t>& data = node.buffers[index];
    Fill(node, data);
    auto* buf = static_cast<v4l2_buffer*>(arg);
    buf->index = index;
    buf->bytesused = node.fourcc == V4L2_PIX_FMT_MJPEG
        ? uint32_t(std::min(m_jpeg.size(), data.size()))
        : node.sizeImage;
    buf->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
    buf->timestamp.tv_sec = time_t(node.stampMs / 1000);
    buf->timestamp.tv_usec = suseconds_t(node.stampMs % 1000 * 1000);
    // Stamps move by the period and not by real time, so they stay evenly spaced however fast
    // frames are taken.
    node.stampMs += node.camera.periodMs;
    return 0;
}

void QVFakeV4l2::Fill(Node& node, std::vector<uint8_t>& out)
{
    if (node.fourcc == V4L2_PIX_FMT_MJPEG) {
        std::memcpy(out.data(), m_jpeg.data(), std::min(m_jpeg.size(), out.size()));
        return;
    }
    // YUYV: white rows on top of grey.
    size_t stride = size_t(node.width) * 2;
    for (uint32_t y = 0; y < node.height; ++y) {
        uint8_t luma = y < 8 ? 235 : 100;
        for (size_t x = 0; x < stride; x += 2) {
            out[y * stride + x] = luma;
            out[y * stride + x + 1] = 128;
        }
    }
}

void* QVFakeV4l2::Mmap(size_t length, int fd, off_t offset)
{
    CQVMutexGuard guard(m_mutex);
    Node* node = NodeOf(fd);
    size_t index = size_t(offset) / kMapStep;
    if (!node || index >= node->buffers.size() || length > node->buffers[index].size())
        return nullptr;
    return node->buffers[index].data();
}

// The mapped memory belongs to the node's buffers, so there is nothing to release.
void QVFakeV4l2::Munmap(void*, size_t)
{
}

int QVFakeV4l2::Poll(int fd, int wakeFd, int timeoutMs)
{
    {
        // The lock ends with this block, so another thread can call Allow during the wait below.
        CQVMutexGuard guard(m_mutex);
        Node* node = NodeOf(fd);
        if (node && node->streaming && !node->queued.empty() && m_allowed > 0)
            return 1;
    }
    // Nothing to give: wait a little on the wake-up descriptor.
    pollfd p = {wakeFd, POLLIN, 0};
    // Allow does not signal wakeFd, so the wait is cut to 5 ms and the caller has to poll again to
    // see new frames. A wake-up returns 0 just like a timeout.
    int r = ::poll(&p, 1, std::min(timeoutMs, 5));
    return r < 0 ? -errno : 0;
}
