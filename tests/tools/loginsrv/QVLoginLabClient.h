// What the lab tests of logged-in engines share: the host side of a product
// node that keeps its replies and events, and a product client node on a lab
// host with the login server's peer object (203.0.113.10:5000 on s1).
#pragma once

#include "QVStackLabKit.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "CQVClassPeer.h"
#include "CQVNode.h"
#include "IQVNodeProc.h"
#include "QVRecordingClass.h"

namespace loginlab {

// The host side of a client node (replies and events as texts).
using HostLog = QVRecordingHost;

// A product client node on a lab host with the server's peer object. A
// recording class reads a peer's status on the dispatch thread every
// second; with a data class given, that class is attached as the Data class
// (the watcher takes class 2) and the node gets its own peer object.
struct Client {
    stacklab::HostThread host;
    HostLog log;
    QVCallLog calls;
    QVRecordingClass watcher{"Watch", "w", &calls};
    IQVClass* data;
    CQVNode* node = nullptr;
    uint32_t server = 0, self = 0;
    std::atomic<uint32_t> watchEntry{UINT32_MAX};
    std::atomic<uint32_t> watched{0};

    Client(const QVLab& lab, const std::string& name, IQVClass* dataClass = nullptr)
        : host(lab, name), data(dataClass)
    {
    }
    ~Client()
    {
        if (node)
            host.Run([this] { node->Release(); });
    }
    bool Start(const char* user, const char* bindAddr)
    {
        bool ok = false;
        host.Run([&] {
            node = static_cast<CQVNode*>(qvNodeCreate());
            if (!node)
                return;
            auto* peer = static_cast<CQVClassPeer*>(node->PeerClass());
            // Reads a peer's status on the dispatch thread (node lock held).
            watcher.onTimer = [this, peer](uint32_t) {
                const uint32_t e = watchEntry.load();
                if (e != UINT32_MAX)
                    watched.store(peer->StatusOf(e));
            };
            const uint32_t watchClass = data ? QV_CLASS_2 : QV_CLASS_Data;
            if ((data && node->ClassAttach(data, QV_CLASS_Data, 16) != 1) ||
                node->ClassAttach(&watcher, watchClass, 16) != 1 || node->SetAddr(bindAddr) != 1 ||
                node->ClassProc()->SetTimer(watchClass, 1) != 1)
                return;
            QVNodeOption option;
            snprintf(option.selfName, sizeof(option.selfName), "%s", user);
            option.maxPeer = 16;
            option.maxObject = 64;
            option.option = 0x01; // automatic relogin
            if (node->Initialize(nullptr, &log, &option) != 1)
                return;
            if (data && !(self = node->ObjectAdd(user, QV_CLASS_Peer, 0, QV_PEERF_SELF)))
                return;
            server = node->ObjectAdd("server", QV_CLASS_Peer, 0, 0x02);
            ok = server &&
                node->ObjectRequest(server, 37, "(Addr){203.0.113.10:5000}(Proxy){}", 0, 0) == 0;
        });
        return ok;
    }
    int Login(const std::string& user, const std::string& pass, uint32_t handle)
    {
        const std::string text = "(User){" + user + "}(Pass){" + pass + "}(Param){}";
        return node->ObjectRequest(server, 32, text.c_str(), 0, handle);
    }
    bool Reply(uint32_t handle, HostLog::Item* out) { return log.Reply(handle, out); }
    bool Event(uint32_t code, const std::string& prefix)
    {
        return log.Has([&](const HostLog::Item& i) {
            return !i.reply && i.object == server && i.code == code && i.text.rfind(prefix, 0) == 0;
        });
    }
};

} // namespace loginlab
