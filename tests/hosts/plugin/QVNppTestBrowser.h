// The test browser of one test program: made once with the plug-in loaded
// and initialised, kept until the program ends (a browser initialises a
// plug-in once per process), the opening and closing a fixture with a
// browser of its own shares, and a script runner whose printed lines a
// case compares.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CQVNppBrowserScript.h"

class QVNppTestBrowser {
public:
    // The process's browser with `library` loaded and initialised.
    static CQVNppBrowser& Get(const char* library)
    {
        static std::unique_ptr<CQVNppBrowser> browser;
        if (!browser) {
            browser = std::make_unique<CQVNppBrowser>();
            Open(*browser, library);
            // Ended (instances destroyed, NP_Shutdown) before the program
            // ends, while the plug-in's services still run.
            ::testing::AddGlobalTestEnvironment(new Ender(browser));
        }
        return *browser;
    }

    // Loads and initialises `library` in a fixture's own browser (made
    // after its display or settings); a failure ends the calling helper.
    static void Open(CQVNppBrowser& browser, const char* library)
    {
        ASSERT_TRUE(browser.Load(library)) << browser.Error();
        ASSERT_EQ(browser.Initialize(), NPERR_NO_ERROR);
    }

    // Destroys the browser's instances, shuts the plug-in down and frees
    // the browser, if there is one.
    static void Close(std::unique_ptr<CQVNppBrowser>& browser)
    {
        if (!browser)
            return;
        browser->CloseAll();
        browser->Shutdown();
        browser.reset();
    }

    // Runs the lines; what they printed, one string a line.
    static std::vector<std::string> Run(CQVNppBrowser& browser,
                                        const std::vector<std::string>& lines)
    {
        std::ostringstream out;
        CQVNppBrowserScript script(browser, out);
        for (const std::string& line : lines)
            script.RunLine(line);
        std::vector<std::string> printed;
        std::istringstream in(out.str());
        for (std::string line; std::getline(in, line);)
            printed.push_back(line);
        browser.onCall = nullptr;
        return printed;
    }

private:
    class Ender : public ::testing::Environment {
    public:
        explicit Ender(std::unique_ptr<CQVNppBrowser>& browser) : m_browser(browser) { }
        void TearDown() override { Close(m_browser); }

    private:
        std::unique_ptr<CQVNppBrowser>& m_browser;
    };
};
