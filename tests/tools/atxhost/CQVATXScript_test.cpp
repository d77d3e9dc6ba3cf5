// The container's call script with the control linked in: values of every
// kind, calls by name and by DISPID, script functions that answer, fail or
// throw (printed as the page would see them, on the container's thread),
// checks and waits; malformed lines and malformed script input to the
// control give errors and never end the container.
#include <gtest/gtest.h>

#include <sstream>

#include "CQVATXScript.h"
#include "QVATXRig.h"
#include "qvATXRegister.h"

namespace {

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new QVATXEnv);

class ATXScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(container.Open());
        ASSERT_NE(container.OpenPage(100, 100), 0u);
        QVATXEntries e;
        e.getClassObject = &qvATXGetClassObject;
        e.canUnloadNow = &qvATXCanUnloadNow;
        e.registerServer = &qvATXRegisterServer;
        e.unregisterServer = &qvATXUnregisterServer;
        loader.UseLinked(e);
    }
    void TearDown() override
    {
        script.Finish();
        container.Close();
    }
    // Runs the lines; the number that failed.
    int Run(const std::string& lines)
    {
        std::istringstream in(lines);
        return script.Run(in);
    }
    bool Printed(const std::string& line) const
    {
        return ("\n" + out.str()).find("\n" + line + "\n") != std::string::npos;
    }

    CQVATXContainer container;
    CQVATXLoader loader;
    std::ostringstream out;
    CQVATXScript script{container, loader, out};
};

TEST_F(ATXScript, ACallScriptDrivesTheControl)
{
    EXPECT_EQ(Run("Create\n"
                  "Site page \"ex\\u00E4mple.com\"\n"
                  "Func ext i:7\n"
                  "Put OnExtRequest f:ext\n"
                  "Get OnExtRequest\n"
                  "Expect f:ext\n"
                  "Refs ext\n"
                  "Expect 2\n"
                  "Put Control \"Type=0;Timer=20\"\n"
                  "Call Start i:0\n"
                  "Expect i:1\n"
                  "Await ext 2 10000\n"
                  "Call #10 \"(a){b c}\" s:a s:z\n"
                  "Call omlGetContent \"(a){\\u4E2D}\" s:a\n"
                  "Call ObjectRequest s:o \"x5\" s:a s:b\n"
                  "Call ObjectAdd s:o s:QV_CLASS_Data\n"
                  "Names omlsetclass\n"
                  "Put Class i:12\n"
                  "Get Class\n"
                  "Func ext throw\n"
                  "Await ext 3 10000\n"
                  "Func ext error\n"
                  "Await ext 4 10000\n"
                  "Call utilCmd s:Wnd \"(Action){Flash}\"\n"
                  "Close\n"
                  "Release\n"),
              0)
        << out.str();
    EXPECT_TRUE(Printed("Create = 0x00000000")) << out.str();
    EXPECT_TRUE(Printed("ext object= method=35 data= handle=0 peer= answer=i:7 thread=host"))
        << out.str();
    EXPECT_TRUE(Printed("ext object= method=35 data= handle=0 peer= answer=throw thread=host"));
    EXPECT_TRUE(Printed("#10 = s:(z)[]{b c}"));
    EXPECT_TRUE(Printed("omlGetContent = s:\xE4\xB8\xAD"));
    EXPECT_TRUE(Printed("ObjectRequest = error 0x80020005 argerr=2"));
    EXPECT_TRUE(Printed("ObjectAdd = error 0x80020004"));
    EXPECT_TRUE(Printed("Names = error 0x80004001"));
    EXPECT_TRUE(Printed("Class = s:12"));
    EXPECT_TRUE(Printed("utilCmd = s:1"));
    EXPECT_TRUE(Printed("Release = 0"));
}

TEST_F(ATXScript, MalformedLinesAndInputFailAloneAndTheContainerGoesOn)
{
    const char* bad[] = {
        "Put Control \"Type=1", // no control yet, and an unterminated text
        "Bogus line",
        "Create",
        "Put",
        "Call Start i:x",
        "Call Start f:nobody",
        "Put Control s:a s:b",
        "Get Control i:1",
        "Func f",
        "Func f fail",
        "Await nobody 1 10",
        "Site sideways",
        "Site page i:5",
        "Activate 1 2 3",
        "Wait -5",
        "Expect something else",
        "Create",
    };
    int failed = 0;
    for (const char* line : bad)
        failed += script.RunLine(line) ? 0 : 1;
    EXPECT_EQ(failed, 15) << out.str(); // the first Create and "Func f fail" pass
    // Input the control refuses is answered, never a crash: a very long
    // text, a lone surrogate, a null for a text, a function that throws.
    const std::string big(200000, 'x');
    EXPECT_EQ(Run("Site page s:h\n"
                  "Call omlEncode \"" +
                  big +
                  "\"\n"
                  "Call omlEncode \"a\\uD800b\"\n"
                  "Call omlEncode null\n"
                  "Put Server null\n"
                  "Call Start d:1e300\n"
                  "Func boom throw\n"
                  "Put OnReply f:boom\n"
                  "Call Start i:1\n"
                  "Close\n"),
              0)
        << out.str().substr(0, 2000);
    EXPECT_TRUE(Printed("omlEncode = s:" + big));
    EXPECT_TRUE(Printed("omlEncode = s:a\xEF\xBF\xBD"
                        "b"));
    EXPECT_TRUE(Printed("omlEncode = error 0x80020005 argerr=0"));
    EXPECT_TRUE(Printed("Server = error 0x80020005 argerr=0"));
    EXPECT_TRUE(Printed("Start = error 0x8002000a argerr=0"));
    EXPECT_TRUE(Printed("Start = i:1"));
}

} // namespace
