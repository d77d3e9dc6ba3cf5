// The X11 backend: one connection per process (XInitThreads), every Xlib
// call under one lock, events read by the layer's event thread and turned
// into the layer's messages: Expose, ConfigureNotify, buttons (4 and 5 as
// the wheel), motion, keys (virtual-key codes from a keysym table), focus,
// and WM_DELETE_WINDOW as WM_CLOSE. Surfaces are MIT-SHM images when the
// display has the extension (XShmPutImage), else client images
// (XPutImage). The screen is the root window (XShmGetImage, else
// XGetImage); input goes through XTEST.
//
// X errors (a host window that went away, a focus refused) never end the
// process: a handler records them and the call that met one fails.
#pragma once
#include <memory>

#include "IQVGuiBackend.h"

// The backend on the display named by DISPLAY; null when none opens or its
// default visual is not 24-bit true colour.
std::unique_ptr<IQVGuiBackend> qvGuiX11Open();

// Virtual-key code <-> X keysym (0 when the table has none).
uint32_t qvGuiX11KeysymOf(uint32_t virtualKey);
uint32_t qvGuiX11VirtualKeyOf(unsigned long keysym);
// The key message's lParam for a key event: repeat count 1, the scan code
// (keycode - 8), bit 24 for the keys a PC keyboard marks extended (right
// Ctrl and Alt, the arrows and the block above them, Num Lock, keypad
// divide and Enter, Print, the Windows and Menu keys), bit 30 when the key
// was already down (an auto-repeat) or goes up, bit 31 when it goes up.
uint32_t qvGuiX11KeyLParam(unsigned long keysym, uint32_t keycode, bool down, bool wasDown);
// The window message of an X button press or release (buttons 1 to 3, the
// wheel as buttons 4 and 5, presses only) or motion event: client
// coordinates (the wheel: screen coordinates) and MK_* flags. False for any
// other event. The event is an XEvent.
bool qvGuiX11MouseMessage(const void* event, uint32_t* message, uintptr_t* wParam,
                          intptr_t* lParam);
