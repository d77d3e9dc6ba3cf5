// Exchanges a folder and a link (renameat2 RENAME_EXCHANGE) on its own
// thread until stopped, at most 1,000,000 times or for 20 s; leaves the
// folder at its own name. For tests that race a route against a folder of
// its path swapped for a link out of the sandbox.
#pragma once
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

class QVFolderExchanger {
public:
    QVFolderExchanger(std::string folder, std::string link)
        : m_folder(std::move(folder)), m_link(std::move(link))
    {
        m_thread = std::thread([this] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            for (int n = 0; n < 1000000 && !m_stop && std::chrono::steady_clock::now() < until; ++n)
                if (renameat2(AT_FDCWD, m_folder.c_str(), AT_FDCWD, m_link.c_str(),
                              RENAME_EXCHANGE) == 0)
                    ++m_count;
        });
    }
    ~QVFolderExchanger() { Stop(); }
    QVFolderExchanger(const QVFolderExchanger&) = delete;
    QVFolderExchanger& operator=(const QVFolderExchanger&) = delete;
    // The exchanges made.
    long Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_count % 2 != 0 &&
            renameat2(AT_FDCWD, m_folder.c_str(), AT_FDCWD, m_link.c_str(), RENAME_EXCHANGE) == 0)
            ++m_count;
        return m_count;
    }

private:
    std::string m_folder, m_link;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_count{0};
    std::thread m_thread;
};
