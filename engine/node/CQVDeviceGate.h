// The system object as a page's engine sees it: every operation goes to the
// process's object, except that a capture device (AudioInputOpen,
// VideoInputOpen, and DeviceAllowed for the screen, for cameras opened
// later and for the page's requests before they start a capture) is
// opened only when the page host's permission allows it
// (CQVDevicePermit). A refused device opens nothing: the open answers 0,
// DeviceAllowed 0. The first refusal of a host opens its question through
// the asker (the module, which hands it to its host); refusals on a thread
// are counted so that the module can answer a request that met one with 13.
// Output devices (speakers), windows and the rest pass unchanged.
//
// Ownership: made by the module for one Initialize, deleted after the node
// and its classes and modules are gone; it holds no device itself.
// Threads: any thread, as the system object; the asker is called without
// any lock of the gate or the table held.
#pragma once
#include <cstdint>
#include <string>

#include "CQVDevicePermit.h"
#include "IQVDeviceAsker.h"
#include "IQVSys.h"

class CQVDeviceGate final : public IQVSys {
public:
    CQVDeviceGate(IQVSys& sys, CQVDevicePermit& permit, IQVDeviceAsker& asker, std::string host)
        : m_sys(sys), m_permit(permit), m_asker(asker), m_host(std::move(host))
    {
    }

    const std::string& Host() const { return m_host; }
    // Refusals made on the calling thread so far, by any gate.
    static uint32_t ThreadRefusals();

    QVSysBuf* BufFind(uint32_t tag) override { return m_sys.BufFind(tag); }
    QVSysBuf* BufAlloc(uint32_t size) override { return m_sys.BufAlloc(size); }
    uint32_t BufGetTag(QVSysBuf* buf) override { return m_sys.BufGetTag(buf); }
    void BufFree(QVSysBuf* buf, int destroy) override { m_sys.BufFree(buf, destroy); }
    void BufFreeTag(uint32_t tag, int destroy) override { m_sys.BufFreeTag(tag, destroy); }

    uint32_t WndAdd(uintptr_t nativeWnd, uintptr_t param) override
    {
        return m_sys.WndAdd(nativeWnd, param);
    }
    void WndDelete(uint32_t hWnd) override { m_sys.WndDelete(hWnd); }
    int WndGetNative(uint32_t hWnd, uintptr_t* nativeWnd) override
    {
        return m_sys.WndGetNative(hWnd, nativeWnd);
    }
    int WndGetParam(uint32_t hWnd, uintptr_t* param) override
    {
        return m_sys.WndGetParam(hWnd, param);
    }
    void WndSetProc(uint32_t hWnd, IQVSysWndProc* proc, uintptr_t hookParam) override
    {
        m_sys.WndSetProc(hWnd, proc, hookParam);
    }
    int WndGetProc(uint32_t hWnd, IQVSysWndProc** proc, uintptr_t* hookParam) override
    {
        return m_sys.WndGetProc(hWnd, proc, hookParam);
    }
    uint32_t WndFindByParam(uintptr_t param) override { return m_sys.WndFindByParam(param); }
    uint32_t WndFindByNative(uintptr_t nativeWnd) override
    {
        return m_sys.WndFindByNative(nativeWnd);
    }
    uint32_t WndFindParamByNative(uintptr_t nativeWnd, uintptr_t* param) override
    {
        return m_sys.WndFindParamByNative(nativeWnd, param);
    }
    int WndDispatch(uint32_t hWnd, void* msg) override { return m_sys.WndDispatch(hWnd, msg); }

    int VideoSizeSet(uint32_t mode, uint32_t width, uint32_t height) override
    {
        return m_sys.VideoSizeSet(mode, width, height);
    }
    uint32_t VideoSizeWidth(uint32_t mode) override { return m_sys.VideoSizeWidth(mode); }
    uint32_t VideoSizeHeight(uint32_t mode) override { return m_sys.VideoSizeHeight(mode); }
    uint32_t VideoSizeBytes(uint32_t mode) override { return m_sys.VideoSizeBytes(mode); }
    void VideoSizeAddRef(uint32_t mode) override { m_sys.VideoSizeAddRef(mode); }
    void VideoSizeRelease(uint32_t mode) override { m_sys.VideoSizeRelease(mode); }

    // The process's start and stop are the host's, not a page's.
    int Initialize() override { return 1; }
    void Clean() override { }

    int AudioCtrl(uint32_t code, void* data, uint32_t size, uint32_t flag) override
    {
        return m_sys.AudioCtrl(code, data, size, flag);
    }
    int VideoCtrl(uint32_t code, void* data, uint32_t size, uint32_t flag) override
    {
        return m_sys.VideoCtrl(code, data, size, flag);
    }
    uint32_t AudioInputOpen(uint32_t bitsPerSample, uint32_t samplesPerSec, uint32_t channels,
                            uint32_t bufferBytes, IQVSysAudioIn* callback, uintptr_t param,
                            uint32_t* deviceIndex, uint32_t flag) override;
    void AudioInputClose(uint32_t device) override { m_sys.AudioInputClose(device); }
    int AudioInputAddBuf(uint32_t device, QVSysBuf* buf) override
    {
        return m_sys.AudioInputAddBuf(device, buf);
    }
    void AudioInputDelBuf(uint32_t device, QVSysBuf* buf) override
    {
        m_sys.AudioInputDelBuf(device, buf);
    }
    uint32_t AudioOutputOpen(uint32_t bitsPerSample, uint32_t samplesPerSec, uint32_t channels,
                             uint32_t bufferBytes, IQVSysAudioOut* callback, uintptr_t param,
                             uint32_t* deviceWords, uint32_t flag) override
    {
        return m_sys.AudioOutputOpen(bitsPerSample, samplesPerSec, channels, bufferBytes, callback,
                                     param, deviceWords, flag);
    }
    void AudioOutputClose(uint32_t device) override { m_sys.AudioOutputClose(device); }
    int AudioOutputAddBuf(uint32_t device, QVSysBuf* buf) override
    {
        return m_sys.AudioOutputAddBuf(device, buf);
    }
    void AudioOutputDelBuf(uint32_t device, QVSysBuf* buf) override
    {
        m_sys.AudioOutputDelBuf(device, buf);
    }
    uint32_t VideoInputOpen(uint32_t bytesPerPixel, uint32_t width, uint32_t height,
                            uint32_t frameIntervalMs, IQVSysVideoIn* callback, uintptr_t param,
                            uint32_t* camera, uint32_t reserved, uint32_t flag) override;
    void VideoInputClose(uint32_t device) override { m_sys.VideoInputClose(device); }
    int VideoInputCtrl(uint32_t device, uint32_t code, uint32_t value) override
    {
        return m_sys.VideoInputCtrl(device, code, value);
    }
    int FileDialog(uint32_t type, uintptr_t context, const char* path, const char* filter,
                   const char* defaultExt, char* result, uintptr_t reserved, uint32_t flag) override
    {
        return m_sys.FileDialog(type, context, path, filter, defaultExt, result, reserved, flag);
    }
    int CapScreen(uint32_t mode, const char* path, uintptr_t param, uint32_t flag) override
    {
        return m_sys.CapScreen(mode, path, param, flag);
    }
    void OnCapScreen(const char* path, uintptr_t param) override { m_sys.OnCapScreen(path, param); }

    int DeviceAllowed(uint32_t kinds) override;

private:
    IQVSys& m_sys;
    CQVDevicePermit& m_permit;
    IQVDeviceAsker& m_asker;
    const std::string m_host;
};
