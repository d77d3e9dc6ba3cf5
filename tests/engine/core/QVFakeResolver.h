// A name lookup that never leaves the process, with a hand-driven tick.
// Install() puts it behind the resolver (qvResolveSetHooks); a name answers
// what SetAnswer gave it (no answer: the lookup fails). While held, every
// lookup blocks inside getaddrinfo until Release, so tests can look at the
// cache while a lookup runs. The sleep hook counts sleeps and moves the
// tick forward by the time slept.
#pragma once
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "QVTestWait.h"
#include "qvResolve.h"

class QVFakeResolver {
public:
    // An answer made of one entry of a family other than IPv4 and IPv6.
    static constexpr const char* kUnusable = "unusable";

    static QVFakeResolver& Get()
    {
        static QVFakeResolver fake;
        return fake;
    }

    void Install(uint32_t startTick = 1000)
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_answers.clear();
            m_calls.clear();
            m_families.clear();
            m_held = false;
            m_inside = 0;
        }
        tick.store(startTick);
        sleeps.store(0);
        QVResolveHooks hooks;
        hooks.getAddrInfo = &QVFakeResolver::GetAddrInfo;
        hooks.freeAddrInfo = &QVFakeResolver::FreeAddrInfo;
        hooks.tickMs = [] { return Get().tick.load(); };
        hooks.sleepMs = [](uint32_t ms) {
            Get().sleeps.fetch_add(1);
            Get().tick.fetch_add(ms);
        };
        qvResolveSetHooks(&hooks);
    }

    void Uninstall()
    {
        Release();
        qvResolveSetHooks(nullptr);
    }

    // Addresses as texts ("1.2.3.4", "::1") or kUnusable.
    void SetAnswer(const std::string& name, std::vector<std::string> addrs)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_answers[name] = std::move(addrs);
    }

    void Hold()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_held = true;
    }

    void Release()
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_held = false;
        }
        m_cv.notify_all();
    }

    int Calls(const std::string& name)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        auto it = m_calls.find(name);
        return it == m_calls.end() ? 0 : it->second;
    }

    int TotalCalls()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        int n = 0;
        for (auto& c : m_calls)
            n += c.second;
        return n;
    }

    // Hint families the name was asked with, in order.
    std::vector<int> Families(const std::string& name)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_families[name];
    }

    // Waits (bounded) until n lookups are blocked inside the fake.
    bool WaitInside(int n)
    {
        std::unique_lock<std::mutex> g(m_mutex);
        return m_cv.wait_for(g, std::chrono::seconds(10), [&] { return m_inside >= n; });
    }

    std::atomic<uint32_t> tick{1000};
    std::atomic<uint32_t> sleeps{0};

private:
    struct Node {
        addrinfo ai;
        sockaddr_storage ss;
    };

    static int GetAddrInfo(const char* node, const char*, const addrinfo* hints, addrinfo** result)
    {
        return Get().Lookup(node, hints ? hints->ai_family : AF_UNSPEC, result);
    }

    static void FreeAddrInfo(addrinfo* list)
    {
        while (list) {
            addrinfo* next = list->ai_next;
            delete reinterpret_cast<Node*>(list);
            list = next;
        }
    }

    int Lookup(const char* node, int family, addrinfo** result)
    {
        std::vector<std::string> addrs;
        {
            std::unique_lock<std::mutex> g(m_mutex);
            m_calls[node]++;
            m_families[node].push_back(family);
            ++m_inside;
            m_cv.notify_all();
            m_cv.wait_for(g, std::chrono::seconds(20), [&] { return !m_held; });
            --m_inside;
            auto it = m_answers.find(node);
            if (it != m_answers.end())
                addrs = it->second;
        }
        *result = nullptr;
        addrinfo** tail = result;
        for (const std::string& a : addrs) {
            Node* n = new Node{};
            n->ai.ai_addr = reinterpret_cast<sockaddr*>(&n->ss);
            if (a == kUnusable) {
                n->ss.ss_family = AF_UNIX;
                n->ai.ai_family = AF_UNIX;
                n->ai.ai_addrlen = sizeof(sockaddr_storage);
            } else if (a.find(':') == std::string::npos) {
                if (family == AF_INET6) {
                    delete n;
                    continue;
                }
                auto* sin = reinterpret_cast<sockaddr_in*>(&n->ss);
                sin->sin_family = AF_INET;
                inet_pton(AF_INET, a.c_str(), &sin->sin_addr);
                n->ai.ai_family = AF_INET;
                n->ai.ai_addrlen = sizeof(sockaddr_in);
            } else {
                if (family == AF_INET) {
                    delete n;
                    continue;
                }
                auto* sin6 = reinterpret_cast<sockaddr_in6*>(&n->ss);
                sin6->sin6_family = AF_INET6;
                inet_pton(AF_INET6, a.c_str(), &sin6->sin6_addr);
                n->ai.ai_family = AF_INET6;
                n->ai.ai_addrlen = sizeof(sockaddr_in6);
            }
            *tail = &n->ai;
            tail = &n->ai.ai_next;
        }
        return *result ? 0 : EAI_NONAME;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::string, std::vector<std::string>> m_answers;
    std::map<std::string, int> m_calls;
    std::map<std::string, std::vector<int>> m_families;
    bool m_held = false;
    int m_inside = 0;
};
