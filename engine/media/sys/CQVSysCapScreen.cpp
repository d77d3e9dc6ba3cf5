// The interactive screen-rectangle capture (see CQVSysCapScreen.h).
#include "CQVSysCapScreen.h"

#include <cstring>

#include "CQVImagePng.h"
#include "CQVSandbox.h"
#include "IQVSys.h"
#include "qvDebug.h"
#include "qvOsGuiDesktop.h"

namespace {

constexpr uint32_t kEscape = 0x1B;
constexpr const char* kTitle = "qvCapWnd";

QVOsPoint PointOf(intptr_t lParam)
{
    return {qvOsGuiLowWord(lParam), qvOsGuiHighWord(lParam)};
}

} // namespace

bool qvCapScreenInputAllows(const QVOsPress* press, bool escaped, uint64_t escapeSerial)
{
    // A press 4999 ms old counts, one of 5000 ms does not. After Escape the serial must be
    // strictly higher: with Escape noted at 41, press 41 is refused and 42 passes.
    if (!press || press->ageMs >= CQVSysCapScreen::kRecentInputMs)
        return false;
    return !escaped || press->serial > escapeSerial;
}

CQVSysCapScreen::~CQVSysCapScreen()
{
    // At the process's end the layer may have ended first: it took the
    // window with it, and nothing of it may be touched any more.
    if (m_wnd && qvOsGuiCurrent() != QVOsGuiBackend::Auto)
        Clean(true, m_last);
}

void CQVSysCapScreen::Cancel(uintptr_t param)
{
    // The param must match, so a caller cannot end a capture started with another one. m_escaped
    // is left as it is, so this end does not hold up the next Start.
    if (m_wnd && m_param == param)
        Clean(true, m_last);
}

int CQVSysCapScreen::Start(IQVSys* owner, const char* path, uintptr_t param, QVOsWnd pageWnd)
{
    if (m_state != 0 || qvOsGuiCurrent() != QVOsGuiBackend::X11)
        return 0;
    QVOsPress press;
    const bool pressed = pageWnd && qvOsGuiLastPress(pageWnd, &press);
    if (!qvCapScreenInputAllows(pressed ? &press : nullptr, m_escaped, m_escapeSerial)) {
        qvDebugOut("CQVSysCapScreen::Start: no recent press of the user in the page's window");
        return 0;
    }
    uint32_t width = 0, height = 0;
    // At the limit of 32767 a padded row takes 98304 bytes and the whole picture 3221127168, which
    // still fits the uint32_t size handed to the capture below.
    if (!qvOsGuiScreenSize(&width, &height) || width == 0 || height == 0 || width > 32767 ||
        height > 32767)
        return 0;
    // Freeze the screen before the window covers it.
    std::vector<uint8_t> frozen(qvOsGuiBGR24Bytes(width, height));
    const int captured =
        qvOsGuiCaptureScreen(0, 0, width, height, frozen.data(), uint32_t(frozen.size()));
    qvOsGuiCaptureRelease(); // one capture: the layer need not keep its image
    if (!captured || !m_path.Assign(path ? path : ""))
        return 0;
    m_frozen.swap(frozen);
    m_width = width;
    m_height = height;
    QVOsCursor* cross = qvOsGuiLoadCursor(QV_CURSOR_CROSS);
    if (!cross)
        return 0;
    QVOsWndCreate create;
    create.style = QV_WS_POPUP | QV_WS_TOPMOST | QV_WS_VISIBLE;
    create.width = int32_t(width);
    create.height = int32_t(height);
    create.title = kTitle;
    create.proc = &CQVSysCapScreen::WndProc;
    create.userData = reinterpret_cast<uintptr_t>(this);
    const QVOsWnd wnd = qvOsGuiCreate(create);
    if (!wnd) {
        qvOsGuiDestroyCursor(cross);
        return 0;
    }
    // Until m_wnd is set, WndProc drops whatever arrives for the new window, so the first picture
    // is painted here by hand. m_state is still 0, so Paint adds no band.
    m_wnd = wnd;
    m_cross = cross;
    m_owner = owner;
    m_param = param;
    Paint();
    m_previousCursor = qvOsGuiSetCursor(wnd, cross);
    qvOsGuiFocus(wnd);
    qvOsGuiSetCapture(wnd);
    qvOsGuiGrabKeyboard(wnd);
    // Set last, so a failure above leaves state 0 and Start can be tried again. The Escape block
    // is lifted only now that a newer press has led to a window.
    m_state = 1;
    m_escaped = false;
    return 1;
}

intptr_t CQVSysCapScreen::WndProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    // The default handler runs first because OnMessage may destroy the window through Clean. It
    // gets 0 in place of a close request, so a close does not end the capture behind this object's
    // back.
    const intptr_t r = qvOsGuiDefProc(wnd, message == QV_WM_CLOSE ? 0 : message, wParam, lParam);
    auto* self = reinterpret_cast<CQVSysCapScreen*>(qvOsGuiUserData(wnd));
    if (self && self->m_wnd == wnd)
        self->OnMessage(message, wParam, lParam);
    return r;
}

void CQVSysCapScreen::OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    switch (message) {
    case QV_WM_PAINT:
        Paint();
        break;
    case QV_WM_KEYDOWN:
        if (wParam == kEscape) {
            m_escaped = true;
            m_escapeSerial = qvOsGuiPressSerial();
            Clean(true, m_last);
        }
        break;
    case QV_WM_LBUTTONDOWN:
        if (m_state == 1) {
            m_start = m_last = PointOf(lParam);
            m_state = 2;
        }
        break;
    case QV_WM_MOUSEMOVE:
        if (m_state == 0)
            break;
        if (qvOsGuiGetCursor(m_wnd) != m_cross)
            m_previousCursor = qvOsGuiSetCursor(m_wnd, m_cross);
        if (m_state == 2) {
            // With a black pen the not-XOR mix inverts a pixel, so drawing the same band twice
            // restores it: 0x30 becomes 0xCF, then 0x30 again. m_last may therefore change only
            // between the two calls.
            DrawBand(); // erases the band drawn last
            m_last = PointOf(lParam);
            DrawBand();
        }
        break;
    case QV_WM_LBUTTONUP:
        if (m_state == 2) {
            DrawBand();
            Clean(false, PointOf(lParam));
        }
        break;
    default:
        break;
    }
}

void CQVSysCapScreen::Paint()
{
    QVOsDC* dc = qvOsGuiGetDC(m_wnd);
    if (!dc)
        return;
    QVOsRect all{0, 0, int32_t(m_width), int32_t(m_height)};
    qvOsGuiDrawRGB24(dc, all, m_frozen.data(), m_width, m_height,
                     uint32_t(qvOsGuiBGR24Bytes(m_width, 1)), 1);
    qvOsGuiReleaseDC(dc);
    // The picture just drawn wiped the band out, and the next DrawBand of a drag expects one there
    // to erase.
    if (m_state == 2)
        DrawBand();
}

void CQVSysCapScreen::DrawBand()
{
    QVOsDC* dc = qvOsGuiGetDC(m_wnd);
    if (!dc)
        return;
    const QVOsRect band{m_start.x, m_start.y, m_last.x, m_last.y};
    qvOsGuiRectangle(dc, band, QVOsPen{0x000000, 1}, QV_MIX_NOTXOR);
    qvOsGuiReleaseDC(dc);
}

void CQVSysCapScreen::Clean(bool cancel, QVOsPoint end)
{
    // The grabs end before the PNG is written, so the user is not held while the file is saved.
    qvOsGuiReleaseCapture();
    qvOsGuiUngrabKeyboard();
    int saved = 0;
    const QVOsWnd wnd = m_wnd;
    if (wnd) {
        m_wnd = 0; // no more messages reach this object
        qvOsGuiSetCursor(wnd, m_previousCursor);
        // Needs m_state still 2 and m_frozen still filled, so both are reset only further down.
        if (!cancel && m_state == 2)
            saved = CaptureImage(m_start, end);
        qvOsGuiSetUserData(wnd, 0);
        qvOsGuiDestroy(wnd);
    }
    if (m_cross) {
        qvOsGuiDestroyCursor(m_cross);
        m_cross = nullptr;
    }
    m_state = 0;
    m_frozen.clear();
    // Reported last, with the window gone and m_state 0, so this capture is closed when the
    // owner's code runs.
    if (saved && m_owner)
        m_owner->OnCapScreen(m_path.Str(), m_param);
    qvDebugOut("CQVSysCapScreen::Clean: end");
}

int CQVSysCapScreen::CaptureImage(QVOsPoint start, QVOsPoint end)
{
    // Only a drag to the right and downwards captures.
    if (!(start.x < end.x && start.y < end.y))
        return 0;
    // The end corner is exclusive. On a screen 1920 wide, a drag from x 1920 to 1930 is clamped to
    // an empty width and refused below.
    const int32_t x0 = start.x < 0 ? 0 : start.x, y0 = start.y < 0 ? 0 : start.y;
    const int32_t x1 = end.x > int32_t(m_width) ? int32_t(m_width) : end.x;
    const int32_t y1 = end.y > int32_t(m_height) ? int32_t(m_height) : end.y;
    if (x0 >= x1 || y0 >= y1)
        return 0;
    const uint32_t width = uint32_t(x1 - x0), height = uint32_t(y1 - y0);
    const uint32_t srcStride = qvOsGuiBGR24Bytes(m_width, 1);
    const uint32_t stride = uint32_t(qvBmpRowBytes(width, 24));
    // Zero-filled because the loop leaves the row padding alone: at width 5 it copies 15 bytes of
    // a 16-byte row.
    std::vector<uint8_t> block(size_t(stride) * height, 0);
    // Both pictures are bottom-up: output row r (from the bottom) is screen
    // row y1 - 1 - r.
    for (uint32_t r = 0; r < height; r++) {
        // For a drag from (100, 200) to (300, 260) on a 1920 x 1080 screen, r = 0 gives screen row
        // 259, which is stored row 820 of the frozen picture; r = 59 gives screen row 200, stored
        // row 879. The copy starts 300 bytes into each row.
        const uint32_t screenRow = uint32_t(y1) - 1 - r;
        const uint8_t* src =
            m_frozen.data() + size_t(m_height - 1 - screenRow) * srcStride + size_t(x0) * 3;
        memcpy(block.data() + size_t(r) * stride, src, size_t(width) * 3);
    }
    QVBitmapInfoHeader header{};
    header.size = sizeof(header);
    header.width = int32_t(width);
    header.height = int32_t(height);
    header.planes = 1;
    header.bitCount = 24;
    header.compression = QV_BI_RGB;
    header.sizeImage = uint32_t(block.size());
    CQVImagePng png;
    if (!png.SetBits(&header, block.data())) {
        qvDebugOut("CQVSysCapScreen::CaptureImage: Png set bmp failed");
        return 0;
    }
    // The path comes from the page: the file is written anew in its folder,
    // opened and checked inside the sandbox.
    CQVSandboxFile file;
    // Save writes to the path WriteByPath hands it, not to m_path. The capture counts as saved,
    // and is reported, only when both calls succeed.
    if (!file.Open(m_path.Str()) ||
        !file.WriteByPath(0666, [&](const char* path) { return png.Save(path) != 0; })) {
        qvDebugOut("CQVSysCapScreen::CaptureImage: Png save failed, path=%s", m_path.Str());
        return 0;
    }
    return 1;
}
