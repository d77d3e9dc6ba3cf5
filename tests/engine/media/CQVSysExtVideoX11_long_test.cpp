// The window drawer under a private Xvfb (1024 x 768 x 24): the same checks
// as on the headless backend, reading the pixels back from the root window.
#include <gtest/gtest.h>

#include "QVVideoDrawChecks.h"
#include "QVXvfb.h"
#include "qvOsGui.h"

namespace {

TEST(SysExtVideoX11, DrawsIntoAnXWindow)
{
    QVXvfb xvfb;
    ASSERT_TRUE(xvfb.Start(1024, 768)) << xvfb.Error();
    ASSERT_TRUE(qvOsGuiInit(QVOsGuiBackend::X11));
    qvTestVideoDrawChecks(
        [&](QVOsWnd wnd, int32_t x, int32_t y, uint32_t w, uint32_t h, std::vector<uint32_t>* px) {
            QVOsRect place{};
            return qvOsGuiWindowRect(wnd, &place) &&
                xvfb.ReadRoot(place.left + x, place.top + y, w, h, px);
        });
    qvOsGuiShutdown();
    xvfb.Stop();
}

} // namespace
