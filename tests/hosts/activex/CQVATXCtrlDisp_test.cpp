// The control's dispatch interface: the 32 names of its lookup and what it
// refuses, the DISPIDs it refuses, the type-information calls, text and
// callback properties (with the callbacks' reference counts), the
// coercions of its arguments, missing and unconvertible arguments (nothing
// done), the Object methods without an engine, and texts with surrogate
// pairs on their way to the engine and back.
#include <gtest/gtest.h>

#include <algorithm>

#include "QVATXRig.h"
#include "QVDebugCapture.h"

namespace {

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new QVATXEnv);

class ATXDisp : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rig.Make()); }
    void TearDown() override { rig.Drop(); }
    // Starts an engine module on the node stand-in.
    void StartEngine()
    {
        ASSERT_EQ(rig.StartWith("Type=1"), 1);
        ASSERT_NE(rig.ctrl->Module(), nullptr);
    }
    HRESULT Lookup(const char16_t* name, DISPID* id, const IID& iid = IID_NULL)
    {
        std::u16string copy = name;
        OLECHAR* names[2] = {copy.data(), copy.data()};
        DISPID ids[2] = {-99, -99};
        const HRESULT hr = rig.disp->GetIDsOfNames(iid, names, 2, 0, ids);
        EXPECT_EQ(ids[1], -99) << "only the first id is written";
        *id = ids[0];
        return hr;
    }

    QVCallLog calls;
    QVFakeNode node{&calls};
    QVATXFakeNodes nodes{{&node}};
    QVATXRig rig;
};

TEST_F(ATXDisp, TheLookupKnowsExactly32NamesOfTheTypeLibrary)
{
    size_t count = 0;
    const QVATXName* names = qvATXNames(&count);
    ASSERT_EQ(count, 32u);
    for (size_t i = 0; i < count; ++i) {
        const std::string n = names[i].name;
        const std::u16string wide(n.begin(), n.end());
        DISPID id = 0;
        EXPECT_EQ(Lookup(wide.c_str(), &id), S_OK) << n;
        EXPECT_EQ(id, names[i].id) << n;
        const QVATXMember* member = qvATXMember(id);
        ASSERT_NE(member, nullptr) << n;
        EXPECT_EQ(n, member->name);
    }
    // Every member of the type library but two is in the lookup.
    size_t members = 0;
    const QVATXMember* all = qvATXMembers(&members);
    EXPECT_EQ(members, 34u);
    for (size_t i = 0; i < members; ++i) {
        const std::string n = all[i].name;
        const std::u16string wide(n.begin(), n.end());
        EXPECT_EQ(qvATXLookup(wide.c_str()) == DISPID_UNKNOWN, n == "omlSetName" || n == "AboutBox")
            << n;
    }
}

// The control reads a method's arguments by its type library and the page
// core takes them by the page's vocabulary: the two tables agree on every
// member's parameters and result, and every method of the vocabulary is in
// the type library.
TEST_F(ATXDisp, TheTypeLibraryAgreesWithThePageVocabulary)
{
    const auto letter = [](QVATXType type) {
        return type == QVATXType::Int ? 'i' : type == QVATXType::Text ? 't' : '?';
    };
    const auto result = [](QVPageResult r) {
        return r == QVPageResult::Int ? QVATXType::Int
            : r == QVPageResult::Text ? QVATXType::Text
                                      : QVATXType::None;
    };
    size_t count = 0, methods = 0;
    const QVATXMember* all = qvATXMembers(&count);
    for (size_t i = 0; i < count; ++i) {
        const QVATXMember& m = all[i];
        if (m.kind != QVATXKind::Method) {
            const QVPageProperty* p = qvPageProperty(m.name);
            ASSERT_NE(p, nullptr) << m.name;
            EXPECT_EQ(p->callback, m.kind == QVATXKind::CallbackProperty) << m.name;
            continue;
        }
        if (m.id == DISPID_ABOUTBOX)
            continue;
        const QVPageMethod* v = qvPageMethod(m.name);
        ASSERT_NE(v, nullptr) << m.name;
        ++methods;
        std::string params;
        for (uint32_t k = 0; k < m.count; ++k)
            params += letter(m.params[k]);
        EXPECT_EQ(params, v->args) << m.name;
        EXPECT_EQ(m.result, result(v->result)) << m.name;
    }
    EXPECT_EQ(methods, size_t(QVPageOp::PumpMessage) + 1);
}

TEST_F(ATXDisp, UnknownNamesAndInterfacesAreRefused)
{
    const struct {
        const char16_t* name;
        HRESULT hr;
    } cases[] = {
        {u"omlsetclass", E_NOTIMPL}, {u"OMLSETCLASS", E_NOTIMPL}, {u"omlSetName", E_NOTIMPL},
        {u"AboutBox", E_NOTIMPL},    {u"Start ", E_NOTIMPL},      {u"", E_NOTIMPL},
    };
    for (const auto& c : cases) {
        QVDebugCapture debug;
        DISPID id = 0;
        EXPECT_EQ(Lookup(c.name, &id), c.hr);
        // Exactly that line (a thread the control's creation started may
        // say that it runs meanwhile).
        const std::vector<std::string> lines = debug.Lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Invalid rgdispid\r\n"), 1);
    }
    DISPID id = 0;
    EXPECT_EQ(Lookup(u"Start", &id, IID_IDispatch), DISP_E_UNKNOWNINTERFACE);
    QVATXResult r;
    rig.Invoke(28, DISPATCH_METHOD, {qvTestInt(0)}, r, IID_IDispatch);
    EXPECT_EQ(r.hr, DISP_E_UNKNOWNINTERFACE);
    EXPECT_EQ(rig.ctrl->Module(), nullptr);
    for (DISPID refused : {0, 34, -552, -1}) {
        rig.Invoke(refused, DISPATCH_METHOD, {}, r);
        EXPECT_EQ(r.hr, E_NOTIMPL) << refused;
    }
    // A property without get or put.
    rig.Invoke(1, DISPATCH_METHOD, {}, r);
    EXPECT_EQ(r.hr, E_NOTIMPL);
    rig.Invoke(4, DISPATCH_METHOD, {}, r);
    EXPECT_EQ(r.hr, E_NOTIMPL);
    // Omlsetname is reached by its id only.
    rig.Call(10, {qvTestText("(a){x}"), qvTestText("a"), qvTestText("b")}, r);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.Text(), "(b)[]{x}");
}

TEST_F(ATXDisp, TypeInformationIsNotHandedOut)
{
    uint32_t count = 7;
    EXPECT_EQ(rig.disp->GetTypeInfoCount(&count), E_NOTIMPL);
    EXPECT_EQ(count, 0u);
    ITypeInfo* info = reinterpret_cast<ITypeInfo*>(0x1);
    // The number the control gives for an index other than 0 (a missing
    // element, 0x8002802B), not the published DISP_E_BADINDEX.
    EXPECT_EQ(rig.disp->GetTypeInfo(1, 0, &info), HRESULT(0x8002802B));
    EXPECT_NE(TYPE_E_ELEMENTNOTFOUND, DISP_E_BADINDEX);
    EXPECT_EQ(rig.disp->GetTypeInfo(0, 0, nullptr), E_POINTER);
    EXPECT_EQ(rig.disp->GetTypeInfo(0, 0, &info), E_NOTIMPL);
    EXPECT_EQ(info, nullptr);
}

TEST_F(ATXDisp, TextPropertiesStoreCoerceAndAGetWinsOverAPut)
{
    for (DISPID id : {1, 2, 3, 6, 7, 31}) {
        const std::string text = "value " + std::to_string(id);
        ASSERT_EQ(rig.Put(id, qvTestText(text.c_str())), S_OK) << id;
        QVATXResult r;
        rig.Invoke(id, DISPATCH_PROPERTYGET, {}, r);
        EXPECT_EQ(r.Text(), text) << id;
        // Both flags with a value: the get answers and nothing is stored.
        rig.Invoke(id, DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT, {qvTestText("lost")}, r);
        EXPECT_EQ(r.hr, S_OK);
        EXPECT_EQ(r.Text(), text) << id;
    }
    EXPECT_TRUE(rig.ctrl->Modified());
    // A number for a text arrives as its decimal text.
    ASSERT_EQ(rig.Put(1, qvTestInt(5)), S_OK);
    QVATXResult r;
    rig.Invoke(1, DISPATCH_PROPERTYGET, {}, r);
    EXPECT_EQ(r.Text(), "5");
    // A put without its value, or with a value that is no text.
    rig.Invoke(1, DISPATCH_PROPERTYPUT, {}, r);
    EXPECT_EQ(r.hr, DISP_E_PARAMNOTFOUND);
    VARIANT null;
    VariantInit(&null);
    null.vt = VT_NULL;
    EXPECT_EQ(rig.Put(1, null), DISP_E_TYPEMISMATCH);
    rig.Invoke(1, DISPATCH_PROPERTYGET, {}, r);
    EXPECT_EQ(r.Text(), "5");
    // UTF-16 with a surrogate pair comes back as it went in.
    const std::u16string pair = u"h\xD83D\xDE00!";
    ASSERT_EQ(rig.Put(7, qvTestUnits(pair)), S_OK);
    rig.Invoke(7, DISPATCH_PROPERTYGET, {}, r);
    EXPECT_EQ(std::u16string(r.value.bstrVal, SysStringLen(r.value.bstrVal)), pair);
}

TEST_F(ATXDisp, CallbacksKeepOneReferenceAndSurviveTheCallersRelease)
{
    CQVATXFunction* f = rig.Func("f");
    CQVATXFunction* g = rig.Func("g");
    ASSERT_EQ(rig.PutFunction(5, f), S_OK);
    EXPECT_EQ(f->Refs(), 2u); // the rig's and the control's
    QVATXResult r;
    rig.Invoke(5, DISPATCH_PROPERTYGET, {}, r);
    ASSERT_EQ(r.value.vt, VT_DISPATCH);
    EXPECT_EQ(r.value.pdispVal, static_cast<IDispatch*>(f));
    EXPECT_EQ(f->Refs(), 3u); // one for the caller
    VariantClear(&r.value);
    // By reference, the same function again: still one reference kept.
    ASSERT_EQ(rig.PutFunction(5, f, DISPATCH_PROPERTYPUTREF), S_OK);
    EXPECT_EQ(f->Refs(), 2u);
    // Another function replaces it and the first is released.
    ASSERT_EQ(rig.PutFunction(5, g, DISPATCH_PROPERTYPUTREF), S_OK);
    EXPECT_EQ(f->Refs(), 1u);
    EXPECT_EQ(g->Refs(), 2u);
    // The caller lets go; the stored function still answers.
    g->AddRef(); // the test's own look at it
    rig.functions.erase("g");
    g->Release();
    EXPECT_EQ(g->Refs(), 2u);
    rig.ctrl->FireReply("obj", 3, "data", "param");
    ASSERT_EQ(g->CallCount(), 1u);
    EXPECT_EQ(g->Calls()[0].args, (std::vector<std::string>{"s:obj", "i:3", "s:data", "s:param"}));
    // Closing the control forgets the callbacks.
    rig.object->Close(OLECLOSE_NOSAVE);
    EXPECT_EQ(g->Refs(), 1u);
    g->Release();
    // A value that is no object is refused and nothing changes.
    rig.Invoke(4, DISPATCH_PROPERTYPUT, {qvTestText("function(){}")}, r);
    EXPECT_EQ(r.hr, DISP_E_TYPEMISMATCH);
}

TEST_F(ATXDisp, ObjectMethodsWithoutAnEngineAnswerZeroEmptyOrNotRunning)
{
    const struct {
        DISPID id;
        std::vector<bool> ints; // which parameters are integers
        VARTYPE result;
        int32_t answer = 0;
    } methods[] = {
        {20, {false}, VT_EMPTY},
        {21, {false}, VT_BSTR},
        {22, {false, false}, VT_I4},
        {23, {false}, VT_BSTR},
        {24, {false, false, true}, VT_I4},
        // 0 would say the request was taken: without an engine, 1.
        {25, {false, true, false, false}, VT_I4, 1},
        {26, {false, true, false, true}, VT_I4},
        {27, {false, false, false, true}, VT_I4},
        {30, {false, false}, VT_BSTR},
    };
    for (const auto& m : methods) {
        std::vector<VARIANT> args;
        for (bool isInt : m.ints)
            args.push_back(isInt ? qvTestInt(1) : qvTestText("obj"));
        QVATXResult r;
        EXPECT_EQ(rig.Call(m.id, args, r), S_OK) << m.id;
        EXPECT_EQ(r.value.vt, m.result) << m.id;
        if (m.result == VT_I4) {
            EXPECT_EQ(r.value.lVal, m.answer) << m.id;
        }
        if (m.result == VT_BSTR) {
            EXPECT_EQ(r.Text(), "") << m.id;
        }
    }
    // PumpMessage without an engine: 0 at once.
    QVATXResult r;
    rig.Call(32, {qvTestInt(1)}, r);
    EXPECT_EQ(r.value.lVal, 0);
}

TEST_F(ATXDisp, ArgumentsAreCoercedOrRefusedWithTheirIndexAndNothingDone)
{
    StartEngine();
    QVATXResult r;
    ASSERT_EQ(
        rig.Call(27,
                 {qvTestText("obj"), qvTestText("QV_CLASS_Data"), qvTestText(""), qvTestText("0")},
                 r),
        S_OK);
    EXPECT_EQ(r.value.lVal, 1);
    uint32_t param = 0;
    node.onRequest = [&](uint32_t, uint32_t, const char*, uint32_t p) {
        param = p;
        return -1;
    };
    // The text 5 as the method, the numbers 1 and 2 as the two texts; one
    // argument too many is ignored.
    ASSERT_EQ(rig.Call(25,
                       {qvTestText("obj"), qvTestText("5"), qvTestInt(1), qvTestInt(2),
                        qvTestText("extra")},
                       r),
              S_OK);
    EXPECT_EQ(r.value.lVal, -1);
    char expected[64];
    snprintf(expected, sizeof expected, "Node.ObjectRequest(0x%x,5,1,0,", node.HandleOfName("obj"));
    EXPECT_EQ(calls.Count(expected), 1u) << ::testing::PrintToString(calls.Lines());
    // The parameter text comes back with the reply.
    CQVATXFunction* reply = rig.Func("reply");
    ASSERT_EQ(rig.PutFunction(5, reply), S_OK);
    node.proc()->OnReply(node.HandleOfName("obj"), 0, "done", 0, param);
    ASSERT_TRUE(rig.Serve(5000, [&] { return reply->CallCount() == 1; }));
    EXPECT_EQ(reply->Calls()[0].args, (std::vector<std::string>{"s:obj", "i:0", "s:done", "s:2"}));
    EXPECT_TRUE(reply->Calls()[0].hostThread);

    // "x5" for the method: refused with its index in rgvarg (the second of
    // four arguments, the third from the end); nothing reaches the node.
    calls.Clear();
    rig.Call(25, {qvTestText("obj"), qvTestText("x5"), qvTestText("a"), qvTestText("b")}, r);
    EXPECT_EQ(r.hr, DISP_E_TYPEMISMATCH);
    EXPECT_EQ(r.argError, 2u);
    // A missing argument.
    rig.Call(25, {qvTestText("obj"), qvTestInt(5), qvTestText("a")}, r);
    EXPECT_EQ(r.hr, DISP_E_PARAMNOTFOUND);
    rig.Call(27, {qvTestText("new"), qvTestText("QV_CLASS_Data")}, r);
    EXPECT_EQ(r.hr, DISP_E_PARAMNOTFOUND);
    EXPECT_EQ(calls.Count("Node.Object"), 0u);
    // Start without its argument starts nothing (the running engine stays).
    rig.Call(28, {}, r);
    EXPECT_EQ(r.hr, DISP_E_PARAMNOTFOUND);
    EXPECT_EQ(calls.Count("Node.Release"), 0u);
}

TEST_F(ATXDisp, SurrogatePairsReachTheEngineAsFourByteUtf8AndComeBack)
{
    StartEngine();
    QVATXResult r;
    // U+1F600 and U+20BB7 as pairs; a lone surrogate becomes U+FFFD.
    ASSERT_EQ(rig.Call(27,
                       {qvTestUnits(u"a\xD83D\xDE00\xD842\xDFB7"), qvTestText("QV_CLASS_Data"),
                        qvTestText(""), qvTestInt(0)},
                       r),
              S_OK);
    EXPECT_EQ(calls.Count("Node.ObjectAdd(a\xF0\x9F\x98\x80\xF0\xA0\xAE\xB7,"), 1u)
        << ::testing::PrintToString(calls.Lines());
    rig.Call(27,
             {qvTestUnits(u"b\xDC00"), qvTestText("QV_CLASS_Data"), qvTestText(""), qvTestInt(0)},
             r);
    EXPECT_EQ(calls.Count("Node.ObjectAdd(b\xEF\xBF\xBD,"), 1u);
    // Back: an object name with a 4-byte character, to a script function.
    CQVATXFunction* ext = rig.Func("ext");
    ASSERT_EQ(rig.PutFunction(4, ext), S_OK);
    node.proc()->OnExtRequest(node.HandleOfName("a\xF0\x9F\x98\x80\xF0\xA0\xAE\xB7"), 32,
                              "\xF0\x9F\x98\x80", 0, 9, 0);
    ASSERT_TRUE(rig.Serve(5000, [&] { return ext->CallCount() == 1; }));
    const QVATXCall call = ext->Calls()[0];
    EXPECT_EQ(call.args[0], "s:a\xF0\x9F\x98\x80\xF0\xA0\xAE\xB7");
    EXPECT_EQ(call.args[2], "s:\xF0\x9F\x98\x80");
    // The OML methods turn a pair around whole.
    rig.Call(8, {qvTestUnits(u"(\xD83D\xDE00)")}, r);
    EXPECT_EQ(std::u16string(r.value.bstrVal, SysStringLen(r.value.bstrVal)), u"&A\xD83D\xDE00&B");
}

} // namespace
