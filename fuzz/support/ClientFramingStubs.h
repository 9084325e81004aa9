#pragma once

// What the client-framing fuzz target sees of the stand-ins in
// ClientFramingStubs.cpp: the Qt-backed MFC layer and the SSL connector are
// replaced there by plain code, so the client's real socket class can run
// without Qt or a TLS peer. One fuzz input at a time, on one thread.

#include <cstddef>
#include <string>
#include <vector>

namespace ClientFramingFuzz
{

struct World
{
   // What CAsyncSocket::Receive hands out next, one piece per call.
   std::vector<std::string> pieces;
   std::size_t nextPiece = 0;

   // Texts of the data messages posted to the main window (up to their
   // terminating zero), message boxes shown, and shutdown/close calls.
   std::vector<std::string> posted;
   std::vector<std::string> messageBoxes;
   int shutdowns = 0;
   int closes = 0;
};

// The world of the input being run; reset by Reset().
World& GetWorld();
void Reset();

// The registered number of the data message.
unsigned int DataMessage();

} // namespace ClientFramingFuzz
