#pragma once

// The client application: runs the dialog modally and tears down after it.

#include <client/Afx/WinApp.h>

class CClientApp : public CWinApp
{
public:
   // Main thread. Returns FALSE: the program ends when the dialog has ended.
   BOOL InitInstance() override;
};
