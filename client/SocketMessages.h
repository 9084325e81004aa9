#pragma once

// Names of the four registered messages between the dialog and the socket
// thread. Every file that uses one registers it itself during static
// initialisation (RegisterWindowMessageA), and gets the same number.

// The TCP connection is up: socket thread -> main window; wParam, lParam 0.
constexpr const char kConnectedMessageName[] = "{D7060D2A-2F36-477c-91C1-5B2471922912}";
// Text in both directions. To the thread, lParam is a heap CString the thread
// deletes; to the main window, a heap zero-terminated char array the window
// deletes (delete[]).
constexpr const char kDataMessageName[] = "{A03F124C-C7A8-48c7-9ECE-8A8CA44ED020}";
// Close the connection and end the socket thread: -> socket thread.
constexpr const char kDisconnectMessageName[] = "{5F214843-54D0-486c-B631-A2B7CB0CC19C}";
// The socket thread has finished: socket thread -> main window.
constexpr const char kThreadEndedMessageName[] = "{F53B7CB7-69A4-43a7-9B60-8AB522E67EEE}";
