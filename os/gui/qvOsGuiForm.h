// Forms of the dialog provider (qvOsGuiDialog.h): a dialog of labelled
// one-line text fields, some of them masked password fields, with OK,
// Cancel and an optional extra button, answered by the process's provider:
// - zenity: `zenity --forms` (--add-entry, --add-password) started with an
//   argument vector (no shell) while the X11 backend runs. zenity cannot
//   show a value in a field, so the dialog's text lists the values the
//   fields hold (a password only as "(set)": a password never goes on a
//   command line nor onto the screen), a field left empty keeps its value
//   and a field of blanks only is cleared. Without a display or zenity the
//   form answers Cancel, with a debug line saying why.
// - scripted: answers queued by a test (the button and the fields the
//   "user" changed), every form recorded.
// - none: every form answers Cancel.
// Threads: any thread; a form blocks its caller until it is answered.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct QVOsFormField {
    std::string label;
    std::string value; // what the field holds when the form opens
    bool password = false;
};

struct QVOsForm {
    std::string title;
    std::string text; // above the fields
    std::vector<QVOsFormField> fields;
    std::string extraButton; // a third button's label, "" for none
};

enum class QVOsFormAnswer {
    Ok,
    Cancel,
    Extra, // the extra button: the values are not read
};

// Shows the form. On Ok, values holds one text per field; otherwise it is
// left empty.
QVOsFormAnswer qvOsGuiForm(const QVOsForm& form, std::vector<std::string>& values);

// The scripted provider: the answer of the next form, oldest first (with
// none queued a form answers Cancel); edits give new texts to fields by
// index, the other fields keep their values. Forms shown so far (taken).
void qvOsGuiFormScript(QVOsFormAnswer answer,
                       const std::vector<std::pair<uint32_t, std::string>>& edits = {});
std::vector<QVOsForm> qvOsGuiFormRequests();

// The zenity provider's argument vector for a form (without the program),
// and how it reads zenity's exit status and output into values.
std::vector<std::string> qvOsGuiZenityFormArgs(const QVOsForm& form);
QVOsFormAnswer qvOsGuiZenityFormAnswer(const QVOsForm& form, int status, const std::string& out,
                                       std::vector<std::string>& values);
