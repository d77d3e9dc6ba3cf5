// The test browser: a browser of the classic plug-in interface, small
// enough to show what a real browser hides. It loads a plug-in library
// (dlopen, its four Linux exports), gives it the browser's table (memory,
// identifiers, objects, invocation, thread calls queued to its own loop),
// makes instances and their windows, and plays the page: properties and
// methods of the plug-in's scriptable object, and page functions the
// plug-in calls back.
//
// What it shows: every object's reference count, allocations it makes fail
// on purpose (memory, object creation), script errors (an entry that
// answers false), the thread each page function runs on, and the plug-in
// thread calls it served, per instance.
//
// Windows: a windowless area (what QtWebKit gives: NPWindowTypeDrawable)
// with clicks handed to the plug-in as X button events; or, with the X11
// backend of the window layer, a real X window of the browser's own
// (NPWindowTypeWindow), which the plug-in fills with a window of its own.
//
// Threads: one thread (the one that made the browser) is the browser's
// plug-in thread: it runs every call into the plug-in and serves the
// queued thread calls (Serve). The plug-in may queue thread calls from any
// thread. One browser per process (the table's entries are plain
// functions).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qvNpapi.h"
#include "qvOsGui.h"
#include "qvOsLock.h"

// A script value as a page holds it.
struct QVPageValue {
    NPVariantType type = NPVariantType_Void;
    bool boolean = false;
    int32_t int32 = 0;
    double number = 0;
    std::string text;
    std::string function; // a page function's name (Object)

    static QVPageValue Void() { return {}; }
    static QVPageValue Null();
    static QVPageValue Int(int32_t v);
    static QVPageValue Double(double v);
    static QVPageValue String(const std::string& v);
    static QVPageValue Function(const std::string& name);
    // "undefined", "null", "Int32 7", "Double 2.9", "String \"x\"", ...
    std::string Describe() const;
};

// One call of a page function.
struct QVPageCall {
    std::vector<QVPageValue> args;
    bool onBrowserThread = false;
};

class CQVNppBrowser {
public:
    // What a page function does when the plug-in calls it.
    struct Answer {
        enum class Kind {
            Value, // returns the value
            Fail,  // the call fails (the entry answers false)
            Throw, // the function throws: success with Null, as QtWebKit does
        };
        Kind kind = Kind::Value;
        QVPageValue value;
        // Runs before the function returns (the page's own work inside its
        // callback: removing the element, calling the plug-in).
        std::function<void()> during;
    };

    CQVNppBrowser();
    ~CQVNppBrowser();
    CQVNppBrowser(const CQVNppBrowser&) = delete;
    CQVNppBrowser& operator=(const CQVNppBrowser&) = delete;

    // ---- the library ----
    // Loads the plug-in and resolves its exports. false with Error().
    bool Load(const std::string& path);
    // NP_Initialize with the browser's table; the plug-in's table is
    // offered with `pluginTableSize` bytes (QtWebKit: 160).
    NPError Initialize(uint16_t pluginTableSize = 160);
    NPError Shutdown();
    const NPPluginFuncs& PluginTable() const { return m_plugin; }
    NP_GetMIMEDescriptionFunc MimeDescription() const { return m_mime; }
    NP_GetValueFunc GetValueExport() const { return m_getValue; }
    const NPNetscapeFuncs& BrowserTable() const { return m_table; }
    const std::string& Error() const { return m_error; }

    // ---- instances ----
    // NPP_New for a new instance named `name`; with failCreate the
    // browser's object creation fails. The result of NPP_New.
    NPError New(const std::string& name, bool failCreate = false);
    NPP Instance(const std::string& name);
    // pdata as the instance holds it; after a failed NPP_New whether the
    // plug-in left it as it was.
    void* PData(const std::string& name);
    bool PDataUntouched(const std::string& name);
    // The page's reference to the scriptable object (NPP_GetValue 15 once,
    // as a page does when the element is first used); null without one.
    NPObject* Object(const std::string& name);
    // NPP_Destroy; the page drops its reference afterwards (keepRef keeps
    // it, so the object outlives the instance).
    NPError Destroy(const std::string& name, bool keepRef = false);
    // The page's reference kept by Destroy(keepRef) released.
    void ReleaseKept(const std::string& name);
    // Every live instance destroyed and every kept reference released (as
    // a browser closing its pages).
    void CloseAll();
    bool Alive(const std::string& name) const;

    // Windows: a windowless area, an X window (X11 backend only), or none.
    NPError WindowlessArea(const std::string& name, uint32_t width, uint32_t height);
    // With `another`, a new X window of the browser's, as a browser that
    // moved the element to another window gives.
    NPError XWindow(const std::string& name, uint32_t width, uint32_t height, bool another = false);
    NPError NoWindow(const std::string& name);
    // The browser's X window of the instance (0 for none).
    QVOsWnd BrowserWindow(const std::string& name);
    // The window that shows the browser's pages, which NPNVnetscapeWindow
    // names (0: the instance's X window, else none).
    void SetPageWindow(QVOsWnd wnd) { m_pageWnd = wnd; }
    // A click in a windowless area: press and release of the button at
    // (x, y), as X events through NPP_HandleEvent. The handled results.
    int Click(const std::string& name, uint32_t button, int32_t x, int32_t y);
    // Repaint counts the plug-in asked for (NPN_InvalidateRect).
    uint32_t Invalidations(const std::string& name);

    // ---- the page's script ----
    std::optional<QVPageValue> Get(const std::string& name, const std::string& property);
    bool Set(const std::string& name, const std::string& property, const QVPageValue& value);
    bool HasMethod(const std::string& name, const std::string& method);
    bool HasProperty(const std::string& name, const std::string& property);
    // The method's result; nullopt for a script error.
    std::optional<QVPageValue> Call(const std::string& name, const std::string& method,
                                    const std::vector<QVPageValue>& args);

    // Page functions: made on first use; each keeps its calls.
    NPObject* Function(const std::string& fn);
    void Program(const std::string& fn, const Answer& answer);
    std::vector<QVPageCall> Calls(const std::string& fn);
    size_t CallCount(const std::string& fn);
    // Called after every call of any page function (the script prints).
    std::function<void(const std::string& fn, const QVPageCall& call, const Answer& answer)> onCall;

    // ---- objects and memory ----
    uint32_t RefCount(NPObject* object) const;
    size_t LiveObjects() const;
    bool IsLive(NPObject* object) const;
    // The next `n` allocations succeed, then every one fails until -1.
    void FailMemoryAfter(int n);
    size_t MemoryOutstanding() const;

    // ---- the loop ----
    // Serves queued plug-in thread calls (and the browser's own window
    // messages) for `ms` milliseconds, or until done() holds; the last
    // answer of done().
    bool Serve(uint32_t ms, const std::function<bool()>& done = nullptr);
    // Thread calls served for the instance, and dropped because it was
    // destroyed.
    uint32_t CallsServed(const std::string& name);
    uint32_t CallsDropped() const { return m_dropped; }
    bool OnBrowserThread() const { return std::this_thread::get_id() == m_thread; }

    // The table's entries reach the process's browser through this.
    static CQVNppBrowser* Current();

private:
    struct Inst;
    struct Ident;
    struct AsyncCall {
        NPP npp;
        NPPluginThreadCallback func;
        void* data;
    };
    friend struct QVNppBrowserEntries;

    Inst* Find(const std::string& name);
    Inst* FindByNpp(NPP npp);
    NPIdentifier Identifier(const std::string& name);
    void ToVariant(const QVPageValue& value, NPVariant* out);
    QVPageValue FromVariant(const NPVariant& variant);
    NPError SetWindowOf(Inst& inst, NPWindow* window);

    void* m_lib = nullptr;
    NP_InitializeFunc m_init = nullptr;
    NP_ShutdownFunc m_shutdown = nullptr;
    NP_GetMIMEDescriptionFunc m_mime = nullptr;
    NP_GetValueFunc m_getValue = nullptr;
    NPNetscapeFuncs m_table{};
    NPPluginFuncs m_plugin{};
    std::string m_error;
    std::thread::id m_thread;

    QVOsWnd m_pageWnd = 0;
    std::map<std::string, std::unique_ptr<Inst>> m_instances;
    std::map<std::string, std::unique_ptr<Ident>> m_identifiers;
    std::map<NPObject*, NPClass*> m_objects; // every live object
    std::map<std::string, NPObject*> m_functions;

    mutable CQVMutex m_memoryLock;
    int m_memoryLeft QV_GUARDED_BY(m_memoryLock) = -1;
    size_t m_memoryOut QV_GUARDED_BY(m_memoryLock) = 0;

    CQVMutex m_queueLock;
    std::vector<AsyncCall> m_queue QV_GUARDED_BY(m_queueLock);
    std::set<NPP> m_liveNpps QV_GUARDED_BY(m_queueLock);
    uint32_t m_dropped = 0; // the browser's thread
};
