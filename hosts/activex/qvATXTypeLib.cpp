/*
 * Holds the control's identifiers and the two tables behind its dispatch interface. One table
 * describes members by dispatch id, the other turns names into ids. A caller with a name can go
 * through qvATXLookup to the id and from there through qvATXMember to the description. Both search
 * from the front and answer DISPID_UNKNOWN or null when nothing matches. The tables are constant,
 * so the pointers handed out stay valid while the module is loaded.
 */
#include "qvATXTypeLib.h"

// The registration code writes these ids out as key names and values. Changing one leaves existing
// registrations pointing at an id the module no longer uses.
const GUID LIBID_QVATXLib = {
    0xE5CA2033, 0x560C, 0x43B4, {0xA3, 0xFF, 0x1A, 0xA2, 0x68, 0x5D, 0x5D, 0x22}};
const GUID DIID__DqvATX = {
    0x793ED690, 0x43FD, 0x4626, {0xA9, 0x8D, 0xEB, 0xFC, 0xF6, 0x63, 0xB7, 0x3F}};
const GUID DIID__DqvATXEvents = {
    0x23D0A387, 0xC653, 0x4CB5, {0x99, 0x69, 0xED, 0x3E, 0x21, 0xE0, 0xE2, 0x6A}};
const GUID CLSID_qvATX = {
    0xFFC9369F, 0xA8D9, 0x4598, {0x8E, 0x22, 0xED, 0x07, 0xC7, 0x62, 0x8B, 0xFC}};
const GUID CLSID_qvATXPropPage = {
    0x16D18B50, 0x2613, 0x41DE, {0xA4, 0x31, 0x10, 0x2C, 0xB7, 0xEE, 0xF0, 0x05}};
// The two category ids belong to the component model, not to this module; hosts look for exactly
// these values.
const GUID CATID_SafeForScripting = {
    0x7DD95801, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};
const GUID CATID_SafeForInitializing = {
    0x7DD95802, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};

namespace {

using K = QVATXKind;
constexpr QVATXType T = QVATXType::Text;
constexpr QVATXType I = QVATXType::Int;
constexpr QVATXType O = QVATXType::Object;
constexpr QVATXType N = QVATXType::None;

// The number after the kind must agree with both lists that follow: ObjectExtReply has 4, with
// four types and four names. Clients may have stored the ids, so a new member takes an unused one
// and the old ones keep theirs.
const QVATXMember kMembers[] = {
    {1, "Class", K::TextProperty, 1, {T}, {"Class"}, T},
    {2, "Local", K::TextProperty, 1, {T}, {"Local"}, T},
    {3, "Server", K::TextProperty, 1, {T}, {"Server"}, T},
    {4, "OnExtRequest", K::CallbackProperty, 1, {O}, {"OnExtRequest"}, O},
    {5, "OnReply", K::CallbackProperty, 1, {O}, {"OnReply"}, O},
    {6, "Control", K::TextProperty, 1, {T}, {"Control"}, T},
    {7, "Node", K::TextProperty, 1, {T}, {"Node"}, T},
    {8, "omlEncode", K::Method, 1, {T}, {"lpszEle"}, T},
    {9, "omlDecode", K::Method, 1, {T}, {"lpszEle"}, T},
    {10, "omlSetName", K::Method, 3, {T, T, T}, {"lpszEle", "lpszPath", "lpszName"}, T},
    {11, "omlSetClass", K::Method, 3, {T, T, T}, {"lpszEle", "lpszPath", "lpszClass"}, T},
    {12, "omlSetContent", K::Method, 3, {T, T, T}, {"lpszEle", "lpszPath", "lpszContent"}, T},
    {13, "omlNewEle", K::Method, 3, {T, T, T}, {"lpszName", "lpszClass", "lpszContent"}, T},
    {14, "omlGetEle", K::Method, 4, {T, T, I, I}, {"lpszEle", "lpszPath", "uSize", "uPos"}, T},
    {15, "omlDeleteEle", K::Method, 4, {T, T, I, I}, {"lpszEle", "lpszPath", "uSize", "uPos"}, T},
    {16, "omlGetName", K::Method, 2, {T, T}, {"lpszEle", "lpszPath"}, T},
    {17, "omlGetClass", K::Method, 2, {T, T}, {"lpszEle", "lpszPath"}, T},
    {18, "omlGetContent", K::Method, 2, {T, T}, {"lpszEle", "lpszPath"}, T},
    {19, "utilGetWndRect", K::Method, 0, {}, {}, T},
    {20, "ObjectDelete", K::Method, 1, {T}, {"lpszObj"}, N},
    {21, "ObjectGetClass", K::Method, 1, {T}, {"lpszObj"}, T},
    {22, "ObjectSetGroup", K::Method, 2, {T, T}, {"lpszObj", "lpszGroup"}, I},
    {23, "ObjectGetGroup", K::Method, 1, {T}, {"lpszObj"}, T},
    {24, "ObjectSync", K::Method, 3, {T, T, I}, {"lpszObj", "lpszPeer", "uAction"}, I},
    {25,
     "ObjectRequest",
     K::Method,
     4,
     {T, I, T, T},
     {"lpszObj", "uMethod", "lpszIn", "lpszParam"},
     I},
    {26,
     "ObjectExtReply",
     K::Method,
     4,
     {T, I, T, I},
     {"lpszObj", "uErrCode", "lpszOut", "uHandle"},
     I},
    {27,
     "ObjectAdd",
     K::Method,
     4,
     {T, T, T, I},
     {"lpszName", "lpszClass", "lpszGroup", "uFlag"},
     I},
    {28, "Start", K::Method, 1, {I}, {"uOption"}, I},
    {29, "utilCmd", K::Method, 2, {T, T}, {"lpszCmd", "lpszParam"}, T},
    {30, "ObjectEnum", K::Method, 2, {T, T}, {"lpszObject", "lpszClass"}, T},
    {31, "Relay", K::TextProperty, 1, {T}, {"Relay"}, T},
    {32, "PumpMessage", K::Method, 1, {I}, {"uLoop"}, I},
    {33,
     "omlInsertEle",
     K::Method,
     6,
     {T, T, I, T, T, T},
     {"lpszEle", "lpszPath", "uPos", "lpszName", "lpszClass", "lpszContent"},
     T},
    {DISPID_ABOUTBOX, "AboutBox", K::Method, 0, {}, {}, N},
};

// Rows need not follow the order of the ids, as each name occurs once. omlSetName and AboutBox
// have no row, so they are reached by id only and a lookup by name gives DISPID_UNKNOWN.
const QVATXName kNames[] = {
    {"Class", 1},
    {"Local", 2},
    {"Server", 3},
    {"Control", 6},
    {"Node", 7},
    {"OnExtRequest", 4},
    {"OnReply", 5},
    {"ObjectAdd", 27},
    {"ObjectDelete", 20},
    {"ObjectEnum", 30},
    {"ObjectGetClass", 21},
    {"ObjectSetGroup", 22},
    {"ObjectGetGroup", 23},
    {"ObjectSync", 24},
    {"ObjectRequest", 25},
    {"ObjectExtReply", 26},
    {"Start", 28},
    {"omlEncode", 8},
    {"omlDecode", 9},
    {"omlSetClass", 11},
    {"omlSetContent", 12},
    {"omlNewEle", 13},
    {"omlGetEle", 14},
    {"omlDeleteEle", 15},
    {"omlGetName", 16},
    {"omlGetClass", 17},
    {"omlGetContent", 18},
    {"omlInsertEle", 33},
    {"utilGetWndRect", 19},
    {"utilCmd", 29},
    {"Relay", 31},
    {"PumpMessage", 32},
};
// A row added to or taken from either table stops the build until the count is changed too. Only
// the sizes are checked; that a name has the same id in both tables must be ensured by hand.
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 32, "the lookup knows 32 names");
static_assert(sizeof(kMembers) / sizeof(kMembers[0]) == 34, "8 properties, 26 methods");

// Exact comparison of a UTF-16 name with an ASCII one.
bool Same(const OLECHAR* wide, const char* narrow)
{
    size_t i = 0;
    // A shorter wide name differs at its terminator, so the loop never reads past it: "Star"
    // against "Start" ends at index 4. Case counts, so "start" does not match either.
    for (; narrow[i]; ++i)
        if (wide[i] != OLECHAR(static_cast<unsigned char>(narrow[i])))
            return false;
    // Rejects a longer wide name: "Starts" passes the loop for "Start" but still has an "s" here.
    return wide[i] == 0;
}

} // namespace

const QVATXMember* qvATXMembers(size_t* count)
{
    *count = sizeof(kMembers) / sizeof(kMembers[0]);
    // The array has no end marker, so the caller must keep to the count.
    return kMembers;
}

const QVATXMember* qvATXMember(DISPID id)
{
    // The loop variable is a reference, so the address returned is that of the table's row, not of
    // a copy that ends with the loop.
    for (const QVATXMember& m : kMembers)
        if (m.id == id)
            return &m;
    return nullptr;
}

const QVATXName* qvATXNames(size_t* count)
{
    *count = sizeof(kNames) / sizeof(kNames[0]);
    return kNames;
}

DISPID qvATXLookup(const OLECHAR* name)
{
    // Same reads the name without a test of its own, so null has to be turned away here.
    if (!name)
        return DISPID_UNKNOWN;
    for (const QVATXName& n : kNames)
        if (Same(name, n.name))
            return n.id;
    return DISPID_UNKNOWN;
}
