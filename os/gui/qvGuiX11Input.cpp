// The X11 backend's input translation: virtual-key codes to and from X
// keysyms, the key messages' lParam and the mouse messages of X pointer
// events (CQVGuiX11.h). Pure functions of their arguments: no connection,
// no lock.
#include "CQVGuiX11.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "qvOsGui.h"

namespace {

struct KeyPair {
    uint32_t vk;
    unsigned long keysym;
};

constexpr KeyPair kKeys[] = {
    {0x08, XK_BackSpace},  {0x09, XK_Tab},         {0x0D, XK_Return},     {0x10, XK_Shift_L},
    {0x11, XK_Control_L},  {0x12, XK_Alt_L},       {0x13, XK_Pause},      {0x14, XK_Caps_Lock},
    {0x1B, XK_Escape},     {0x20, XK_space},       {0x21, XK_Prior},      {0x22, XK_Next},
    {0x23, XK_End},        {0x24, XK_Home},        {0x25, XK_Left},       {0x26, XK_Up},
    {0x27, XK_Right},      {0x28, XK_Down},        {0x2C, XK_Print},      {0x2D, XK_Insert},
    {0x2E, XK_Delete},     {0x5B, XK_Super_L},     {0x5D, XK_Menu},       {0x6A, XK_KP_Multiply},
    {0x6B, XK_KP_Add},     {0x6D, XK_KP_Subtract}, {0x6E, XK_KP_Decimal}, {0x6F, XK_KP_Divide},
    {0x90, XK_Num_Lock},   {0x91, XK_Scroll_Lock}, {0xBA, XK_semicolon},  {0xBB, XK_equal},
    {0xBC, XK_comma},      {0xBD, XK_minus},       {0xBE, XK_period},     {0xBF, XK_slash},
    {0xC0, XK_grave},      {0xDB, XK_bracketleft}, {0xDC, XK_backslash},  {0xDD, XK_bracketright},
    {0xDE, XK_apostrophe},
};

uintptr_t MouseFlags(unsigned int state)
{
    uintptr_t flags = 0;
    if (state & Button1Mask)
        flags |= QV_MK_LBUTTON;
    if (state & Button2Mask)
        flags |= QV_MK_MBUTTON;
    if (state & Button3Mask)
        flags |= QV_MK_RBUTTON;
    if (state & ShiftMask)
        flags |= QV_MK_SHIFT;
    if (state & ControlMask)
        flags |= QV_MK_CONTROL;
    return flags;
}

uintptr_t ButtonFlag(unsigned int button)
{
    return button == 1 ? QV_MK_LBUTTON : button == 2 ? QV_MK_MBUTTON : QV_MK_RBUTTON;
}

} // namespace

uint32_t qvGuiX11KeysymOf(uint32_t vk)
{
    if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z'))
        return vk >= 'A' ? XK_a + (vk - 'A') : vk; // keysyms of digits are ASCII
    if (vk >= 0x70 && vk <= 0x87)
        return XK_F1 + (vk - 0x70);
    if (vk >= 0x60 && vk <= 0x69)
        return XK_KP_0 + (vk - 0x60);
    for (const KeyPair& k : kKeys)
        if (k.vk == vk)
            return uint32_t(k.keysym);
    return 0;
}

uint32_t qvGuiX11VirtualKeyOf(unsigned long keysym)
{
    if (keysym >= XK_a && keysym <= XK_z)
        return uint32_t('A' + (keysym - XK_a));
    if (keysym >= XK_A && keysym <= XK_Z)
        return uint32_t(keysym);
    if (keysym >= XK_0 && keysym <= XK_9)
        return uint32_t(keysym);
    if (keysym >= XK_F1 && keysym <= XK_F24)
        return uint32_t(0x70 + (keysym - XK_F1));
    if (keysym >= XK_KP_0 && keysym <= XK_KP_9)
        return uint32_t(0x60 + (keysym - XK_KP_0));
    if (keysym == XK_Shift_R)
        return 0x10;
    if (keysym == XK_Control_R)
        return 0x11;
    if (keysym == XK_Alt_R)
        return 0x12;
    for (const KeyPair& k : kKeys)
        if (k.keysym == keysym)
            return k.vk;
    return 0;
}

uint32_t qvGuiX11KeyLParam(unsigned long keysym, uint32_t keycode, bool down, bool wasDown)
{
    static constexpr unsigned long kExtended[] = {
        XK_Control_R, XK_Alt_R, XK_Insert,  XK_Delete,  XK_Home, XK_End,      XK_Prior,
        XK_Next,      XK_Left,  XK_Up,      XK_Right,   XK_Down, XK_Num_Lock, XK_KP_Divide,
        XK_KP_Enter,  XK_Print, XK_Super_L, XK_Super_R, XK_Menu,
    };
    const uint32_t scan = keycode >= 8 ? (keycode - 8) & 0xFF : 0;
    uint32_t lParam = 1 | scan << 16; // one stroke: X sends each repeat apart
    for (unsigned long k : kExtended)
        if (k == keysym)
            lParam |= 1u << 24;
    if (!down)
        lParam |= 0xC0000000u;
    else if (wasDown)
        lParam |= 0x40000000u;
    return lParam;
}

bool qvGuiX11MouseMessage(const void* event, uint32_t* message, uintptr_t* wParam, intptr_t* lParam)
{
    const XEvent& ev = *static_cast<const XEvent*>(event);
    if (ev.type == MotionNotify) {
        const XMotionEvent& e = ev.xmotion;
        *message = QV_WM_MOUSEMOVE;
        *wParam = MouseFlags(e.state);
        *lParam = qvOsGuiMakeLParam(e.x, e.y);
        return true;
    }
    if (ev.type != ButtonPress && ev.type != ButtonRelease)
        return false;
    const XButtonEvent& e = ev.xbutton;
    const bool down = ev.type == ButtonPress;
    if (e.button == 4 || e.button == 5) {
        if (!down)
            return false;
        const int delta = e.button == 4 ? 120 : -120;
        *message = QV_WM_MOUSEWHEEL;
        *wParam = MouseFlags(e.state) | (uintptr_t(uint16_t(int16_t(delta))) << 16);
        *lParam = qvOsGuiMakeLParam(e.x_root, e.y_root);
        return true;
    }
    if (e.button < 1 || e.button > 3)
        return false;
    static constexpr uint32_t kDown[] = {QV_WM_LBUTTONDOWN, QV_WM_MBUTTONDOWN, QV_WM_RBUTTONDOWN};
    static constexpr uint32_t kUp[] = {QV_WM_LBUTTONUP, QV_WM_MBUTTONUP, QV_WM_RBUTTONUP};
    // The state is the one before the event.
    uintptr_t flags = MouseFlags(e.state);
    flags = down ? (flags | ButtonFlag(e.button)) : (flags & ~ButtonFlag(e.button));
    *message = down ? kDown[e.button - 1] : kUp[e.button - 1];
    *wParam = flags;
    *lParam = qvOsGuiMakeLParam(e.x, e.y);
    return true;
}
