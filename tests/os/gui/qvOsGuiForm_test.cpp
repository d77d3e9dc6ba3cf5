// Forms of the dialog provider: the scripted provider's answers and record,
// the none provider, and what the zenity provider puts on zenity's command
// line and reads from its answer (a real zenity form is answered in
// qvOsGuiDesktopX11_long_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvOsGui.h"
#include "qvOsGuiDialog.h"
#include "qvOsGuiForm.h"

namespace {

// The tests rely on the order of these fields: 0 has a backslash, 1 is empty, 2 is a plain value
// and 3 is the password. The text holds <, > and & to exercise the markup escaping.
QVOsForm Settings()
{
    QVOsForm form;
    form.title = "Quovanta control setting";
    form.text = "Sand <Box> & proxy";
    form.fields = {{"Path:", "/home/u/q\\x", false},
                   {"Proxy Server:", "", false},
                   {"User Name:", "bob", false},
                   {"Password:", "s3cret", true}};
    form.extraButton = "Browse";
    return form;
}

TEST(GuiForm, ScriptedProviderAnswersAndRecords)
{
    qvOsGuiDialogSetProvider(QVOsDialogProvider::Scripted);
    const QVOsForm form = Settings();
    // The stale entry shows that a cancelled form empties the caller's vector and does not merely
    // leave it alone.
    std::vector<std::string> values{"stale"};
    // Nothing queued: Cancel, values emptied.
    EXPECT_EQ(qvOsGuiForm(form, values), QVOsFormAnswer::Cancel);
    EXPECT_TRUE(values.empty());
    // Pairs of field index and typed text. Fields 0 and 2 are not named and keep the form's
    // values, 3 is overwritten with an empty string, and 9 lies past the four fields and is
    // ignored.
    qvOsGuiFormScript(QVOsFormAnswer::Ok, {{1, "proxy:8080"}, {3, ""}, {9, "ignored"}});
    qvOsGuiFormScript(QVOsFormAnswer::Extra);
    qvOsGuiFormScript(QVOsFormAnswer::Cancel, {{0, "not read"}});
    EXPECT_EQ(qvOsGuiForm(form, values), QVOsFormAnswer::Ok);
    EXPECT_EQ(values, (std::vector<std::string>{"/home/u/q\\x", "proxy:8080", "bob", ""}));
    EXPECT_EQ(qvOsGuiForm(form, values), QVOsFormAnswer::Extra);
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(qvOsGuiForm(form, values), QVOsFormAnswer::Cancel);
    const std::vector<QVOsForm> shown = qvOsGuiFormRequests();
    // One form with nothing queued plus the three scripted ones, so shown[1] is the form answered
    // with Ok.
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[1].title, "Quovanta control setting");
    ASSERT_EQ(shown[1].fields.size(), 4u);
    EXPECT_TRUE(shown[1].fields[3].password);
    EXPECT_TRUE(qvOsGuiFormRequests().empty());

    qvOsGuiDialogSetProvider(QVOsDialogProvider::None);
    // Queued while another provider is active. Neither the none provider nor zenity may consume
    // it, which the last call of this test proves by receiving it.
    qvOsGuiFormScript(QVOsFormAnswer::Ok);
    EXPECT_EQ(qvOsGuiForm(form, values), QVOsFormAnswer::Cancel);
    // zenity without a display cancels.
    qvOsGuiDialogSetProvider(QVOsDialogProvider::Zenity);
    EXPECT_EQ(qvOsGuiForm(form, values), QVOsFormAnswer::Cancel);
    qvOsGuiDialogSetProvider(QVOsDialogProvider::Scripted);
    EXPECT_EQ(qvOsGuiForm(form, values), QVOsFormAnswer::Ok); // the one queued above
    qvOsGuiFormRequests();
}

TEST(GuiForm, ZenityCommandLineKeepsThePasswordOff)
{
    const std::vector<std::string> args = qvOsGuiZenityFormArgs(Settings());
    // Unlike a message box, the form's text is escaped as markup: & becomes &amp;. The single
    // backslash of the path is doubled as well, written as four in this literal. The current
    // values are listed in the text, where the empty proxy is left out and the password appears
    // only as (set).
    const std::vector<std::string> expected = {
        "--forms",
        "--title=Quovanta control setting",
        "--text=Sand &lt;Box&gt; &amp; proxy\n\nFields left empty keep their values; a blank "
        "clears one.\nPath: /home/u/q\\\\x\nUser Name: bob\nPassword: (set)",
        "--add-entry=Path:",
        "--add-entry=Proxy Server:",
        "--add-entry=User Name:",
        "--add-password=Password:",
        "--separator=\x1f",
        "--extra-button=Browse",
    };
    EXPECT_EQ(args, expected);
    // Other processes can read a command line, so the password's value must not occur in any
    // argument, not just in the text.
    for (const std::string& a : args)
        EXPECT_EQ(a.find("s3cret"), std::string::npos) << a;

    // An empty form says nothing about values and has no extra button.
    QVOsForm bare;
    bare.fields = {{"Only:", "", false}};
    // With title, text and extra button unset, their arguments are absent altogether rather than
    // passed empty.
    EXPECT_EQ(qvOsGuiZenityFormArgs(bare),
              (std::vector<std::string>{"--forms", "--add-entry=Only:", "--separator=\x1f"}));
}

TEST(GuiForm, ZenityAnswers)
{
    const QVOsForm form = Settings();
    struct Case {
        const char* name;
        // Zenity's exit status: 0 for OK, 1 for both Cancel and the extra button, and -1 here for
        // a zenity that was killed.
        int status;
        // Zenity's raw output: the fields in form order, split by \x1f and ended by a newline that
        // belongs to no value.
        std::string out;
        QVOsFormAnswer answer;
        std::vector<std::string> values;
    };
    // In "typed" the output splits into "/new", "host:3128", a blank and an empty part: the blank
    // clears bob, the empty part keeps s3cret. The | in "new password" survives because it is not
    // the separator. "too few" gives two parts for four fields and counts as Cancel; its literal
    // is broken in two because \x1fb would be read as one hex escape.
    const std::vector<Case> cases = {
        // Empty fields keep their values, blanks clear them.
        {"typed",
         0,
         "/new\x1fhost:3128\x1f \x1f\n",
         QVOsFormAnswer::Ok,
         {"/new", "host:3128", "", "s3cret"}},
        {"untouched",
         0,
         "\x1f\x1f\x1f\n",
         QVOsFormAnswer::Ok,
         {"/home/u/q\\x", "", "bob", "s3cret"}},
        {"new password",
         0,
         "\x1f\x1f\x1fp|w d\n",
         QVOsFormAnswer::Ok,
         {"/home/u/q\\x", "", "bob", "p|w d"}},
        {"too few",
         0,
         "a\x1f"
         "b\n",
         QVOsFormAnswer::Cancel,
         {}},
        {"cancel", 1, "", QVOsFormAnswer::Cancel, {}},
        {"extra", 1, "Browse\n", QVOsFormAnswer::Extra, {}},
        {"other label", 1, "Other\n", QVOsFormAnswer::Cancel, {}},
        {"killed", -1, "", QVOsFormAnswer::Cancel, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> values;
        // Status 1 alone is ambiguous, so the printed label decides: "Browse" equals the form's
        // extraButton and gives Extra, while "Other" or no output gives Cancel.
        EXPECT_EQ(qvOsGuiZenityFormAnswer(form, c.status, c.out, values), c.answer) << c.name;
        // For the rows that are not Ok this checks that no partly parsed values, such as the a and
        // b of "too few", are left behind.
        EXPECT_EQ(values, c.values) << c.name;
    }
}

} // namespace
