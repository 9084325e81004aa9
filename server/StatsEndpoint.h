#pragma once

// Where a running kelvane answers `kelvanectl stats`: a Unix stream socket
// per instance in a directory only its user may enter, $XDG_RUNTIME_DIR/velmora
// when that variable names an absolute path, else /tmp/velmora-<uid>, made
// 0700 and refused unless it is a real directory owned by the user with no
// access for anyone else. The socket is 0600, and every caller's user is
// checked once more (SO_PEERCRED) before it is answered. A caller connects
// and reads the text to the end; it sends nothing.
//
// A socket left behind by a server that died (nobody accepts on it) is
// replaced; one that a running server answers on is left alone.

#include <Platform/Files/LocalSocket.h>

#include <functional>
#include <string>
#include <thread>

namespace Velmora::Kelvane
{

// The directory of the calling user's statistics sockets.
std::string StatsDirectory();

// The socket of an instance (a valid name; empty: no instance) in
// StatsDirectory(): "kelvane.sock", or "kelvane-<instance>.sock".
std::string StatsSocketPath(const std::string& instance);

class CStatsEndpoint
{
public:
   // Called on the endpoint's thread for every caller; must not throw.
   using Source = std::function<std::string()>;

   // The owner's thread; nothing is bound or started yet.
   CStatsEndpoint(std::string path, Source source);

   // The owner's thread: Stop.
   ~CStatsEndpoint();

   CStatsEndpoint(const CStatsEndpoint&) = delete;
   CStatsEndpoint& operator=(const CStatsEndpoint&) = delete;

   // The owner's thread, once: makes the directory, binds the socket and
   // starts the thread that answers. Returns why it could not (then nothing
   // is served and nothing is left behind), or an empty text.
   std::string Start();

   // The owner's thread: ends the thread, waits for it and removes the
   // socket (if it is still the one bound here). Idempotent.
   void Stop();

private:
   void Serve();

   const std::string m_path;
   const Source m_source;
   // Opened by Start; accepted on by the thread, woken by Stop.
   Platform::LocalListener m_listener;
   std::thread m_thread;
};

enum class StatsQueryResult
{
   Answered,
   // No socket, or nobody accepts on it.
   NoServer,
   Failed
};

// Any thread: reads the text from the server at `path`; `text` holds it, or
// `error` says why not.
StatsQueryResult QueryStats(const std::string& path, std::string& text, std::string& error);

} // namespace Velmora::Kelvane
