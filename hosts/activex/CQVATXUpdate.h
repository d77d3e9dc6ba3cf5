// The control's update checker: the engine's checker (CQVUpdate) whose
// notices go to the control's tool, which keeps the text and posts the step
// and the flag to the control window as 0x0C01; the tool then asks the user
// on the control's thread (CQVATXTool::OnUpdateMessage): a Yes to a new
// version goes on to the download, a Yes to a finished download starts the
// installer (an argument vector, no shell) after its digest is checked once
// more. At most one checker is started per process, ever (the application's
// update count).
//
// Threads: made, driven and deleted on the control's thread; Notify on the
// checker's thread (never after Clean returned).
#pragma once
#include <string>

#include "CQVUpdate.h"

class CQVATXTool;

class CQVATXUpdate : public CQVUpdate {
public:
    explicit CQVATXUpdate(CQVATXTool& tool) : m_tool(tool) { }
    ~CQVATXUpdate() override { Clean(); }

    void Notify(uint32_t step, uint32_t flag, const char* text1, const char* text2) override;

private:
    CQVATXTool& m_tool;
};

// The text of prompt 0 (a new version, with "%s" for it) or 1 (the download
// is complete) in the system's language (Chinese for 2052), "" for another
// index. UTF-8, as the dialog provider takes it.
std::string qvATXLoadPrompt(uint32_t index);
