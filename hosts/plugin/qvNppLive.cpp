#include "qvNppLive.h"

#include <unordered_map>

#include "CQVNppClass.h"
#include "qvNppBrowser.h"
#include "qvOsLock.h"
#include "qvOsMsgPort.h"

namespace {

struct Live {
    CQVNppClass* cls;
    NPP npp; // null once the browser destroyed the instance
};

struct Registry {
    CQVMutex lock;
    std::unordered_map<uint64_t, Live> live QV_GUARDED_BY(lock);
    uint64_t next QV_GUARDED_BY(lock) = 1;
    uint64_t wakeSerial QV_GUARDED_BY(lock) = 0; // the instance the last wake went through
    // A wake that found no live instance: the next instance makes it (the
    // layer waits for it and asks for no other).
    bool wakeOwed QV_GUARDED_BY(lock) = false;
};

Registry& Reg()
{
    static Registry* registry = new Registry; // used until the process ends
    return *registry;
}

void PumpCall(void*)
{
    qvOsWindowPump();
}

// Asks for a pump through any live instance.
bool WakeLocked(Registry& r) QV_REQUIRES(r.lock)
{
    for (auto& [serial, entry] : r.live) {
        if (entry.npp && qvNpnAsyncCall(entry.npp, PumpCall, nullptr)) {
            r.wakeSerial = serial;
            r.wakeOwed = false;
            return true;
        }
    }
    r.wakeSerial = 0;
    r.wakeOwed = true;
    return false;
}

class CQVNppPort final : public IQVOsMsgPort {
public:
    bool WakeForWindows() override
    {
        Registry& r = Reg();
        CQVMutexGuard guard(r.lock);
        return WakeLocked(r);
    }
};

CQVNppPort g_port;
bool g_portOpen = false; // the browser's plug-in thread only

} // namespace

uint64_t qvNppLiveAdd(CQVNppClass* cls, NPP npp)
{
    Registry& r = Reg();
    CQVMutexGuard guard(r.lock);
    const uint64_t serial = r.next++;
    r.live[serial] = Live{cls, npp};
    if (r.wakeOwed)
        WakeLocked(r);
    return serial;
}

void qvNppLiveForget(uint64_t serial)
{
    Registry& r = Reg();
    CQVMutexGuard guard(r.lock);
    auto it = r.live.find(serial);
    if (it == r.live.end())
        return;
    it->second.npp = nullptr;
    // The last wake may have gone through this instance: wake again.
    if (r.wakeSerial == serial)
        WakeLocked(r);
}

void qvNppLiveRemove(uint64_t serial)
{
    qvNppLiveForget(serial);
    Registry& r = Reg();
    CQVMutexGuard guard(r.lock);
    r.live.erase(serial);
}

CQVNppClass* qvNppLiveFind(uint64_t serial)
{
    Registry& r = Reg();
    CQVMutexGuard guard(r.lock);
    auto it = r.live.find(serial);
    return it == r.live.end() ? nullptr : it->second.cls;
}

size_t qvNppLiveCount()
{
    Registry& r = Reg();
    CQVMutexGuard guard(r.lock);
    return r.live.size();
}

void qvNppAsyncCall(void* userData)
{
    CQVNppClass* cls = qvNppLiveFind(reinterpret_cast<uintptr_t>(userData));
    if (!cls)
        return;
    const CQVNppCall call(cls); // its end may free cls
    cls->OnMsg(CQVNppDelivery::kQueued, 0, 0);
}

void qvNppPortOpen()
{
    if (g_portOpen)
        return;
    if (!qvOsMsgPortGet())
        qvOsMsgPortSet(&g_port);
    g_portOpen = true;
}

void qvNppPortClose()
{
    if (!g_portOpen)
        return;
    if (qvOsMsgPortGet() == &g_port)
        qvOsMsgPortSet(nullptr);
    g_portOpen = false;
}
