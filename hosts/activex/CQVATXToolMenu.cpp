// The tool's tray icon (set, deleted, flashing, clicked), popup menus built
// from item lists, their pictures, and the choice of an item.
#include <strings.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "CQVATXCtrl.h"
#include "CQVATXTool.h"
#include "CQVATXWindow.h"
#include "CQVImageBmp.h"
#include "CQVSandbox.h"
#include "CTrayIcon.h"
#include "IQVOMLParser.h"
#include "qvATXResource.h"
#include "qvHostControl.h"
#include "qvOML.h"

namespace {

constexpr uint32_t QV_WM_MENUCOMMAND = 0x0126;

// A parser of the tool's own, as each menu operation makes one.
struct Parser {
    // The parser may be null, so users test p before the first call; the destructor deletes it on
    // every return path.
    Parser() : p(qvOMLNew()) { }
    ~Parser()
    {
        if (p)
            p->Delete();
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    IQVOMLParser* const p;
};

std::string Text(const char* text)
{
    return text ? text : "";
}

// A BMP file as a picture of side x side pixels (nearest pixels, opaque).
QVOsImage* LoadBitmap(const std::string& path, uint32_t side)
{
    CQVImageBmp bmp;
    QVBitmapInfoHeader header{};
    if (!bmp.Load(path.c_str()) || !bmp.GetBits(&header, nullptr) || header.width <= 0 ||
        header.height == 0 || (header.bitCount != 24 && header.bitCount != 32))
        return nullptr;
    // The first GetBits call, without a buffer, fills in the header; its sizeImage sizes the
    // buffer for the second call, which fetches the pixels.
    std::vector<uint8_t> pixels(header.sizeImage);
    if (!bmp.GetBits(&header, pixels.data()))
        return nullptr;
    const uint32_t width = uint32_t(header.width);
    const uint32_t height = uint32_t(header.height < 0 ? -header.height : header.height);
    const uint64_t stride = qvBmpRowBytes(width, header.bitCount);
    // The rows must fit the buffer before the loops index it, because the offsets below come from
    // the header's width and height.
    if (!qvBmpRowsFit(height, stride, pixels.size()))
        return nullptr;
    std::vector<uint32_t> argb(size_t(side) * side);
    for (uint32_t y = 0; y < side; ++y) {
        // Scales by integer division, with a 64-bit product so that large heights do not overflow.
        // For a height of 128 and a side of 64, y = 10 reads source row 20, which in a bottom-up
        // file is stored as row 107.
        const uint32_t sy = uint32_t(uint64_t(y) * height / side);
        const uint32_t row = header.height > 0 ? height - 1 - sy : sy; // bottom-up rows
        for (uint32_t x = 0; x < side; ++x) {
            const uint32_t sx = uint32_t(uint64_t(x) * width / side);
            // Pixels are stored blue, green, red, so p[2] is the red byte. The fourth byte of a
            // 32-bit pixel is ignored and alpha is set to 255.
            const uint8_t* p = pixels.data() + row * stride + size_t(sx) * (header.bitCount / 8);
            argb[size_t(y) * side + x] =
                0xFF000000u | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
        }
    }
    return qvOsGuiCreateImage(argb.data(), side, side);
}

} // namespace

// ---- Tray icon ----------------------------------------------------------------------------

QVOsImage* CQVATXTool::LoadIconFile(const std::string& path)
{
    // A path from the page: only a file inside the sandbox loads, read as
    // opened in its folder there (never through a link at its name).
    QVOsImage* icon = nullptr;
    qvSandboxReadByPath(path.c_str(), [&](const char* opened) {
        return (icon = qvOsGuiLoadIconFile(opened)) != nullptr;
    });
    return icon;
}

int CQVATXTool::TraySet(const char* iconPath, const char* tip, const char* menuList)
{
    const std::string path = Text(iconPath);
    // The same path again keeps the current picture without reading the file. A file that does not
    // load is replaced by the module icon, yet its path is still remembered, so repeating it does
    // not try the file again.
    if (!path.empty() && path != m_trayIconPath) {
        std::unique_ptr<QVOsImage, ImageFree> icon(LoadIconFile(path));
        if (!icon)
            icon.reset(qvATXLoadIcon(QV_ATX_ICON_MODULE));
        if (!icon)
            return 0;
        if (m_tray) {
            m_tray->SetIcon(icon.get());
            m_tray->SetTip(Text(tip).c_str());
        } else {
            m_tray =
                std::make_unique<CTrayIcon>(Window(), QV_WM_TRAY, Text(tip).c_str(), icon.get(), 0);
        }
        // The tray is switched to the new picture before this assignment destroys the old one, so
        // it does not keep a pointer to a freed image.
        m_icon = std::move(icon); // the old picture goes
        m_trayIconPath = path;
    }
    // An empty tip or list here leaves the earlier one in place; only a change of picture, above,
    // sets the tip even when it is empty.
    if (tip && *tip && m_tray)
        m_tray->SetTip(tip);
    if (menuList && *menuList)
        m_trayMenuList = menuList;
    return 1;
}

void CQVATXTool::TrayDelete()
{
    // Flashing ends first, while the tray and its own picture still exist, because stopping puts
    // that picture back. The tray then goes before m_icon, whose image it was given. Clearing the
    // path lets a later TraySet load the same file again.
    TrayFlash(false);
    if (m_tray) {
        m_tray->Delete();
        m_tray.reset();
        m_icon.reset();
    }
    m_trayIconPath.clear();
    m_trayMenuList.clear();
}

int CQVATXTool::TrayFlash(bool start)
{
    if (!m_tray)
        return 0;
    if (!start) {
        if (m_flashTimer) {
            qvOsGuiKillTimer(Window(), m_flashTimer);
            // The tray gets its own picture back before the flash picture is destroyed.
            m_tray->SetIcon(m_icon.get());
            m_flashIcon.reset();
            m_flashTimer = 0;
            m_flashState = 0;
        }
        return 1;
    }
    if (m_flashTimer)
        return 1;
    m_flashIcon.reset(qvATXLoadIcon(QV_ATX_ICON_FLASH));
    if (!m_flashIcon)
        return 0;
    if (!qvOsGuiSetTimer(Window(), kFlashTimer, kFlashMs)) {
        // Without a timer the flash picture is released, so m_flashIcon is held only while
        // flashing.
        m_flashIcon.reset();
        return 0;
    }
    m_flashTimer = kFlashTimer;
    m_tray->SetIcon(m_flashIcon.get());
    // State 0 means the flash picture is showing. The first tick, 500 ms later, therefore shows
    // the tray's own picture and sets state 1, and the next tick reverses that.
    m_flashState = 0;
    return 1;
}

void CQVATXTool::OnFlashTick()
{
    if (!m_tray || !m_flashTimer)
        return;
    if (m_flashState == 0) {
        m_tray->SetIcon(m_icon.get());
        m_flashState = 1;
    } else {
        m_tray->SetIcon(m_flashIcon.get());
        m_flashState = 0;
    }
}

void CQVATXTool::OnTrayNotify(uintptr_t, intptr_t lParam)
{
    // The low 16 bits of lParam hold the mouse message. Buttons act on release: left raises the
    // event for the page, right opens the tray's menu list.
    const uint32_t mouse = uint32_t(lParam) & 0xFFFF;
    if (mouse == QV_WM_LBUTTONUP)
        RaiseEvent(kEventTrayClick, "");
    else if (mouse == QV_WM_RBUTTONUP)
        PopupMenu(m_trayMenuList.c_str());
}

std::string CQVATXTool::ItemList(IQVOMLParser* parser, IQVString* param)
{
    IQVString* items = parser->GetEle(param, "MenuItem.", kMaxItems, 0);
    if (!items)
        return "";
    // The text is copied out before the parser's string is deleted.
    std::string list = items->Str();
    items->Delete();
    return list;
}

void CQVATXTool::CmdTrayIcon(IQVOMLParser* parser, IQVString* param)
{
    auto content = [&](const char* name) { return Text(parser->GetContent(param, name)); };
    const std::string act = content("Act");
    const std::string icon = content("Icon");
    const std::string tip = content("ToolTip");
    const std::string list = ItemList(parser, param);
    // Act is matched with case, unlike the command names; other values do nothing.
    if (act == "Set")
        TraySet(icon.c_str(), tip.c_str(), list.c_str());
    else if (act == "Delete")
        TrayDelete();
    else if (act == "FlashStart")
        TrayFlash(true);
    else if (act == "FlashStop")
        TrayFlash(false);
}

// ---- Popup menus --------------------------------------------------------------------------

void CQVATXTool::CmdPopupMenu(IQVOMLParser* parser, IQVString* param)
{
    PopupMenu(ItemList(parser, param).c_str());
}

int CQVATXTool::PopupMenu(const char* list)
{
    Parser parser;
    QVHostString text(list);
    if (!parser.p || !text.s)
        return 0;
    std::vector<std::string> texts;
    std::vector<QVOsMenuItem> items;
    // Reads one element per pass until GetEle finds none at that position; elements from position
    // 256 on are not read.
    for (uint32_t position = 0; position < kMaxItems; ++position) {
        IQVString* item = parser.p->GetEle(text.s, "", 1, position);
        if (!item)
            break;
        const std::string txt = Text(parser.p->GetContent(item, ".Txt"));
        const std::string img = Text(parser.p->GetContent(item, ".Img"));
        item->Delete();
        // Each element adds one entry, separators included, so an item's menu position equals its
        // position in the list. OnMenuCommand relies on this to find the chosen element.
        texts.push_back(txt);
        QVOsMenuItem entry{0, nullptr, txt.empty() ? QV_MENU_SEPARATOR : 0u};
        if (!txt.empty() && strcasecmp(img.c_str(), "check") == 0)
            entry.flags |= QV_MENU_CHECKED;
        else if (!txt.empty() && !img.empty())
            entry.image = MenuImageLoad(img);
        items.push_back(entry);
    }
    if (items.empty())
        return 0;
    // The text pointers are set only once the vector is complete, since growing it moves the
    // strings and would leave earlier pointers dangling.
    for (size_t i = 0; i < items.size(); ++i)
        items[i].text = texts[i].c_str();
    int32_t x = 0, y = 0;
    qvOsGuiCursorPos(&x, &y);
    // A choice comes back as WM_MENUCOMMAND with the item's position, looked
    // up in the list kept here.
    if (!qvOsGuiMenuPopup(Window(), x, y, items.data(), uint32_t(items.size()), QV_WM_MENUCOMMAND,
                          QV_MENU_NOTIFYBYPOS))
        return 0;
    // Replaced only after the menu shows, so a failed popup leaves the list of the previous menu.
    m_menuList = Text(list);
    return 1;
}

const QVOsImage* CQVATXTool::MenuImageLoad(const std::string& path)
{
    // Paths match without regard to case. A failed load is cached too, as null, so a missing
    // picture is tried once and its item appears without one until Clean. The cache owns the
    // images; callers only borrow the pointer.
    for (const MenuImage& loaded : m_menuImages)
        if (strcasecmp(loaded.path.c_str(), path.c_str()) == 0)
            return loaded.image;
    // A path from the page: only a file inside the sandbox loads, as above.
    QVOsImage* image = nullptr;
    qvSandboxReadByPath(path.c_str(), [&](const char* opened) {
        return (image = LoadBitmap(opened, kMenuImageSide)) != nullptr;
    });
    m_menuImages.push_back(MenuImage{path, image});
    return image;
}

void CQVATXTool::FreeMenuImages()
{
    for (MenuImage& loaded : m_menuImages)
        qvOsGuiDestroyImage(loaded.image);
    m_menuImages.clear();
}

void CQVATXTool::OnMenuCommand(uint32_t position)
{
    Parser parser;
    QVHostString text(m_menuList.c_str());
    if (!parser.p || !text.s)
        return;
    // Uses the same empty name and count of 1 as PopupMenu, so the position picks the same
    // element.
    IQVString* item = parser.p->GetEle(text.s, "", 1, position);
    if (!item)
        return;
    // The name and the Opt content, both escaped: the event is an OML text.
    CQVStrBuf name, opt;
    // Name and Opt are copied before the item is deleted below.
    name.Assign(Text(parser.p->GetName(item, "")).c_str());
    opt.Assign(Text(parser.p->GetContent(item, ".Opt")).c_str());
    item->Delete();
    if (!qvOMLEncode(name) || !qvOMLEncode(opt))
        return;
    // An item named open with Opt 7 raises (open){7}; without Opt the braces are empty.
    RaiseEvent(kEventMenuItem, "(" + std::string(name.Str()) + "){" + opt.Str() + "}");
}
