// The page's vocabulary, whatever component model carries it: six option
// texts and two callbacks as properties, and the methods with their
// arguments, their results and their answers without an engine module.
// The control's dispatch interface (whose type library keeps the DISPIDs
// and the parameter names) and the plug-in's scriptable object both find
// their members here; the methods only the control has are marked.
//
// Threads: constant data, read on any thread.
#pragma once
#include <cstddef>
#include <cstdint>

enum class QVPageOp : uint8_t {
    OmlEncode,
    OmlDecode,
    OmlSetName,
    OmlSetClass,
    OmlSetContent,
    OmlNewEle,
    OmlGetEle,
    OmlDeleteEle,
    OmlGetName,
    OmlGetClass,
    OmlGetContent,
    OmlInsertEle,
    ObjectAdd,
    ObjectDelete,
    ObjectEnum,
    ObjectGetClass,
    ObjectSetGroup,
    ObjectGetGroup,
    ObjectSync,
    ObjectRequest,
    ObjectExtReply,
    UtilCmd,
    UtilGetWndRect,
    Start,
    PumpMessage,
};

enum class QVPageResult : uint8_t {
    Text,
    Int,
    Void,
};

// What a method does with an argument of a kind it does not take (the
// plug-in's rule; the control's arguments follow the component model's
// coercions).
enum class QVPageArgRule : uint8_t {
    Lenient, // the oml methods: a text that is not one answers "" at once
    Strict,  // the object methods and utilCmd: refused (a script error)
    Any,     // Start, utilGetWndRect: the arguments are not read
};

// At most this many texts and integers a method takes.
constexpr size_t kQVPageMaxTexts = 5;
constexpr size_t kQVPageMaxInts = 2;

struct QVPageMethod {
    const char* name;
    QVPageOp op;
    const char* args; // 't' a text, 'i' an integer, left to right
    // The integers' values when an argument gives no number (the plug-in).
    int32_t defaults[kQVPageMaxInts];
    QVPageResult result;
    // The integer answer without an engine module (texts answer "").
    int32_t noEngine;
    QVPageArgRule rule;
    bool plugin; // false: the control's alone
};

enum class QVPageProp : uint8_t {
    Class,
    Local,
    Server,
    Control,
    Node,
    Relay,
    OnExtRequest,
    OnReply,
};

// The option texts are the first six properties.
constexpr size_t kQVPageTexts = 6;

struct QVPageProperty {
    const char* name;
    QVPageProp prop;
    bool callback; // a script function, else a text
};

// The method or property of an exact (case-sensitive) name; null when none.
const QVPageMethod* qvPageMethod(const char* name);
const QVPageProperty* qvPageProperty(const char* name);
