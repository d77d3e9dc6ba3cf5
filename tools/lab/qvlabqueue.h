// The NFQUEUE side shared by the lab's queue programs (qvlabnat,
// qvlabdelay): a stop flag that SIGTERM and SIGINT set, and one kernel
// queue whose packets go to a callback, read in bounded batches.
#pragma once
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qvlab {

inline volatile sig_atomic_t stop_requested = 0;

// Makes SIGTERM and SIGINT set stop_requested.
inline void stop_on_signals()
{
    struct sigaction sa { };
    sa.sa_handler = [](int) { stop_requested = 1; };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

// One kernel queue bound to a packet callback; closed when the object ends.
class Queue {
public:
    Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;
    ~Queue()
    {
        if (m_queue)
            nfq_destroy_queue(m_queue);
        if (m_handle)
            nfq_close(m_handle);
    }

    // Binds queue number `number` to `callback`. False, with the failed call
    // and its error printed after "<program>: ", when the kernel refuses.
    bool open(const char* program, int number, nfq_callback* callback)
    {
        m_handle = nfq_open();
        if (!m_handle) {
            std::perror((std::string(program) + ": nfq_open").c_str());
            return false;
        }
        m_queue = nfq_create_queue(m_handle, uint16_t(number), callback, nullptr);
        if (!m_queue) {
            std::perror((std::string(program) + ": nfq_create_queue").c_str());
            return false;
        }
        return true;
    }
    nfq_handle* handle() const { return m_handle; }
    nfq_q_handle* queue() const { return m_queue; }
    int fd() const { return nfq_fd(m_handle); }

    // Hands what the kernel has queued to the callback, at most 10000
    // messages. A netlink buffer overrun (packets lost before they reached
    // us) calls on_overrun and reading goes on.
    template <class OnOverrun>
    void drain(OnOverrun on_overrun)
    {
        for (int n = 0; n < 10000; ++n) {
            const ssize_t got = recv(fd(), m_buffer, sizeof m_buffer, MSG_DONTWAIT);
            if (got < 0) {
                if (errno == ENOBUFS) {
                    on_overrun();
                    continue;
                }
                break;
            }
            nfq_handle_packet(m_handle, m_buffer, int(got));
        }
    }

private:
    nfq_handle* m_handle = nullptr;
    nfq_q_handle* m_queue = nullptr;
    alignas(8) char m_buffer[65536 + 4096];
};

} // namespace qvlab
