// The screen module's vocabulary (extension 7, engine/media/screen): what
// the Screen class passes through ExtRead, ExtWrite and ExtCtrl, and the
// records it carries to its peer as the module builds them (little-endian:
// the class frames them, the module's bytes travel as they are).
//
// A capture instance ("Option.Direct" 0) gives numbered images (OnRead,
// offset = the number of an event 128); a viewer instance (Direct 1) draws
// the images written to it and queues its user's input records.
#pragma once
#include <cstdint>

// "Option.Direct".
enum : uint32_t {
    QV_SCREEN_DIRECT_CAPTURE = 0,
    QV_SCREEN_DIRECT_VIEWER = 1,
};

// Control codes (OnCtrl / ExtCtrl).
enum : uint32_t {
    QV_SCREEN_CTL_MOUSE_OUT = 0,     // out QVScreenMouse: the oldest queued mouse record
    QV_SCREEN_CTL_MOUSE_IN = 1,      // in QVScreenMouse: replayed on the shared screen
    QV_SCREEN_CTL_KEY_OUT = 2,       // out QVScreenKey: the oldest queued key record
    QV_SCREEN_CTL_KEY_IN = 3,        // in QVScreenKey: replayed on the shared screen
    QV_SCREEN_CTL_NOTICE = 6,        // viewer, in u32 then a NUL-terminated text: notice box
    QV_SCREEN_CTL_REFRESH = 7,       // the next pass sends every block that is not all zero
    QV_SCREEN_CTL_CAD = 8,           // capture: Ctrl+Alt+Del (logged, never injected)
    QV_SCREEN_CTL_DESKTOP = 9,       // capture: follow the input desktop
    QV_SCREEN_CTL_SWITCH = 10,       // viewer, in u32: the window's control switch
    QV_SCREEN_CTL_MENU_CAD = 11,     // viewer: raises event 133
    QV_SCREEN_CTL_MENU_DESKTOP = 12, // viewer: raises event 134
};

// Events (sub 0).
enum : uint32_t {
    QV_SCREEN_EV_Image = 128,      // capture: a new image, param its number
    QV_SCREEN_EV_Mouse = 129,      // viewer: a mouse record was queued
    QV_SCREEN_EV_Key = 130,        // viewer: a key record was queued
    QV_SCREEN_EV_Close = 132,      // viewer: its own window was asked to close
    QV_SCREEN_EV_CtrlAltDel = 133, // viewer: asks for Ctrl+Alt+Del on the shared screen
    QV_SCREEN_EV_Desktop = 134,    // viewer: asks the sharing side to follow its desktop
};

// Mouse record (8 bytes): x, y in pixels of the shared screen (y from the
// top), action (1 down, 2 up, 3 move, 4 wheel forward, 5 wheel back, 0
// none), button (1 left, 2 middle, 3 right, 4 wheel), modifiers (bit 0
// Ctrl, bit 1 Shift), 0.
struct QVScreenMouse {
    uint16_t x;
    uint16_t y;
    uint8_t action;
    uint8_t button;
    uint8_t modifiers;
    uint8_t zero;
};
static_assert(sizeof(QVScreenMouse) == 8, "wire record");

// Key record (8 bytes): virtual-key code, repeat count, action (1 down, 2
// up), extended-key flag.
struct QVScreenKey {
    uint32_t virtualKey;
    uint16_t repeat;
    uint8_t action;
    uint8_t extended;
};
static_assert(sizeof(QVScreenKey) == 8, "wire record");

// Sizes of the image and block records (little-endian u16 fields; the image
// header ends with a u32 uncompressed length).
constexpr uint32_t QV_SCREEN_IMAGE_HEAD = 12;
constexpr uint32_t QV_SCREEN_BLOCK_HEAD = 12;
constexpr uint32_t QV_SCREEN_BLOCK_SIDE = 16;
