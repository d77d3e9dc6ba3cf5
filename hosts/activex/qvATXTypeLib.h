// The control's type library as a compiled table: the library's, the
// interfaces' and the classes' ids, the 34 members of the dispatch
// interface _DqvATX (8 properties, 26 methods) with their DISPIDs,
// parameter names and types and result types, and the 32 names the
// control's own name lookup knows, in its lookup order.
//
// omlSetName (10) and AboutBox (-552) are members without a name in the
// lookup: a caller reaches omlSetName only by its DISPID, AboutBox not at
// all (the control's menu shows the about box).
// Threads: constant data, read on any thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qvComBase.h"

extern const GUID LIBID_QVATXLib;            // {E5CA2033-560C-43B4-A3FF-1AA2685D5D22}, 1.0
extern const GUID DIID__DqvATX;              // {793ED690-43FD-4626-A98D-EBFCF663B73F}
extern const GUID DIID__DqvATXEvents;        // {23D0A387-C653-4CB5-9969-ED3E21E0E26A}
extern const GUID CLSID_qvATX;               // {FFC9369F-A8D9-4598-8E22-ED07C7628BFC}
extern const GUID CLSID_qvATXPropPage;       // {16D18B50-2613-41DE-A431-102CB7EEF005}
extern const GUID CATID_SafeForScripting;    // {7DD95801-9882-11CF-9FA9-00AA006C42C4}
extern const GUID CATID_SafeForInitializing; // {7DD95802-9882-11CF-9FA9-00AA006C42C4}

constexpr const char* kQVATXLibHelp = "qvATX ActiveX Control module";
constexpr const char* kQVATXHelpFile = "qvATX.hlp";
constexpr const char* kQVATXProgId = "qvATX.qvATXCtrl";
constexpr const char* kQVATXTypeName = "qvATX Control";
constexpr const char* kQVATXPageProgId = "QVATX.qvATXPropPage";
constexpr const char* kQVATXPageTypeName = "qvATX Property Page";
constexpr uint32_t kQVATXMiscStatus = 0x20191;

enum class QVATXKind : uint8_t {
    TextProperty,
    CallbackProperty,
    Method,
};

// Parameter and result types: a BSTR text, a VT_I4 integer, a dispatch
// object (the callbacks), nothing.
enum class QVATXType : uint8_t {
    None,
    Text,
    Int,
    Object,
};

struct QVATXMember {
    DISPID id;
    const char* name;
    QVATXKind kind;
    uint8_t count; // parameters
    QVATXType params[6];
    const char* paramNames[6];
    QVATXType result;
};

// Every member of _DqvATX, AboutBox included, in DISPID order (AboutBox
// last).
const QVATXMember* qvATXMembers(size_t* count);
// The member with that DISPID, or null.
const QVATXMember* qvATXMember(DISPID id);

struct QVATXName {
    const char* name;
    DISPID id;
};
// The 32 names of the lookup, in the order the lookup compares them.
const QVATXName* qvATXNames(size_t* count);
// The DISPID of an exact (case-sensitive) name of the lookup;
// DISPID_UNKNOWN when none. The name is UTF-16, NUL-terminated.
DISPID qvATXLookup(const OLECHAR* name);
