// How the page core's messages (the engine's reports and the update
// notices, IQVPageBinding.h) reach the browser's plug-in thread, in the
// order they were posted. Window mode (a window from a windowed browser,
// Control option PumpMessage 0) posts them to the layer window; queue mode
// (every windowless instance, or PumpMessage set) appends them to the
// pending list and asks the browser for one plug-in thread call
// (qvNppAsyncCall, carrying the instance's serial) per message, which
// serves the oldest. Message nodes are allocated only when the free list is
// empty and freed by Clear.
//
// Threads: Post on any thread (engine threads, the update checker's); the
// rest on the browser's plug-in thread. m_lock guards the lists and what
// posting reads (the browser instance, the window, window mode,
// PumpMessage); Post calls the browser's thread call under it, so
// NPP_Destroy, which forgets the browser instance under it, is never
// crossed. Under it the window layer's lock (and, under that, the registry
// of live instances when the layer wakes the browser's thread) and the
// browser's own are taken.
#pragma once
#include <cstdint>

#include "CQVList.h"
#include "qvNpapi.h"
#include "qvOsGui.h"
#include "qvOsLock.h"

// One carried message.
struct QVNppMessage {
    uint32_t message;
    uint32_t wParam;
    uint32_t lParam;
};

class CQVNppDelivery {
public:
    // The placeholder message of a plug-in thread call.
    static constexpr uint32_t kQueued = 0xFFFF;

    CQVNppDelivery(NPP instance, uint64_t serial) : m_npp(instance), m_serial(serial) { }
    ~CQVNppDelivery() { Clear(); }
    CQVNppDelivery(const CQVNppDelivery&) = delete;
    CQVNppDelivery& operator=(const CQVNppDelivery&) = delete;

    // Any thread: 1 when posted or queued; 0 when the browser instance is
    // gone, the window refused or memory ran out.
    int Post(uint32_t message, uint32_t wParam, uint32_t lParam);
    // The oldest queued message; false when none.
    bool Take(QVNppMessage* out);
    // Frees every queued message and node (Stop).
    void Clear();

    // What chooses the mode.
    void SetWindow(QVOsWnd wnd, bool windowed);
    void SetPumpMessage(uint32_t flag);
    uint32_t PumpMessage();

    // The browser instance; Forget (NPP_Destroy) clears it for good.
    NPP Instance();
    void Forget();

private:
    bool WindowModeLocked() const QV_REQUIRES(m_lock);

    CQVLock m_lock;
    NPP m_npp QV_GUARDED_BY(m_lock);
    const uint64_t m_serial; // the instance's, carried by its thread calls
    QVOsWnd m_wnd QV_GUARDED_BY(m_lock) = 0;
    bool m_windowed QV_GUARDED_BY(m_lock) = false;
    uint32_t m_pumpMessage QV_GUARDED_BY(m_lock) = 0;
    CQVList m_free QV_GUARDED_BY(m_lock);
    CQVList m_pending QV_GUARDED_BY(m_lock);
};
