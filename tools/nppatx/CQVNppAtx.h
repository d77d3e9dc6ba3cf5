// The page adapter: a plug-in of the classic interface that, in the same
// browser as the plug-in, makes a page's element a browser control
// (libqvATX.so) so that one demo page runs on both hosts. For each instance
// it loads the control module (the path QV_ATX_MODULE names, else the one
// registered for the class), makes the control through its class factory,
// gives it a client site without a page window that lends the browser's
// loop, and forwards the page's script: methods and properties by name
// through GetIDsOfNames and Invoke, page functions handed over as dispatch
// objects. The control's window messages (its engine events among them) are
// served on the browser's thread when the descriptor the control asks the
// site to watch becomes readable: a watcher thread asks the browser for a
// plug-in thread call, which runs the control's OnReady there.
//
// When its last instance goes, the module is unloaded if it agrees
// (DllCanUnloadNow), as the component model's unused-library sweep does.
//
// Its coercions are its own: a Double with an integral value goes as VT_I4,
// any other as VT_R8; a page function's result comes back the same way.
//
// Threads: everything on the browser's plug-in thread except the watcher,
// which only polls and asks for thread calls (under m_lock). Not a
// deliverable (tools/).
#pragma once
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "qvComOle.h"
#include "qvComVariant.h"
#include "qvNpapi.h"
#include "qvOsLock.h"

class CQVATXSite;

class CQVNppAtx final : public IQVHostLoop {
public:
    explicit CQVNppAtx(NPP npp);
    ~CQVNppAtx();
    CQVNppAtx(const CQVNppAtx&) = delete;
    CQVNppAtx& operator=(const CQVNppAtx&) = delete;

    // Makes the control: 1, or 0 with why.
    int Create(std::string* why);
    // Closes the control and ends the watcher (NPP_Destroy).
    void Close();

    bool HasMethod(const char* name);
    bool HasProperty(const char* name);
    bool Invoke(const char* name, const NPVariant* args, uint32_t count, NPVariant* result);
    bool SetProperty(const char* name, const NPVariant* value);
    bool GetProperty(const char* name, NPVariant* result);

    // A plug-in thread call for the instance with this serial: runs the
    // control's sinks of the watched descriptors that are readable.
    static void Ready(void* serial);

    // IQVHostLoop (the site lends it to the control).
    HRESULT QueryInterface(REFIID iid, void** object) override;
    uint32_t AddRef() override { return 1; }  // lives as long as the instance
    uint32_t Release() override { return 1; } //
    HRESULT Watch(int fd, IQVHostLoopSink* sink) override;
    HRESULT Unwatch(int fd, IQVHostLoopSink* sink) override;

private:
    struct Watched {
        int fd;
        IQVHostLoopSink* sink;
    };
    DISPID Id(const char* name);
    void Watcher();
    void WakeWatcher();

    NPP m_npp;
    uint64_t m_serial = 0;
    IDispatch* m_control = nullptr;
    IOleObject* m_ole = nullptr;
    CQVATXSite* m_site = nullptr;

    CQVMutex m_lock;
    std::vector<Watched> m_watched QV_GUARDED_BY(m_lock);
    bool m_callPending QV_GUARDED_BY(m_lock) = false; // a thread call was asked and has not run
    bool m_stop QV_GUARDED_BY(m_lock) = false;
    int m_wake[2] = {-1, -1}; // wakes the watcher when the set changes
    std::thread m_watcher;
};

// NPVariant <-> VARIANT with the adapter's coercions (the browser's memory
// for texts; page functions as dispatch objects of the instance).
void qvAtxToVariant(NPP npp, const NPVariant& in, VARIANT* out);
void qvAtxFromVariant(const VARIANT& in, NPVariant* out);
