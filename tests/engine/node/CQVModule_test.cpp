// Engine module start-up: option texts, the node option record, the class
// table, the ordered Initialize steps with their log lines, and Clean.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "IQVOMLParser.h"
#include "IQVSocketUDP4Priv.h"
#include "IQVString.h"
#include "QVFakeExt.h"
#include "QVModuleFixture.h"
#include "qvClassNew.h"
#include "qvExtNew.h"
#include "qvOML.h"

namespace {

// Items are cut at ';' and the separator comes with each call, so one function reads both '='
// settings and ':' class lists. Names and values keep their blanks, which is why "Type =1" misses
// while "Type= 1 " yields " 1 ".
TEST(QVOptionGet, ItemsKeysAndSeparators)
{
    struct Case {
        const char* text;
        const char* key;
        char sep;
        int found;
        const char* value;
    } cases[] = {
        {";Type=1", "Type", '=', 1, "1"},       // leading ';'
        {"A=2;;Type=3", "Type", '=', 1, "3"},   // empty item before
        {"Type;X=1", "Type", '=', 1, ""},       // key without '='
        {"Type=1;Type=2", "Type", '=', 1, "1"}, // first match wins
        {"type=1", "Type", '=', 0, ""},         // case-sensitive
        {" Type=1", "Type", '=', 0, ""},        // no trimming
        {"Type =1", "Type", '=', 0, ""},
        {"Type= 1 ", "Type", '=', 1, " 1 "},
        {"=5", "", '=', 0, ""}, // starts with '=': key "=5"
        {"=5", "=5", '=', 1, ""},
        {"Addr=a=b", "Addr", '=', 1, "a=b"}, // split at the first separator
        {"QV_CLASS_Data:3;QV_CLASS_File", "QV_CLASS_File", ':', 1, ""},
        {"", "Type", '=', 0, ""},
    };
    for (const Case& c : cases) {
        // The marker tells a miss from a key that was found without a value: "Type;X=1" must
        // overwrite it with an empty text, while "type=1" must leave it as it was.
        CQVStrBuf value("untouched");
        int found = qvOptionGet(c.text, c.key, c.sep, value);
        EXPECT_EQ(found, c.found) << c.text << " / " << c.key;
        if (found)
            EXPECT_STREQ(value.Str(), c.value) << c.text;
        else
            EXPECT_STREQ(value.Str(), "untouched") << c.text;
    }
    // Leading blanks are skipped and reading stops at the first non-digit, so "12abc" gives 12.
    // The two extremes end differently: "-1" becomes 0xFFFFFFFF, but a number that is too large is
    // held at 0x7FFFFFFF and does not wrap.
    EXPECT_EQ(qvOptionNumber(""), 0u);
    EXPECT_EQ(qvOptionNumber("12abc"), 12u);
    EXPECT_EQ(qvOptionNumber("  7"), 7u);
    EXPECT_EQ(qvOptionNumber("-1"), 0xFFFFFFFFu);
    EXPECT_EQ(qvOptionNumber("99999999999999"), 0x7FFFFFFFu);
}

TEST(QVClassTable, NamesAndFactory)
{
    EXPECT_EQ(qvClassIndex("QV_CLASS_Group"), 1u);
    EXPECT_EQ(qvClassIndex("QV_CLASS_Screen"), 13u);
    // A miss gives 0xFFFF, which lies outside the sixteen indexes 0 to 15, so it can't be mistaken
    // for class 0. A null name counts as a miss.
    EXPECT_EQ(qvClassIndex("qv_class_group"), 0xFFFFu);
    EXPECT_EQ(qvClassIndex(nullptr), 0xFFFFu);
    EXPECT_STREQ(qvClassName(4), "QV_CLASS_Data");
    EXPECT_EQ(qvClassName(16), nullptr);
    // All sixteen indexes are tried and the result is compared both ways, so a class newly added
    // to the factory fails here until it joins the built list.
    for (uint32_t i = 0; i < 16; i++) {
        IQVClass* cls = qvClassNew(i);
        // Every class the factory makes is built (their own tests drive them).
        const bool built = i == QV_CLASS_Data || i == QV_CLASS_File || i == QV_CLASS_Share ||
            i == QV_CLASS_Table || i == QV_CLASS_Live || i == QV_CLASS_Audio ||
            i == QV_CLASS_Video || i == QV_CLASS_Board || i == QV_CLASS_Screen;
        EXPECT_EQ(cls != nullptr, built) << i;
        if (!cls)
            continue;
        EXPECT_STREQ(cls->GetName(), qvClassName(i));
        // The caller owns what the factory returns and gives it back here, after the last use of
        // its name.
        cls->Release();
    }
}

TEST_F(QVModuleTest, NodeTextFillsTheOptionRecord)
{
    // The text mixes three kinds of key: given with a number, given bare (MaxGroup) and not given
    // at all. Only the last kind leaves the default in place.
    StartClient("Type=1;SocketMode=0;MaxPeer=10;MaxHandle=300;SKTBufSize2=9;P2PTryTime=7;"
                "ParamMode=0;Option=129;ExtReqTimeout=5;UIExternal=1;MaxGroup");
    QVNodeOption o = node.option();
    EXPECT_EQ(o.type, 0u); // SocketMode comes after Type and wins
    EXPECT_EQ(o.maxPeer, 10u);
    EXPECT_EQ(o.maxGroup, 0u); // a key without a value reads as 0
    // MaxObject, MaxMCast, MaxNotify and MaxExtInst are not in the text, so these are the
    // defaults.
    EXPECT_EQ(o.maxObject, 512u);
    EXPECT_EQ(o.maxMCast, 512u);
    EXPECT_EQ(o.maxHandle, 300u);
    EXPECT_EQ(o.maxNotify, 256u);
    EXPECT_EQ(o.maxExtInst, 128u);
    // SKTBufSize2 sets slot 2 alone; the other three slots keep their defaults 64, 64 and 128.
    const uint32_t skt[4] = {64, 64, 9, 128};
    // A single P2PTryTime=7 lands in two slots, 0 and 3, and the other four stay 0.
    const uint32_t tries[6] = {7, 0, 0, 7, 0, 0};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(o.sktBufSize[i], skt[i]) << i;
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(o.tryTime[i], tries[i]) << i;
    EXPECT_EQ(o.paramMode, 0u);
    EXPECT_EQ(o.option, 129u);
    EXPECT_EQ(o.extReqTimeout, 5u);
    EXPECT_EQ(module.UIExternal(), 1u);
    // Neither "me" nor the host context 0x1234 appears in this test: the fixture supplies both.
    EXPECT_STREQ(o.selfName, "me");
    EXPECT_EQ(module.HostContext(), 0x1234u);
    // MaxHandle=300 sizes both the handle units and the parameter table, so the two grow and
    // shrink together.
    EXPECT_EQ(module.UnitCount(), 300u);
    EXPECT_EQ(module.ParamCount(), 300u);
    EXPECT_EQ(node.proc(), module.NodeProc());
}

TEST_F(QVModuleTest, ClassTextLimitsAndAttachOrder)
{
    // Only the Data class is replaced by the recorder; every other index still goes to the real
    // factory.
    QVRecordingClass data("QV_CLASS_Data", "Data", &calls);
    module.newClass = [&](uint32_t index) -> IQVClass* {
        return index == QV_CLASS_Data ? &data : qvClassNew(index);
    };
    // A named class gets at least 2: Data:1 is raised to 2 and Audio without a number also gets 2.
    // Screen:40 is kept as given, and File, which is not named, stays at 0.
    StartClient("", "QV_CLASS_Screen:40;QV_CLASS_Data:1;QV_CLASS_Audio");
    EXPECT_EQ(module.ClassLimit(QV_CLASS_Data), 2u);
    EXPECT_EQ(module.ClassLimit(QV_CLASS_Audio), 2u);
    EXPECT_EQ(module.ClassLimit(QV_CLASS_Screen), 40u);
    EXPECT_EQ(module.ClassLimit(QV_CLASS_File), 0u);
    // Clean runs while the local recorder is still alive. The fixture outlives this function's
    // locals, so leaving the release to tear-down would reach a destroyed object.
    module.Clean();
    // Released after the node, in index order.
    EXPECT_EQ(calls.Matching("Node.Release")[0], "Node.Release()");
    EXPECT_EQ(calls.Count("Data.Release()"), 1u);
}

TEST_F(QVModuleTest, InitializeCallsTheNodeInOrder)
{
    // The recorder writes to the same log as the node, so a class call made during the start would
    // show up between the node's lines and break the exact comparison below.
    QVRecordingClass data("QV_CLASS_Data", "Data", &calls);
    module.newClass = [&](uint32_t index) -> IQVClass* {
        return index == QV_CLASS_Data ? &data : qvClassNew(index);
    };
    module.SetNode("SocketMDU=1400");
    // Live is listed before Data on purpose: the attach lines expected below follow the class
    // index, not the text.
    module.SetClass("QV_CLASS_Live:3;QV_CLASS_Data:4");
    module.SetLocal(kClientLocal);
    module.SetServer(kClientServer);
    module.SetRelay("(R){(Type){0}(Load){5}(Addr){relay:443}}");
    ASSERT_EQ(module.Initialize(0, "me"), 1);
    // The socket option goes first, then the extension modules in rising order, and the links come
    // after both of their ends are attached. Module 5 is linked with 1 and 2 in each direction,
    // which makes four calls.
    std::vector<std::string> expected = {
        "Node.SetOption(0,1400)",
        "Node.ExtAttach(1,32767)", // Audio and Video for Live
        "Node.ExtAttach(2,32767)",
        "Node.ExtAttach(4,32767)", // Http and Avi always
        "Node.ExtAttach(5,32767)", "Node.ExtLink(5,1)", "Node.ExtLink(1,5)",
        "Node.ExtLink(5,2)",       "Node.ExtLink(2,5)",
    };
    // The log is cut after the nine lines expected above and both pieces are compared whole, so an
    // extra, missing or swapped call fails the test.
    std::vector<std::string> lines = calls.Lines();
    std::vector<std::string> head(lines.begin(), lines.begin() + expected.size());
    EXPECT_EQ(head, expected);
    std::vector<std::string> rest(lines.begin() + expected.size(), lines.end());
    // The order matters on both sides of the node's own Initialize: classes and the local address
    // are set before it, the relay list and the server object after it. The login request comes
    // last because it needs the handle that ObjectAdd returned, 0x10001.
    std::vector<std::string> tail = {
        "Node.ClassAttach(4,4)",
        "Node.ClassAttach(11,3)",
        "Node.SetAddr(127.0.0.1:7000)",
        "Node.Initialize(me)",
        "Node.SetRelayList(1)",
        "Node.ObjectAdd(server,0,0x0,2)",
        "Node.ObjectRequest(0x10001,37,(Addr){10.0.0.1:8000}(Proxy){},0,0x0)",
    };
    EXPECT_EQ(rest, tail);
    EXPECT_TRUE(Logged(0, "Module::Initialize: Version=(Version){v1.41.1}(OS){Linux}"));
    EXPECT_TRUE(Logged(3, "Module: Set local address: 127.0.0.1:7000"));
    EXPECT_TRUE(Logged(1, "Module::Initialize, success"));
    auto relays = node.relays();
    ASSERT_EQ(relays.size(), 1u);
    EXPECT_EQ(relays[0].type, 0u);
    EXPECT_EQ(relays[0].load, 5u);
    EXPECT_STREQ(relays[0].addr, "relay:443");
    // The module still refers to the local recorder, so it has to let go of it before the function
    // returns.
    module.Clean();
}

// Modules 4 and 5 are attached even with no class named. Classes add their own, and a module
// wanted by several classes appears once: Video, Board and Screen together add just 2, 3 and 7.
TEST_F(QVModuleTest, ExtensionModulesFollowTheClasses)
{
    struct Case {
        const char* classes;
        std::vector<uint32_t> modules;
    } cases[] = {
        {"", {4, 5}},
        {"QV_CLASS_Table:2", {0, 4, 5}},
        {"QV_CLASS_Video:2;QV_CLASS_Board:2;QV_CLASS_Screen:2", {2, 3, 4, 5, 7}},
    };
    module.newClass = [&](uint32_t) -> IQVClass* {
        // One recorder serves all class indexes. It is static because its address leaves the
        // lambda, and it has no log, so its calls stay out of the record.
        static QVRecordingClass any("QV_CLASS_X", "X", nullptr);
        return &any;
    };
    for (const Case& c : cases) {
        calls.Clear();
        // The previous round's Clean released the node, so it is put back to its starting state
        // before the module takes it again.
        node.Reset();
        module.SetClass(c.classes);
        module.SetLocal(kClientLocal);
        module.SetServer(kClientServer);
        ASSERT_EQ(module.Initialize(0, ""), 1) << c.classes;
        std::vector<uint32_t> attached;
        for (const std::string& line : calls.Matching("Node.ExtAttach("))
            attached.push_back(std::stoul(line.substr(strlen("Node.ExtAttach("))));
        EXPECT_EQ(attached, c.modules) << c.classes;
        // The number of links does not follow the classes: it is four even for the empty class
        // text, where only modules 4 and 5 are attached.
        EXPECT_EQ(calls.Count("Node.ExtLink("), 4u) << c.classes;
        module.Clean();
    }
}

TEST_F(QVModuleTest, ForwardSettingsGoToTheDriver)
{
    struct Priv : IQVSocketUDP4Priv {
        std::vector<std::pair<uint32_t, uint32_t>> set;
        uint32_t SetParam(uint32_t type, const uint32_t* value) override
        {
            // The value arrives by pointer, so the number itself is stored and not the address.
            set.emplace_back(type, *value);
            return *value;
        }
    } priv;
    // The driver has to be in place before Initialize, since the forward settings are pushed
    // during the start.
    node.drivPriv = &priv;
    module.SetLocal("Addr=127.0.0.1:7000;FwdUse=1;FwdSpeed=5000");
    module.SetServer(kClientServer);
    ASSERT_EQ(module.Initialize(0, ""), 1);
    // FwdSpeed goes out as type 0 and FwdUse as type 3, speed first, although the text names
    // FwdUse first.
    std::vector<std::pair<uint32_t, uint32_t>> expected = {{0, 5000}, {3, 1}};
    EXPECT_EQ(priv.set, expected);
    // Without the driver the step still succeeds.
    node.Reset();
    EXPECT_EQ(module.Initialize(0, ""), 1);
}

TEST_F(QVModuleTest, RelayTextKeepsSixtyFourValidItems)
{
    // Both of these items are dropped without using up a slot: one has no Type, the other has Type
    // 3.
    std::string relay = "(R){(Load){1}(Addr){skipped-no-type}}(R){(Type){3}(Addr){skipped-type}}";
    // An address of 128 bytes does not cost the item its place: it is kept with its type and an
    // empty address.
    relay += "(R){(Type){1}(Addr){" + std::string(128, 'a') + "}}";
    // With the long one this makes 71 valid items, of which the first 64 are kept: slot 0 holds
    // the long one, slots 1 to 63 hold h0 to h62, and h63 to h69 are lost.
    for (int i = 0; i < 70; i++)
        relay +=
            "(R){(Type){2}(Load){" + std::to_string(i) + "}(Addr){h" + std::to_string(i) + ":1}}";
    module.SetRelay(relay.c_str());
    module.SetLocal(kClientLocal);
    module.SetServer(kClientServer);
    ASSERT_EQ(module.Initialize(0, ""), 1);
    auto relays = node.relays();
    ASSERT_EQ(relays.size(), 64u);
    EXPECT_EQ(relays[0].type, 1u);
    EXPECT_STREQ(relays[0].addr, ""); // 128 bytes or more: empty
    EXPECT_EQ(relays[1].type, 2u);
    EXPECT_EQ(relays[1].load, 0u);
    EXPECT_STREQ(relays[1].addr, "h0:1");
    EXPECT_STREQ(relays[63].addr, "h62:1");
    EXPECT_TRUE(calls.Count("Node.SetRelayList(64)") == 1);
}

// Start reads the Relay text in one walk: each element more costs the same
// number of scanned bytes (elements without Type are read and skipped, so
// the walk covers the whole text), and a 1 MB text starts.
TEST_F(QVModuleTest, RelayTextIsReadInOneWalk)
{
    // Measures one whole start for a text of the given number of elements. It cleans the module
    // and resets the node first, so that it can be called again and again.
    auto scanned = [&](size_t elements) {
        std::string relay;
        for (size_t i = 0; i < elements; ++i)
            relay += "(R){1}";
        module.Clean();
        node.Reset();
        module.SetRelay(relay.c_str());
        module.SetLocal(kClientLocal);
        module.SetServer(kClientServer);
        // The scan counter is a running total, so the cost of this start is the difference between
        // two readings.
        const uint64_t before = qvOMLScanCount();
        EXPECT_EQ(module.Initialize(0, ""), 1);
        EXPECT_TRUE(node.relays().empty());
        return qvOMLScanCount() - before;
    };
    const uint64_t s1 = scanned(1000), s2 = scanned(2000), s4 = scanned(4000);
    // Subtracting removes the fixed cost of a start. With cost a + b*n the differences are 2000b
    // and 1000b, exactly 2 to 1; a walk that began again for each element would give about 4 to 1.
    ASSERT_EQ(s4 - s2, 2 * (s2 - s1));
    // 174763 elements of 6 bytes are 1048578 bytes, just over 1 MiB, so the bound allows about
    // eight scans of each byte.
    EXPECT_LT(scanned(174763), 8u << 20); // 1 MiB of elements
}

TEST_F(QVModuleTest, ServerAddressIsEscapedInTheLoginRequest)
{
    // Put into the request as it stands, this text would close Addr after the port and add a Proxy
    // and an X element of its own. It holds no ';', so the option reader passes it on whole and
    // the escaping is left to the request builder.
    const char* addr = "1.2.3.4:80}(Proxy){evil}(X){&";
    module.SetLocal(kClientLocal);
    module.SetServer((std::string("Name=srv;Digest=1;Addr=") + addr).c_str());
    std::string sent;
    node.onRequest = [&](uint32_t, uint32_t method, const char* data, uint32_t) {
        if (method == 37)
            sent = data;
        return 0;
    };
    ASSERT_EQ(module.Initialize(0, ""), 1);
    EXPECT_EQ(calls.Count("Node.ObjectAdd(srv,0,0x0,10)"), 1u); // Digest set: flag 10
    // The text holds exactly the two elements, Addr with the page's text.
    IQVOMLParser* parser = qvOMLNew();
    IQVString* text = qvStringNew(sent.c_str());
    ASSERT_NE(parser, nullptr);
    ASSERT_NE(text, nullptr);
    // Reading the request back must undo the escaping, so the address comes out character for
    // character and Proxy stays empty instead of "evil".
    EXPECT_STREQ(parser->GetContent(text, "Addr"), addr);
    EXPECT_STREQ(parser->GetContent(text, "Proxy"), "");
    EXPECT_EQ(parser->GetEle(text, "", 1, 2), nullptr);
    text->Delete();
    parser->Delete();
}

TEST_F(QVModuleTest, ServerModeAddsItsOwnObject)
{
    StartServer();
    EXPECT_NE(module.SelfObject(), 0u);
    // The handle the module keeps must be the one under which the node knows the name; Clean sets
    // it back to 0, so no stale handle is handed out.
    EXPECT_EQ(module.SelfObject(), node.HandleOfName("self"));
    EXPECT_EQ(node.option().type, 1u);
    module.Clean();
    EXPECT_EQ(module.SelfObject(), 0u);
}

// Each failing step writes its own level-0 line and cleans up.
TEST_F(QVModuleTest, EachFailingStepLogsAndCleans)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> texts;
        bool nodeCalled; // the node's Initialize was reached
    };
    // Brings back a setup that starts, so that each case differs from it only by its own arrange
    // step. newClass is not restored: the one case that replaces it refuses only Table, and the
    // cases after it name no class.
    auto client = [&] {
        module.SetNode("");
        module.SetClass("");
        module.SetLocal(kClientLocal);
        module.SetServer(kClientServer);
        module.SetRelay("");
        module.newExt = nullptr;
        node.Reset();
    };
    // The cases follow the order of the steps in Initialize. A server text without Addr already
    // fails in InitAddr, but an empty "Addr=" counts as found there and is refused only in
    // InitObject, after the node has started.
    std::vector<Case> cases = {
        {"no node",
         [&] { module.node = nullptr; },
         {"Module::Initialize, New node object failed"},
         false},
        {"mdu",
         [&] {
             module.SetNode("SocketMDU=9");
             node.setOptionResult = 0;
         },
         {"Module::Initialize, NodeSetOption failed"},
         false},
        {"cert missing",
         [&] { module.SetNode("Type=1"); },
         {"Module::Initialize, InitCert failed"},
         false},
        {"cert refused",
         [&] {
             // With a Cert text present it is the node's refusal that fails the step; the line
             // written is the same as for a missing text.
             module.SetNode("Type=1;Cert=x");
             node.setCertResult = 0;
         },
         {"Module::Initialize, InitCert failed"},
         false},
        {"ext",
         [&] {
             // Module 5 is attached whatever the classes are, so refusing it alone fails the step
             // with an empty class text.
             module.newExt = [](uint32_t n) -> IQVExt* { return n == 5 ? nullptr : qvExtNew(n); };
         },
         {"Module::Initialize, InitExtend failed"},
         false},
        {"peer class",
         [&] { module.SetClass("QV_CLASS_Peer:4"); },
         {"Module::Initialize, InitClass failed"},
         false},
        {"class module not made",
         [&] {
             module.SetClass("QV_CLASS_Table:4");
             module.newClass = [](uint32_t n) -> IQVClass* {
                 return n == QV_CLASS_Table ? nullptr : qvClassNew(n);
             };
         },
         {"Module::Initialize, InitClass failed"},
         false},
        {"no server addr",
         [&] { module.SetServer("Name=s"); },
         {"CQVModule: Not config server address", "Module::Initialize, InitAddr failed"},
         false},
        {"no local addr",
         [&] { module.SetLocal(""); },
         {"CQVModule: Not config local address", "Module::Initialize, InitAddr failed"},
         false},
        {"addr refused",
         [&] { node.setAddrResult = 0; },
         {"CQVModule: Set address failed: 127.0.0.1:7000", "Module::Initialize, InitAddr failed"},
         false},
        {"server addr refused",
         [&] {
             // Server mode needs a Cert to get past the certificate step. Its address failure has
             // a wording of its own, without the address.
             module.SetNode("Type=1;Cert=c");
             module.SetLocal("Addr=x;Name=n");
             node.setAddrResult = 0;
         },
         {"CQVModule: Set address, failed", "Module::Initialize, InitAddr failed"},
         false},
        {"server no local addr",
         [&] {
             module.SetNode("Type=1;Cert=c");
             module.SetLocal("Name=n");
         },
         {"CQVModule: Not config local address", "Module::Initialize, InitAddr failed"},
         false},
        {"node init", [&] { node.initResult = 0; }, {"Module::Initialize, Init node failed"}, true},
        {"relay", [&] { node.relayResult = 0; }, {"Module::Initialize, InitRelay failed"}, true},
        {"no local name",
         [&] {
             // The local name is looked at only after the node has started, so nodeCalled is true
             // here, while a missing local address stops the start before that.
             module.SetNode("Type=1;Cert=c");
             module.SetLocal("Addr=a:1");
         },
         {"QVModule: Not config local name", "Module::Initialize, InitObject failed"},
         true},
        {"self object",
         [&] {
             module.SetNode("Type=1;Cert=c");
             module.SetLocal("Addr=a:1;Name=n");
             node.objectAddFails = true;
         },
         {"QVModule: Add self object failed.", "Module::Initialize, InitObject failed"},
         true},
        {"no server name",
         [&] { module.SetServer("Addr=a:1"); },
         {"QVModule: Not config server name", "Module::Initialize, InitObject failed"},
         true},
        {"server object",
         [&] { node.objectAddFails = true; },
         {"QVModule: Add server peer object fail", "Module::Initialize, InitObject failed"},
         true},
        {"empty server addr",
         [&] { module.SetServer("Name=s;Addr="); },
         {"QVModule: Server address is invalid", "Module::Initialize, InitObject failed"},
         true},
        {"request",
         [&] { node.requestResult = 6; },
         {"QVModule: Object request failed.", "Module::Initialize, InitObject failed"},
         true},
    };
    for (Case& c : cases) {
        client();
        // The first case sets this pointer to null, and resetting the node object does not bring
        // it back.
        module.node = &node;
        c.arrange();
        // Logs and calls are cleared after arrange, so that only what Initialize does is judged.
        ClearLogs();
        calls.Clear();
        EXPECT_EQ(module.Initialize(0, ""), 0) << c.name;
        std::vector<std::string> level0;
        for (const Line& l : LogsFrom(""))
            if (l.first == 0 && l.second.rfind("Module::Initialize: Version", 0) != 0)
                level0.push_back(l.second);
        EXPECT_EQ(level0, c.texts) << c.name;
        EXPECT_TRUE(Logged(1, "Module::Clean, finish")) << c.name;
        EXPECT_EQ(calls.Count("Node.Initialize("), c.nodeCalled ? 1u : 0u) << c.name;
        // Only the case without a node has a null pointer here; in all others a failed start must
        // still have released the node.
        if (module.node) {
            EXPECT_TRUE(node.released()) << c.name;
        }
        EXPECT_EQ(module.Node(), nullptr) << c.name;
        EXPECT_EQ(module.UnitCount(), 0u) << c.name;
    }
}

TEST_F(QVModuleTest, ClientTextOf127BytesIsTheLimit)
{
    module.SetLocal(kClientLocal);
    module.SetServer(kClientServer);
    // The length is checked before anything else: not even the version line is written and the
    // node is not touched. The settings survive the refusal, so the second call starts without
    // setting them again.
    EXPECT_EQ(module.Initialize(0, std::string(128, 'c').c_str()), 0);
    EXPECT_EQ(LogCount(), 0u); // silent, and no Clean
    EXPECT_EQ(calls.Lines().size(), 0u);
    EXPECT_EQ(module.Initialize(0, std::string(127, 'c').c_str()), 1);
    EXPECT_EQ(std::string(node.option().selfName), std::string(127, 'c'));
}

TEST_F(QVModuleTest, CleanIsSafeTwiceAndAfterFailure)
{
    // Clean has to cope with a module that was never started, and further down with one that is
    // already clean.
    module.Clean();
    StartClient();
    module.Clean();
    module.Clean();
    EXPECT_EQ(module.Node(), nullptr);
    // A second start after Clean works again.
    node.Reset();
    module.SetLocal(kClientLocal);
    EXPECT_EQ(module.Initialize(0, ""), 1);
}

} // namespace
