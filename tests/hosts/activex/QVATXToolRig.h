// A started control for the tests of its desktop side: the rig of
// QVATXRig.h with the page's OnExtRequest function, an engine module on a
// node stand-in (host events 256 to 259 travel through its queue), the host
// commands by name and the events that reached the page.
//
// Threads: the test's thread is the container's thread.
#pragma once
#include <string>
#include <vector>

#include "CQVSandbox.h"
#include "QVATXRig.h"
#include "qvOsGuiDesktop.h"

// The sandbox's root folder, where page-given files may lie.
inline std::string qvTestSandboxRoot()
{
    char root[1024] = "";
    qvSandboxGetRoot(root, sizeof root);
    return root;
}

class QVATXToolRig {
public:
    // Makes the control and starts it with the Control text.
    bool Start(const std::string& control = "Type=1")
    {
        if (!rig.ctrl && !rig.Make())
            return false;
        ext = rig.Func("ext");
        return rig.PutFunction(4, ext) == S_OK && rig.StartWith(control) == 1;
    }
    std::string Util(const char* command, const std::string& param)
    {
        QVATXResult r;
        rig.Call(29, {qvTestText(command), qvTestText(param.c_str())}, r);
        return r.hr == S_OK ? r.Text() : "failed";
    }
    // The host events the page got so far: code and data, in order.
    std::vector<std::pair<uint32_t, std::string>> Events()
    {
        std::vector<std::pair<uint32_t, std::string>> out;
        for (const QVATXCall& c : ext->Calls())
            if (c.args.size() == 5 && c.args[0] == "s:")
                out.emplace_back(uint32_t(std::stoul(c.args[1].substr(2))), c.args[2].substr(2));
        return out;
    }
    size_t Count(uint32_t code, const std::string& data)
    {
        size_t n = 0;
        for (const auto& [c, d] : Events())
            n += c == code && d == data;
        return n;
    }
    // Serves the control's loop until the event came (n times), at most ms.
    bool WaitEvent(uint32_t code, const std::string& data, size_t n = 1, uint32_t ms = 10000)
    {
        return rig.Serve(ms, [&] { return Count(code, data) >= n; });
    }
    // Another control of the same page (the container serves one page),
    // started with the Control text: its object, null when that failed.
    IOleObject* StartAnother(const std::string& control)
    {
        IOleObject* object = QVATXRig::NewControl();
        if (!object)
            return nullptr;
        auto* ctrl = static_cast<CQVATXCtrl*>(object);
        VARIANT text = qvTestText(control.c_str());
        DISPID named = DISPID_PROPERTYPUT;
        DISPPARAMS put{&text, &named, 1, 1};
        VARIANT start = qvTestInt(0), result;
        VariantInit(&result);
        DISPPARAMS call{&start, nullptr, 1, 0};
        const bool ok = SUCCEEDED(object->SetClientSite(rig.site)) &&
            ctrl->Dispatch()->Invoke(6, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr,
                                     nullptr) == S_OK &&
            ctrl->Dispatch()->Invoke(28, IID_NULL, 0, DISPATCH_METHOD, &call, &result, nullptr,
                                     nullptr) == S_OK &&
            result.vt == VT_I4 && result.lVal == 1;
        VariantClear(&text);
        if (!ok) {
            object->Close(OLECLOSE_NOSAVE);
            object->Release();
            return nullptr;
        }
        return object;
    }
    QVOsWnd Window() { return rig.ctrl->Window(); }
    bool Tray(QVOsTrayState* state) { return qvOsGuiTrayState(Window(), 0, state) != 0; }

    // A node stand-in for each Start of a test.
    QVCallLog calls;
    QVFakeNode node{&calls}, node2{&calls}, node3{&calls}, node4{&calls};
    QVATXFakeNodes nodes{{&node, &node2, &node3, &node4}};
    QVATXRig rig;
    CQVATXFunction* ext = nullptr;
};
