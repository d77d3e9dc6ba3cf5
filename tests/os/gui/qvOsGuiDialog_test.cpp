// Message boxes of the dialog provider: the scripted provider's answers
// and recorded boxes, the negative answer of a box nobody answers, and the
// zenity argument vector (plain text, labels in the system's language).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "qvOsGuiDialog.h"

namespace {

using Args = std::vector<std::string>;

// Matches a whole argument at any position, so the label checks below fix neither the order of the
// arguments nor the absence of others. Only the comparisons with a full vector or with element 0
// do that.
bool Has(const Args& args, const std::string& arg)
{
    return std::find(args.begin(), args.end(), arg) != args.end();
}

TEST(MsgBox, ScriptedAnswersInOrderAndRecordsEveryBox)
{
    qvOsGuiDialogSetProvider(QVOsDialogProvider::Scripted);
    // Reading the record also empties it. Boxes recorded before this point are dropped here, so
    // the count of 5 below covers this test's boxes alone.
    qvOsGuiMsgBoxRequests();
    qvOsGuiMsgBoxScript(QVOsMsgAnswer::Yes);
    qvOsGuiMsgBoxScript(QVOsMsgAnswer::Yes); // not a button of a Retry/Cancel box
    qvOsGuiMsgBoxScript(QVOsMsgAnswer::Retry);
    const QVOsMsgBox yesNo{"Quovanta info", "new version: <b>&1", QVOsMsgButtons::YesNo,
                           QVOsMsgIcon::Question};
    const QVOsMsgBox retry{"Setup", "in use", QVOsMsgButtons::RetryCancel, QVOsMsgIcon::Warning};
    EXPECT_EQ(qvOsGuiMessageBox(yesNo), QVOsMsgAnswer::Yes);
    // The second Yes is used up by this box although it has no such button, and the box falls back
    // to Cancel. Were the misfit left in the queue, the next call would meet Yes again instead of
    // Retry.
    EXPECT_EQ(qvOsGuiMessageBox(retry), QVOsMsgAnswer::Cancel);
    EXPECT_EQ(qvOsGuiMessageBox(retry), QVOsMsgAnswer::Retry);
    // Nothing queued: the negative button.
    EXPECT_EQ(qvOsGuiMessageBox(yesNo), QVOsMsgAnswer::No);
    EXPECT_EQ(qvOsGuiMessageBox(QVOsMsgBox{"c", "t"}), QVOsMsgAnswer::Cancel);
    const std::vector<QVOsMsgBox> boxes = qvOsGuiMsgBoxRequests();
    // Two yesNo boxes, two retry boxes and the short one make 5: a box is recorded even when its
    // answer was a misfit or missing. The assert stops the test before boxes is indexed.
    ASSERT_EQ(boxes.size(), 5u);
    EXPECT_EQ(boxes[0].caption, "Quovanta info");
    EXPECT_EQ(boxes[0].text, "new version: <b>&1");
    EXPECT_EQ(boxes[0].buttons, QVOsMsgButtons::YesNo);
    EXPECT_EQ(boxes[1].buttons, QVOsMsgButtons::RetryCancel);
    EXPECT_TRUE(qvOsGuiMsgBoxRequests().empty());
}

TEST(MsgBox, NoneAndNoDisplayAnswerTheNegativeButton)
{
    const QVOsMsgBox box{"c", "t", QVOsMsgButtons::YesNo, QVOsMsgIcon::Question};
    // Starts as true so that the false expected below must have been written by the call.
    bool answered = true;
    qvOsGuiDialogSetProvider(QVOsDialogProvider::None);
    EXPECT_EQ(qvOsGuiMessageBox(box, &answered), QVOsMsgAnswer::No);
    EXPECT_FALSE(answered); // no box was shown: not the user's No
    // zenity without the X11 backend (the layer is not started here).
    qvOsGuiDialogSetProvider(QVOsDialogProvider::Zenity);
    // The call above left false here, so it is set again to make the next check mean something.
    answered = true;
    EXPECT_EQ(qvOsGuiMessageBox(box, &answered), QVOsMsgAnswer::No);
    EXPECT_FALSE(answered);
    // Scripted: an answer queued is the user's; none queued is no box.
    qvOsGuiDialogSetProvider(QVOsDialogProvider::Scripted);
    qvOsGuiMsgBoxScript(QVOsMsgAnswer::No);
    EXPECT_EQ(qvOsGuiMessageBox(box, &answered), QVOsMsgAnswer::No);
    EXPECT_TRUE(answered);
    // Same returned No as the call before, but the queue is now empty. Only the flag tells a
    // user's No from the fallback.
    EXPECT_EQ(qvOsGuiMessageBox(box, &answered), QVOsMsgAnswer::No);
    EXPECT_FALSE(answered);
    // Drops this test's recorded boxes so they do not reach a later reader of the record.
    qvOsGuiMsgBoxRequests();
    EXPECT_EQ(qvOsGuiMsgBoxNegative(QVOsMsgButtons::RetryCancel), QVOsMsgAnswer::Cancel);
    // An Ok box has no negative button to name, yet its fallback is Cancel and not an Ok that
    // nobody gave.
    EXPECT_EQ(qvOsGuiMsgBoxNegative(QVOsMsgButtons::Ok), QVOsMsgAnswer::Cancel);
}

TEST(MsgBox, ZenityArgumentsByButtonsAndLanguage)
{
    setenv("LANG", "en_GB.UTF-8", 1);
    const Args info =
        qvOsGuiZenityMsgArgs({"Cap", "a <i>b</i>", QVOsMsgButtons::Ok, QVOsMsgIcon::Info});
    // The full comparison also shows that an Ok box carries no label arguments. The tags in the
    // text pass through unescaped because --no-markup has zenity show them literally.
    EXPECT_EQ(info, (Args{"--info", "--title=Cap", "--text=a <i>b</i>", "--no-markup"}));
    EXPECT_EQ(qvOsGuiZenityMsgArgs({"C", "t", QVOsMsgButtons::Ok, QVOsMsgIcon::Warning})[0],
              "--warning");
    const Args yesNo =
        qvOsGuiZenityMsgArgs({"C", "t", QVOsMsgButtons::YesNo, QVOsMsgIcon::Question});
    EXPECT_EQ(yesNo[0], "--question");
    EXPECT_TRUE(Has(yesNo, "--ok-label=Yes") && Has(yesNo, "--cancel-label=No"));
    const Args retry =
        qvOsGuiZenityMsgArgs({"C", "t", QVOsMsgButtons::RetryCancel, QVOsMsgIcon::Warning});
    EXPECT_TRUE(Has(retry, "--ok-label=Retry") && Has(retry, "--cancel-label=Cancel"));
    // With two buttons the warning icon travels as --icon-name, whereas the Ok box above expresses
    // it through the dialog kind, --warning.
    EXPECT_TRUE(Has(retry, "--icon-name=dialog-warning") && Has(retry, "--no-markup"));
    const Args allow =
        qvOsGuiZenityMsgArgs({"C", "t", QVOsMsgButtons::AllowDeny, QVOsMsgIcon::Question});
    EXPECT_EQ(allow[0], "--question");
    EXPECT_TRUE(Has(allow, "--ok-label=Allow") && Has(allow, "--cancel-label=Deny"));
    EXPECT_EQ(qvOsGuiMsgBoxNegative(QVOsMsgButtons::AllowDeny), QVOsMsgAnswer::No);
    // Changed in the middle of the process on purpose: the labels must follow the language at the
    // time of each call, not one remembered from the English calls above.
    setenv("LANG", "zh_CN.UTF-8", 1);
    const Args chinese =
        qvOsGuiZenityMsgArgs({"Quovanta提示", "t", QVOsMsgButtons::YesNo, QVOsMsgIcon::Question});
    EXPECT_TRUE(Has(chinese, "--title=Quovanta提示"));
    EXPECT_TRUE(Has(chinese, "--ok-label=是") && Has(chinese, "--cancel-label=否"));
    unsetenv("LANG");
}

} // namespace
