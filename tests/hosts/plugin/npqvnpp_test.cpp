// The plug-in library in the test browser, headless: its exports and
// tables, the scriptable object's class, instances and their object
// (references, failing creation), the methods' argument rules, the number
// conversion, the write-only properties and the callbacks' references,
// Start without and with an engine, a second Start, utilCmd.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "QVNppTestBrowser.h"
#include "QVProgram.h"
#include "QVTestFiles.h"
#include "QVTestPorts.h"

namespace {

using Lines = std::vector<std::string>;

CQVNppBrowser& Browser()
{
    return QVNppTestBrowser::Get(QV_NPP_LIB);
}

Lines Page(const Lines& lines)
{
    return QVNppTestBrowser::Run(Browser(), lines);
}

TEST(NppLibrary, ExportsExactlyTheLinuxEntryPoints)
{
    const std::string out = qvTestShell(std::string("nm -D --defined-only ") + QV_NPP_LIB +
                                        " | awk '{ print $3 }' | sort");
    EXPECT_EQ(out, "NP_GetMIMEDescription\nNP_GetValue\nNP_Initialize\nNP_Shutdown\n");
}

TEST(NppLibrary, TablesNamesAndTheObjectClass)
{
    CQVNppBrowser& b = Browser();
    // QtWebKit's 160-byte table: filled up to its end, and not beyond.
    const NPPluginFuncs& t = b.PluginTable();
    EXPECT_EQ(t.size, 160);
    EXPECT_EQ(t.version, 27);
    for (auto* entry :
         {(void*)t.newp, (void*)t.destroy, (void*)t.setwindow, (void*)t.newstream,
          (void*)t.destroystream, (void*)t.asfile, (void*)t.writeready, (void*)t.write,
          (void*)t.print, (void*)t.event, (void*)t.urlnotify, (void*)t.getvalue, (void*)t.setvalue})
        EXPECT_NE(entry, nullptr);
    EXPECT_EQ(t.javaClass, nullptr);
    EXPECT_EQ((void*)t.gotfocus, nullptr);
    EXPECT_EQ((void*)t.getsiteswithdata, nullptr);

    // Nothing past the 160 bytes was written (the browser's table is
    // prefilled with 0xA5).
    const auto* bytes = reinterpret_cast<const uint8_t*>(&t);
    for (size_t i = 160; i < sizeof(NPPluginFuncs); i++)
        EXPECT_EQ(bytes[i], 0xA5) << i;
    // A whole table is filled whole; one too short for the entries fails.
    EXPECT_EQ(b.Initialize(sizeof(NPPluginFuncs)), NPERR_NO_ERROR);
    EXPECT_EQ(b.PluginTable().size, sizeof(NPPluginFuncs));
    EXPECT_EQ(b.PluginTable().didComposite, nullptr);
    EXPECT_EQ(b.Initialize(64), NPERR_INVALID_FUNCTABLE_ERROR);
    EXPECT_EQ(b.Initialize(160), NPERR_NO_ERROR);

    EXPECT_STREQ(b.MimeDescription()(), "application/quovanta-plugin::Quovanta NPAPI Plugin");
    const char* name = nullptr;
    EXPECT_EQ(b.GetValueExport()(nullptr, NPPVpluginNameString, &name), NPERR_NO_ERROR);
    EXPECT_STREQ(name, "Quovanta NPAPI Plugin");
    EXPECT_EQ(b.GetValueExport()(nullptr, NPPVpluginDescriptionString, &name), NPERR_NO_ERROR);
    EXPECT_NE(b.GetValueExport()(nullptr, NPPVpluginWindowBool, &name), NPERR_NO_ERROR);

    ASSERT_EQ(b.New("tables"), NPERR_NO_ERROR);
    NPObject* object = b.Object("tables");
    ASSERT_NE(object, nullptr);
    const NPClass& c = *object->_class;
    EXPECT_EQ(c.structVersion, 3u);
    EXPECT_TRUE(c.allocate && c.deallocate && c.invalidate && c.hasMethod && c.invoke &&
                c.invokeDefault && c.hasProperty && c.getProperty && c.setProperty &&
                c.removeProperty && c.enumerate && c.construct);
    // Only the plug-in's own class is made.
    NPClass other = c;
    EXPECT_EQ(c.allocate(b.Instance("tables"), &other), nullptr);
    NPVariant v{};
    EXPECT_FALSE(c.invokeDefault(object, nullptr, 0, &v));
    EXPECT_FALSE(c.removeProperty(object, nullptr));
    EXPECT_FALSE(c.enumerate(object, nullptr, nullptr));
    EXPECT_TRUE(c.construct(object, nullptr, 0, &v));
    EXPECT_EQ(v.type, NPVariantType_Bool);
    EXPECT_TRUE(v.value.boolValue);

    // Streams take nothing; SetValue refuses.
    const NPPluginFuncs& p = b.PluginTable();
    NPP npp = b.Instance("tables");
    uint16_t stype = 0;
    EXPECT_EQ(p.newstream(npp, nullptr, nullptr, 0, &stype), NPERR_NO_ERROR);
    EXPECT_EQ(stype, NP_ASFILEONLY);
    EXPECT_EQ(p.writeready(npp, nullptr), 0);
    EXPECT_EQ(p.write(npp, nullptr, 0, 4, nullptr), 0);
    EXPECT_EQ(p.destroystream(npp, nullptr, 0), NPERR_NO_ERROR);
    EXPECT_EQ(p.setvalue(npp, NPNVxDisplay, nullptr), NPERR_GENERIC_ERROR);
    EXPECT_EQ(b.Destroy("tables"), NPERR_NO_ERROR);
}

TEST(NppInstance, ScriptableObjectReferencesAndFailedCreation)
{
    CQVNppBrowser& b = Browser();
    // NPP_GetValue: 14 true; 15 the same object, one reference more each
    // time; any other variable, or no object, 1.
    ASSERT_EQ(b.New("v"), NPERR_NO_ERROR);
    const NPPluginFuncs& p = b.PluginTable();
    NPP npp = b.Instance("v");
    NPBool xembed = 0;
    EXPECT_EQ(p.getvalue(npp, NPPVpluginNeedsXEmbed, &xembed), NPERR_NO_ERROR);
    EXPECT_EQ(xembed, 1);
    NPObject* first = nullptr;
    NPObject* second = nullptr;
    ASSERT_EQ(p.getvalue(npp, NPPVpluginScriptableNPObject, &first), NPERR_NO_ERROR);
    EXPECT_EQ(b.RefCount(first), 2u);
    ASSERT_EQ(p.getvalue(npp, NPPVpluginScriptableNPObject, &second), NPERR_NO_ERROR);
    EXPECT_EQ(second, first);
    EXPECT_EQ(b.RefCount(first), 3u);
    b.BrowserTable().releaseobject(first);
    b.BrowserTable().releaseobject(second);
    void* any = nullptr;
    EXPECT_EQ(p.getvalue(npp, NPPVpluginWindowBool, &any), NPERR_GENERIC_ERROR);
    NPP_t empty{};
    EXPECT_EQ(p.getvalue(&empty, NPPVpluginNeedsXEmbed, &xembed), NPERR_GENERIC_ERROR);

    // The page keeps its reference past NPP_Destroy: releasing it later
    // deallocates the object, which stops it again harmlessly.
    NPObject* object = b.Object("v");
    EXPECT_EQ(Page({"Set v OnReply @vf", "Set v Control \"Type=0;Update=0\"", "Call v Start",
                    "Refs @vf", "Destroy v keep", "Refs @vf", "Refs v"}),
              (Lines{"Set OnReply = true", "Set Control = true", "Call Start = Int32 1",
                     "Refs @vf = 2", "Destroy v = 0", "Refs @vf = 1", "Refs v = 0"}));
    EXPECT_TRUE(b.IsLive(object));
    b.ReleaseKept("v");
    EXPECT_FALSE(b.IsLive(object));

    // An object that cannot be made: NPP_New fails, pdata untouched.
    EXPECT_EQ(Page({"New nope fail"}), (Lines{"New nope = 1 (pdata untouched)"}));
}

TEST(NppScript, ArgumentCountsAndTypes)
{
    CQVNppBrowser& b = Browser();
    ASSERT_EQ(b.New("args"), NPERR_NO_ERROR);
    struct Method {
        const char* name;
        int count;
        bool oml;
    };
    const Method methods[] = {
        {"omlEncode", 1, true},       {"omlDecode", 1, true},       {"omlSetClass", 3, true},
        {"omlSetContent", 3, true},   {"omlNewEle", 3, true},       {"omlGetEle", 4, true},
        {"omlDeleteEle", 4, true},    {"omlGetName", 2, true},      {"omlGetClass", 2, true},
        {"omlGetContent", 2, true},   {"ObjectAdd", 4, false},      {"ObjectDelete", 1, false},
        {"ObjectEnum", 2, false},     {"ObjectGetClass", 1, false}, {"ObjectSetGroup", 2, false},
        {"ObjectGetGroup", 1, false}, {"ObjectSync", 3, false},     {"ObjectRequest", 4, false},
        {"ObjectExtReply", 4, false}, {"utilCmd", 2, false},
    };
    EXPECT_TRUE(b.HasMethod("args", "Start") && b.HasMethod("args", "utilGetWndRect"));
    EXPECT_FALSE(b.HasMethod("args", "omlSetName") || b.HasMethod("args", "omlInsertEle") ||
                 b.HasMethod("args", "PumpMessage") || b.HasMethod("args", "start"));
    for (const Method& m : methods) {
        SCOPED_TRACE(m.name);
        EXPECT_TRUE(b.HasMethod("args", m.name));
        // Texts everywhere (an integer takes a text's number).
        std::vector<QVPageValue> right(size_t(m.count), QVPageValue::String("1"));
        EXPECT_TRUE(b.Call("args", m.name, right));
        std::vector<QVPageValue> fewer(size_t(m.count - 1), QVPageValue::String("1"));
        std::vector<QVPageValue> more(size_t(m.count + 1), QVPageValue::String("1"));
        EXPECT_FALSE(b.Call("args", m.name, fewer));
        EXPECT_FALSE(b.Call("args", m.name, more));
        // A number for the first text: the oml methods answer "" without a
        // script error, the others raise one.
        std::vector<QVPageValue> number = right;
        number[0] = QVPageValue::Double(5);
        const auto r = b.Call("args", m.name, number);
        if (m.oml) {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->Describe(), "String \"\"");
        } else {
            EXPECT_FALSE(r);
        }
    }
    // Start and utilGetWndRect take any arguments.
    for (const char* name : {"Start", "utilGetWndRect"})
        for (size_t n : {0, 1, 5})
            EXPECT_TRUE(b.Call("args", name, std::vector<QVPageValue>(n, QVPageValue::Null())));
    EXPECT_FALSE(b.Call("args", "Nope", {}));
    EXPECT_EQ(b.Destroy("args"), NPERR_NO_ERROR);
}

TEST(NppScript, NumberConversion)
{
    // omlGetEle's position shows the number a value became.
    const std::string list = "\"(e0){}(e1){}(e2){}(e3){}(e4){}(e5){}(e6){}(e7){}(e8){}(e9){}"
                             "(e10){}(e11){}(e12){}(e13){}\"";
    struct Case {
        const char* value;
        const char* element;
    } cases[] = {
        {"3", "(e3){}"},          // Int32
        {"2.9", "(e2){}"},        // Double, toward zero
        {"d7", "(e7){}"},         //
        {"\"12abc\"", "(e12){}"}, // digits up to the first other byte
        {"\"  +4\"", "(e4){}"},   // blanks and a sign
        {"\"x5\"", "(e0){}"},     // no digits: 0
        {"\"\"", "(e0){}"},       // no characters: the default
        {"undefined", "(e0){}"},  // the default
        {"null", "(e0){}"},
        {"true", "(e0){}"},
        // Only the first 31 bytes are read.
        {"\"0000000000000000000000000000009\"", "(e9){}"},
        {"\"00000000000000000000000000000009\"", "(e0){}"},
    };
    ASSERT_EQ(Browser().New("num"), NPERR_NO_ERROR);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Page({"Call num omlGetEle " + list + " \"\" 1 " + c.value}),
                  (Lines{std::string("Call omlGetEle = String \"") + c.element + "\""}));
    }
    // A negative count reads as "all" (unsigned): the whole list from 13.
    EXPECT_EQ(Page({"Call num omlGetEle " + list + " \"\" -1.5 13"}),
              (Lines{"Call omlGetEle = String \"(e13){}\""}));
    EXPECT_EQ(Browser().Destroy("num"), NPERR_NO_ERROR);
}

TEST(NppScript, WriteOnlyPropertiesAndCallbackReferences)
{
    EXPECT_EQ(Page({"New p",
                    "Has p Control",
                    "Has p OnReply",
                    "Has p control",
                    "Set p Control \"a=1\"",
                    "Get p Control",
                    "Set p Control 5",
                    "Set p Node undefined",
                    "Set p Nope \"x\"",
                    "Set p OnReply \"text\"",
                    "Set p OnExtRequest @one",
                    "Refs @one",
                    "Set p OnExtRequest @two",
                    "Refs @one",
                    "Refs @two",
                    "Set p OnReply @one",
                    "Refs @one",
                    "Destroy p",
                    "Refs @one",
                    "Refs @two"}),
              (Lines{"New p = 0",
                     "Has Control = property",
                     "Has OnReply = property",
                     "Has control = no",
                     "Set Control = true",
                     "Get Control = error",
                     "Set Control = false",
                     "Set Node = false",
                     "Set Nope = false",
                     "Set OnReply = false",
                     "Set OnExtRequest = true",
                     "Refs @one = 2",
                     "Set OnExtRequest = true",
                     "Refs @one = 1",
                     "Refs @two = 2",
                     "Set OnReply = true",
                     "Refs @one = 2",
                     "Destroy p = 0",
                     "Refs @one = 1",
                     "Refs @two = 1"}));
}

TEST(NppScript, StartWithoutAnEngineAndUtilCommands)
{
    CQVNppBrowser& b = Browser();
    const Lines out =
        Page({"New s", "Call s utilGetWndRect", "Windowless s 200 100", "Call s utilGetWndRect"});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[1], "Call utilGetWndRect = String \"\"");
    EXPECT_EQ(out[3].rfind("Call utilGetWndRect = String "
                           "\"(PosX){0}(PosY){0}(SizeX){200}(SizeY){100}(Handle){",
                           0),
              0u)
        << out[3];
    EXPECT_EQ(out[3].find("(Handle){0}"), std::string::npos);
    EXPECT_EQ(Page({"Call s ObjectAdd \"x\" \"QV_CLASS_Data\" \"\" 0",
                    "Set s Control \"Type=0;Update=0\"", "Call s Start",
                    "Call s ObjectAdd \"x\" \"QV_CLASS_Data\" \"\" 0", "Call s ObjectDelete \"x\"",
                    "Call s ObjectGetClass \"x\"", "Call s ObjectRequest \"x\" 32 \"\" \"\"",
                    "Call s ObjectExtReply \"x\" 0 \"\" 1", "Call s utilCmd \"Version\" \"\"",
                    "Call s utilCmd \"ListFont\" \"\""}),
              (Lines{"Call ObjectAdd = Int32 0", "Set Control = true", "Call Start = Int32 1",
                     "Call ObjectAdd = Int32 0", "Call ObjectDelete = undefined",
                     "Call ObjectGetClass = String \"\"",
                     // 0 would say the request was taken: without an engine, 1.
                     "Call ObjectRequest = Int32 1", "Call ObjectExtReply = Int32 0",
                     "Call utilCmd = String \"\"", "Call utilCmd = String \"\""}));
    // A result text the browser cannot hold is an empty String.
    b.FailMemoryAfter(2); // the argument's text and the method's name
    EXPECT_EQ(Page({"Call s omlEncode \"()\""}), (Lines{"Call omlEncode = String \"\""}));
    b.FailMemoryAfter(1); // not the method's name: a script error
    EXPECT_EQ(Page({"Call s omlEncode \"()\""}), (Lines{"Call omlEncode = error"}));
    b.FailMemoryAfter(-1);
    EXPECT_EQ(b.Destroy("s"), NPERR_NO_ERROR);
}

TEST(NppScript, EngineStartsOnceAndStartsAgainOverItsOwnAddress)
{
    const std::string addr = "127.0.0.1:" + std::to_string(qvTestFreePort());
    const std::string server = "127.0.0.1:" + std::to_string(qvTestFreePort());
    EXPECT_EQ(
        Page({"New e", "Windowless e 320 240", "Set e Control \"Type=1;Update=0\"",
              "Set e Local \"Addr=" + addr + "\"",
              "Set e Server \"Name=server;Addr=" + server + "\"", "Set e Class \"QV_CLASS_Data:4\"",
              "Call e Start", "Call e ObjectAdd \"x\" \"QV_CLASS_Data\" \"\" 0",
              "Call e ObjectGetClass \"x\"",
              // The first engine holds the address: a second Start works only
              // because it stops the first.
              "Call e Start", "Call e ObjectGetClass \"x\"", "Call e utilCmd \"ListFont\" \"\"",
              "Call e utilCmd \"capscreen\" \"(Path){/tmp/a.png}\"",
              "Call e utilCmd \"CapScreen\" \"(Full){1}(Path){/etc/a.png}\"",
              // A Start that fails keeps the instance: a later one works.
              "Set e Local \"Addr=nowhere\"", "Call e Start", "Set e Local \"Addr=" + addr + "\"",
              "Call e Start", "Call e utilGetWndRect", "Destroy e"}),
        (Lines{"New e = 0", "Windowless e = 0", "Set Control = true", "Set Local = true",
               "Set Server = true", "Set Class = true", "Call Start = Int32 1",
               "Call ObjectAdd = Int32 1", "Call ObjectGetClass = String \"QV_CLASS_Data\"",
               "Call Start = Int32 1", "Call ObjectGetClass = String \"\"",
               "Call utilCmd = String \"\"",
               // Reached the capture command: no Full, no capture.
               "Call utilCmd = String \"0\"",
               // A path outside the sandbox.
               "Call utilCmd = String \"0\"", "Set Local = true", "Call Start = Int32 0",
               "Set Local = true", "Call Start = Int32 1",
               // The failed Start detached the window, as Stop does.
               "Call utilGetWndRect = String \"\"", "Destroy e = 0"}));
}

// Every text the browser gets is valid UTF-8 (else QtWebKit reads the whole
// of it as Latin-1): a page's text with a lone surrogate (as the browser
// encodes it) reaches the engine with U+FFFD, and so does a file name in
// another encoding that the engine hands back.
TEST(NppScript, TextsToAndFromThePageAreValidUtf8)
{
    const std::string root = std::string(getenv("HOME")) + "/Documents/Quovanta/utf";
    ASSERT_EQ(system(("mkdir -p '" + root + "'").c_str()), 0);
    std::ofstream(root + "/h\xe9llo") << "x";
    CQVNppBrowser& b = Browser();
    ASSERT_EQ(b.New("u"), NPERR_NO_ERROR);
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        const char* method;
        std::string text;
        std::string answer;
    } texts[] = {
        {"omlEncode", "h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
        // One U+FFFD for the one unit, as the control gives.
        {"omlEncode", "\xC3\xA9\xED\xA0\x80", "\xC3\xA9" + fffd},
        {"omlDecode", "x\xED\xA0\x80y", "x" + fffd + "y"},
        {"omlDecode", "h\xE9llo \xFF w\xC3\xB6rld", "h" + fffd + "llo " + fffd + " w\xC3\xB6rld"},
        {"omlDecode", "cut \xE2\x82", "cut " + fffd + fffd},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.text);
        const auto v = b.Call("u", t.method, {QVPageValue::String(t.text)});
        ASSERT_TRUE(v);
        EXPECT_EQ(v->text, t.answer);
    }
    // The engine's own answer: a file listing with a Latin-1 name.
    const std::string addr = "127.0.0.1:" + std::to_string(qvTestFreePort());
    ASSERT_TRUE(b.Set("u", "Control", QVPageValue::String("Type=1;Update=0")));
    ASSERT_TRUE(b.Set("u", "Local", QVPageValue::String("Addr=" + addr)));
    ASSERT_TRUE(b.Set("u", "Server", QVPageValue::String("Name=server;Addr=127.0.0.1:9")));
    ASSERT_EQ(b.Call("u", "Start", {})->Describe(), "Int32 1");
    const auto list =
        b.Call("u", "utilCmd",
               {QVPageValue::String("FileList"), QVPageValue::String("(Dir){" + root + "}")});
    ASSERT_TRUE(list);
    EXPECT_NE(list->text.find("(h" + fffd + "llo){(Size){1}"), std::string::npos) << list->text;
    EXPECT_EQ(list->text.find("\xE9"), std::string::npos);
    // The page's text as the engine stores it.
    const auto set =
        b.Call("u", "utilCmd",
               {QVPageValue::String("CookieSet"),
                QVPageValue::String("(Name){c}(Value){h\xE9}(Expire){2099-01-01,00:00:00}")});
    ASSERT_TRUE(set);
    EXPECT_EQ(set->text, "1");
    const std::string cookie =
        qvTestReadFile(std::string(getenv("HOME")) + "/Documents/Quovanta/cookie/c.cookie");
    EXPECT_NE(cookie.find("(Value){h" + fffd + "}"), std::string::npos) << cookie;
    EXPECT_EQ(b.Destroy("u"), NPERR_NO_ERROR);
}

} // namespace
