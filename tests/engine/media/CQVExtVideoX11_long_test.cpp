// The video module's sender-to-receiver run under a private Xvfb: the
// receiver draws into an X window and the pictures are read back from the
// root window.
#include <gtest/gtest.h>

#include "QVTestFFmpeg.h"
#include "QVVideoModuleRun.h"
#include "QVXvfb.h"
#include "qvOsGui.h"

namespace {

TEST(ExtVideoX11, SenderIntoReceiverDrawsIntoAnXWindow)
{
    (void)kQVFFmpegDepsPinned;
    QVXvfb xvfb;
    ASSERT_TRUE(xvfb.Start(1024, 768)) << xvfb.Error();
    ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::X11));
    qvTestVideoSendReceive([&](QVOsWnd wnd, uint32_t w, uint32_t h, std::vector<uint32_t>* px) {
        QVOsRect place{};
        return qvOsGuiWindowRect(wnd, &place) && xvfb.ReadRoot(place.left, place.top, w, h, px);
    });
    qvOsGuiShutdown();
    xvfb.Stop();
}

} // namespace
