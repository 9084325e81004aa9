#pragma once

// Message boxes. A box blocks only the thread that shows it: on the GUI
// thread it runs a modal loop; from another thread the GUI thread shows it
// while the caller waits. Without a GUI the text goes to standard error.
// Tests and the command-line client replace the presentation.

#include <client/Afx/Types.h>

#include <functional>
#include <string>

class CWnd;

using MessageBoxHandler =
    std::function<int(const std::string& text, const std::string& caption, UINT type)>;

// Any thread. An empty handler restores the default presentation. The
// handler runs on the thread that shows the box.
void SetMessageBoxHandler(MessageBoxHandler handler);

// Any thread; returns the button pressed (IDOK).
int MessageBoxA(CWnd* owner, const char* text, const char* caption, UINT type);
int AfxMessageBox(const char* text, UINT type = MB_OK, UINT helpId = 0);
// A text of the application's string table.
int AfxMessageBox(UINT stringId, UINT type, UINT helpId);

// GUI thread: shows the boxes other threads are waiting on. Called by the
// event loop, and by any blocking wait of the GUI thread.
void AfxServicePendingMessageBoxes();
// Any thread: the calling thread is the GUI thread of a widget application.
bool AfxIsGuiThread();

// The application's string table.
const char* AfxLoadString(UINT stringId);
