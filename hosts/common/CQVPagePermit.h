// The device prompt of a page: when the page's engine meets a capture
// device that the user has not yet allowed for the page's host, the
// engine's gate opens the host's question (CQVDevicePermit) and the page's
// module hands it here; it is carried to the page's thread
// (QV_PAGE_WM_DEVICES) and shown there as one Allow/Deny box of the dialog
// provider, naming the host and the devices ("example.com wants to use your
// camera and microphone."). Allow or Deny is stored for the host and those
// devices; a box that no provider can show stores nothing (the host stays
// quiet for a while and is asked again later). The request that met the
// device has already failed with 13: the page asks again after the answer.
//
// Threads: Ask on engine threads; the rest on the page's thread. m_lock
// guards the posted question; nothing is called while it is held.
#pragma once
#include <cstdint>
#include <string>

#include "CQVDevicePermit.h"
#include "IQVPageBinding.h"
#include "qvOsLock.h"

class CQVPagePermit {
public:
    explicit CQVPagePermit(IQVPageBinding& binding) : m_binding(binding) { }
    ~CQVPagePermit() { End(); }
    CQVPagePermit(const CQVPagePermit&) = delete;
    CQVPagePermit& operator=(const CQVPagePermit&) = delete;

    // Engine threads: the question of `host` is this page's to show.
    void Ask(const char* host);
    // The page's thread: the posted question, shown and answered.
    void OnMessage();
    // The page goes: a question not shown yet ends unanswered.
    void End();

    // The box's text: "<host> wants to use your <devices>." (a page without
    // a host name is "A local page"); Chinese with chinese set.
    static std::string Question(const std::string& host, uint32_t kinds, bool chinese);

private:
    IQVPageBinding& m_binding;
    CQVMutex m_lock;
    bool m_posted QV_GUARDED_BY(m_lock) = false;
    std::string m_host QV_GUARDED_BY(m_lock);
};
