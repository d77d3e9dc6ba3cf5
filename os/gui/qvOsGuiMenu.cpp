// Popup menus: a top-most popup window owned by the caller's thread that
// lists its items (text, check mark, picture, separators), follows the
// keyboard and the pointer, and posts the chosen item's id or position to
// its owner.
#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "qvGuiImage.h"
#include "qvOsGui.h"
#include "qvOsGuiDesktop.h"

namespace {

constexpr int32_t kItemHeight = 24;
constexpr int32_t kSeparatorHeight = 9;
constexpr int32_t kTextWidth = 212;
constexpr int32_t kMarkWidth = 28; // room for the check mark
constexpr int32_t kImagePad = 4;   // around an item's picture
constexpr uint32_t kTextPx = 15;
constexpr uint32_t kBack = 0xF0F0F0, kInk = 0x000000, kHot = 0x3070C0, kHotInk = 0xFFFFFF;
constexpr uint32_t kVkReturn = 0x0D, kVkEscape = 0x1B, kVkUp = 0x26, kVkDown = 0x28;

// Built by qvOsGuiMenuPopup, handed to the window as its user data and deleted on QV_WM_DESTROY.
// The three vectors run in parallel: entry i of each belongs to the same item.
struct Menu {
    QVOsWnd owner;
    uint32_t message;
    uint32_t style;
    std::vector<QVOsMenuItem> items;
    std::vector<std::string> texts;                                       // the items' texts, owned
    std::vector<std::unique_ptr<QVOsImage, void (*)(QVOsImage*)>> images; // owned, or null
    // Grows to the widest picture plus kImagePad on both sides: a picture 40 wide makes it 48.
    int32_t markWidth = kMarkWidth; // the column before the texts
    // The highlighted row, or -1 for none; Paint, Step and the Return key all work from it.
    int32_t hot = -1;
};

// A picture raises its row only when it needs more than kItemHeight: 16 high still gives 24, 20
// high gives 28.
int32_t ItemHeight(const Menu& m, size_t index)
{
    if (m.items[index].flags & QV_MENU_SEPARATOR)
        return kSeparatorHeight;
    const QVOsImage* image = m.images[index].get();
    return image ? std::max(kItemHeight, int32_t(image->height) + 2 * kImagePad) : kItemHeight;
}

int32_t Width(const Menu& m)
{
    return m.markWidth + kTextWidth;
}

int32_t ItemTop(const Menu& m, size_t index)
{
    int32_t top = 0;
    for (size_t i = 0; i < index; ++i)
        top += ItemHeight(m, i);
    return top;
}

// Adds up row heights from the top until y falls inside one. A row's lower edge belongs to the
// next row, so with plain items y = 23 is row 0 and y = 24 is row 1. Separators and points outside
// the rows give -1.
int32_t ItemAt(const Menu& m, int32_t y)
{
    for (size_t i = 0, top = 0; i < m.items.size(); ++i) {
        const int32_t h = ItemHeight(m, i);
        if (y >= int32_t(top) && y < int32_t(top) + h)
            return (m.items[i].flags & QV_MENU_SEPARATOR) ? -1 : int32_t(i);
        top += size_t(h);
    }
    return -1;
}

Menu* MenuOf(QVOsWnd wnd)
{
    return reinterpret_cast<Menu*>(qvOsGuiUserData(wnd));
}

void Paint(QVOsWnd wnd, const Menu& m)
{
    QVOsRect client{};
    QVOsDC* dc = qvOsGuiGetDC(wnd);
    if (!dc || !qvOsGuiClientRect(wnd, &client)) {
        qvOsGuiReleaseDC(dc);
        return;
    }
    const int32_t width = Width(m);
    qvOsGuiFill(dc, client, kBack);
    // The step sits in the loop header so that the separator's continue still moves top down, and
    // it reads row i's height before i advances.
    for (size_t i = 0, top = 0; i < m.items.size(); top += size_t(ItemHeight(m, i)), ++i) {
        const int32_t y = int32_t(top), h = ItemHeight(m, i);
        if (m.items[i].flags & QV_MENU_SEPARATOR) {
            qvOsGuiFill(dc, QVOsRect{4, y + 4, width - 4, y + 5}, 0xA0A0A0);
            continue;
        }
        const bool hot = int32_t(i) == m.hot;
        if (hot)
            qvOsGuiFill(dc, QVOsRect{0, y, width, y + h}, kHot);
        const uint32_t ink = hot ? kHotInk : kInk;
        // A picture takes the place of the check mark, so a checked item with a picture shows only
        // the picture.
        if (const QVOsImage* image = m.images[i].get()) {
            // Centred in the row: a picture 10 high in a row of 24 starts 7 below the row's top.
            const int32_t left = kImagePad, imageTop = y + (h - int32_t(image->height)) / 2;
            qvGuiDrawImage(dc,
                           QVOsRect{left, imageTop, left + int32_t(image->width),
                                    imageTop + int32_t(image->height)},
                           *image, hot ? kHot : kBack);
        } else if (m.items[i].flags & QV_MENU_CHECKED) {
            qvOsGuiDrawText(dc, QVOsRect{0, y, m.markWidth, y + h}, "\xE2\x9C\x93", ink, kTextPx,
                            QV_TEXT_CENTER);
        }
        qvOsGuiDrawText(dc, QVOsRect{m.markWidth, y, width, y + h}, m.texts[i].c_str(), ink,
                        kTextPx, QV_TEXT_LEFT);
    }
    // The border comes last because a highlighted row is filled over the full width and would
    // cover it.
    qvOsGuiFill(dc, QVOsRect{0, 0, width, 1}, 0x808080);
    qvOsGuiFill(dc, QVOsRect{0, client.bottom - 1, width, client.bottom}, 0x808080);
    qvOsGuiFill(dc, QVOsRect{0, 0, 1, client.bottom}, 0x808080);
    qvOsGuiFill(dc, QVOsRect{width - 1, 0, width, client.bottom}, 0x808080);
    qvOsGuiReleaseDC(dc);
}

// Closes the menu whatever the index is, but posts only for a real item. The post has to come
// first: destroying the window leads to QV_WM_DESTROY, which deletes m.
void Choose(QVOsWnd wnd, Menu* m, int32_t index)
{
    if (index >= 0 && size_t(index) < m->items.size() &&
        !(m->items[size_t(index)].flags & QV_MENU_SEPARATOR)) {
        // For the third item with id 40 this is 2 under QV_MENU_NOTIFYBYPOS and 40 otherwise.
        const uintptr_t which =
            (m->style & QV_MENU_NOTIFYBYPOS) ? uintptr_t(index) : m->items[size_t(index)].id;
        qvOsGuiPost(m->owner, m->message, which, 0);
    }
    qvOsGuiDestroy(wnd);
}

// Moves the highlight to the next item that is not a separator, wrapping at the ends. It tries at
// most n rows, so a menu made only of separators leaves hot unchanged instead of looping forever.
void Step(Menu* m, int32_t dir)
{
    const int32_t n = int32_t(m->items.size());
    for (int32_t k = 0, i = m->hot; k < n; ++k) {
        // Adding n keeps the remainder from going negative: up from row 0 of 5 is (0 - 1 + 5) % 5
        // = 4.
        i = (i + dir + n) % n;
        if (!(m->items[size_t(i)].flags & QV_MENU_SEPARATOR)) {
            m->hot = i;
            return;
        }
    }
}

intptr_t MenuProc(QVOsWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    Menu* m = MenuOf(wnd);
    // There is no Menu once QV_WM_DESTROY has cleared the user data, so later messages take the
    // default path.
    if (!m)
        return qvOsGuiDefProc(wnd, message, wParam, lParam);
    switch (message) {
    case QV_WM_PAINT:
        qvOsGuiTakeInvalid(wnd, nullptr);
        Paint(wnd, *m);
        return 0;
    case QV_WM_MOUSEMOVE: {
        const int32_t hot = ItemAt(*m, qvOsGuiHighWord(lParam));
        // Repaints only when the row changes, not on each move within one.
        if (hot != m->hot) {
            m->hot = hot;
            qvOsGuiInvalidate(wnd, nullptr);
        }
        return 0;
    }
    case QV_WM_LBUTTONUP: {
        // A separator does not close the menu.
        const int32_t index = ItemAt(*m, qvOsGuiHighWord(lParam));
        // Choose would close the window even for -1, so a release on a separator has to be stopped
        // here.
        if (index >= 0)
            Choose(wnd, m, index);
        return 0;
    }
    case QV_WM_KEYDOWN:
        if (wParam == kVkUp || wParam == kVkDown) {
            Step(m, wParam == kVkUp ? -1 : 1);
            qvOsGuiInvalidate(wnd, nullptr);
        } else if (wParam == kVkReturn) {
            // With nothing highlighted hot is -1, and Return closes the menu without posting.
            Choose(wnd, m, m->hot);
        } else if (wParam == kVkEscape) {
            qvOsGuiDestroy(wnd);
        }
        return 0;
    case QV_WM_KILLFOCUS:
    case QV_WM_CLOSE:
        qvOsGuiDestroy(wnd);
        return 0;
    case QV_WM_DESTROY:
        // Cleared before the delete, so that a later message finds null in MenuOf and not a freed
        // pointer.
        qvOsGuiSetUserData(wnd, 0);
        delete m;
        return 0;
    default:
        return qvOsGuiDefProc(wnd, message, wParam, lParam);
    }
}

} // namespace

// Returns the menu's window, or 0 when the arguments are refused, memory runs out or the window
// cannot be made. The choice arrives later as a posted message; a menu that is dismissed posts
// nothing.
QVOsWnd qvOsGuiMenuPopup(QVOsWnd owner, int32_t x, int32_t y, const QVOsMenuItem* items,
                         uint32_t count, uint32_t message, uint32_t style)
{
    if (!qvOsGuiIsWindow(owner) || !items || count == 0 || count > QV_MENU_MAX)
        return 0;
    // Owns the menu through the early returns below, until the window takes it over.
    std::unique_ptr<Menu> m(new (std::nothrow) Menu);
    if (!m)
        return 0;
    m->owner = owner;
    m->message = message;
    m->style = style;
    try {
        for (uint32_t i = 0; i < count; ++i) {
            m->texts.emplace_back(items[i].text ? items[i].text : "");
            m->items.push_back(items[i]);
            m->images.emplace_back(qvOsGuiCopyImage(items[i].image), &qvOsGuiDestroyImage);
            if (const QVOsImage* image = m->images.back().get())
                m->markWidth = std::max(m->markWidth, int32_t(image->width) + 2 * kImagePad);
        }
    } catch (const std::bad_alloc&) {
        return 0;
    }
    // The pointers are set only after the vectors have stopped growing: a short std::string keeps
    // its characters inside the object, so a reallocation of texts would leave earlier c_str()
    // results dangling.
    for (size_t i = 0; i < m->items.size(); ++i) {
        m->items[i].text = m->texts[i].c_str();
        m->items[i].image = m->images[i].get();
    }
    QVOsWndCreate create;
    create.style = QV_WS_POPUP | QV_WS_TOPMOST | QV_WS_VISIBLE;
    create.width = Width(*m);
    // The top of the row after the last one is the sum of all the heights.
    create.height = ItemTop(*m, m->items.size());
    // Kept on the screen, as a menu opened near its edge is.
    uint32_t screenWidth = 0, screenHeight = 0;
    if (qvOsGuiScreenSize(&screenWidth, &screenHeight)) {
        // The outer max wins, so a menu wider than the screen starts at 0. On a screen 1000 wide,
        // a menu 240 wide asked for at 900 opens at 760.
        x = std::max(0, std::min(x, int32_t(screenWidth) - create.width));
        y = std::max(0, std::min(y, int32_t(screenHeight) - create.height));
    }
    create.x = x;
    create.y = y;
    create.proc = &MenuProc;
    create.userData = reinterpret_cast<uintptr_t>(m.get());
    const QVOsWnd wnd = qvOsGuiCreate(create);
    if (!wnd)
        return 0;
    m.release(); // the window's now; freed on WM_DESTROY
    // The menu needs the focus to get keys, and closes when it loses it.
    qvOsGuiFocus(wnd);
    return wnd;
}
