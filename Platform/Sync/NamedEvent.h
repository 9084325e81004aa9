#pragma once

// A manual-reset event shared by name between the processes of one user.
//
// The event lives in a file "<name>.event" of mode 0600 that holds its
// EventWord, in the user's private directory "velmora" (PrivateDirectory.h:
// $XDG_RUNTIME_DIR/velmora, else /tmp/velmora-<uid>, made 0700), which also
// holds the statistics sockets. Only this user can make a file there, so no
// other user can take an event's name first. Every holder keeps a shared
// lock on the file (the "segment" below); the last holder to close it (found by taking the lock
// exclusively) removes the name, and an opener that finds a segment nobody holds (its last holder
// died) starts it afresh. So the event exists only while some process holds it open, and a dead
// process never leaves state behind for the next run. No lock is held across a wait, so a dying
// process never wedges others; sleeps on the shared word are capped at about a second and
// re-checked, in case a setter died between its store and its wake-up.

#include <Platform/Files/FileDescriptor.h>
#include <Platform/Sync/Wait.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Velmora::Platform
{

class NamedEvent
{
public:
   enum class Mode
   {
      OpenOrCreate, // creates the event, or opens it keeping its state
      OpenExisting, // fails with ENOENT unless some process holds the event
   };

   // Any thread. Opens the event `name` and stores it into `event`. A created
   // event starts signalled if initialState (an opened one keeps its state).
   // Returns 0 or an error number: EINVAL for an empty name, one longer than
   // kMaxNameLength or one with a character other than [A-Za-z0-9._-] (so
   // "<instance>.<name>" is valid); ENOENT for OpenExisting when nobody holds
   // it (or the directory is not there); EACCES if the directory is not this
   // user's alone, or the file is no regular file, belongs to another user or
   // is open to others (DescribeFailure says which).
   static std::uint32_t Open(std::wstring_view name, bool initialState, Mode mode,
                             std::unique_ptr<NamedEvent>& event);

   inline static constexpr std::size_t kMaxNameLength = 200;

   // Any thread: the directory of the events (UserRuntimeDirectory("velmora")).
   static std::string Directory();

   // Any thread: the file used for `name` ("<Directory()>/<name>.event"), or
   // an empty string if the name is not valid.
   static std::string FilePath(std::wstring_view name);

   // Any thread, right after Open(name, ...) returned `error`: what was
   // wrong, for a person, naming the directory or file and its owner, e.g.
   // "/tmp/velmora-1000 belongs to user bob (uid 1001), not to this user
   // alice (uid 1000)".
   static std::string DescribeFailure(std::wstring_view name, std::uint32_t error);

   // The owning thread, once no other thread uses the event: gives up this
   // holder's share; the last holder of all removes the name.
   ~NamedEvent();

   NamedEvent(const NamedEvent&) = delete;
   NamedEvent& operator=(const NamedEvent&) = delete;

   // The operations of EventRef, on this event; any thread.
   std::uint32_t Set() noexcept { return Ref().Set(); }
   std::uint32_t Reset() noexcept { return Ref().Reset(); }
   std::uint32_t Pulse() noexcept { return Ref().Pulse(); }
   std::uint32_t Wait(std::int64_t timeoutMs) noexcept { return Ref().Wait(timeoutMs); }
   bool IsSet() noexcept { return Ref().IsSet(); }

   // Any thread: a reference for WaitAny, valid while this object lives.
   EventRef Ref() noexcept { return EventRef(*m_word, true); }

private:
   // Opens the segment (creating it for OpenOrCreate) as one of ours, with
   // the gate held; `alone` when no other process holds it. For
   // OpenExisting a segment nobody holds is removed and ENOENT returned.
   static std::uint32_t JoinOrCreate(const std::string& segment, Mode mode, FileDescriptor& fd,
                                     bool& alone);

   // With the gate held: sizes a fresh segment (or checks a joined one's
   // size), maps the word, starts it afresh when alone, turns the holder
   // lock shared and lets the gate go. On failure a segment we were alone
   // in is removed; fd stays the caller's.
   static std::uint32_t MapAndInitialise(int fd, const std::string& segment, bool alone,
                                         bool initialState, EventWord*& word);

   NamedEvent(FileDescriptor fd, EventWord* word, std::string segment) noexcept;

   FileDescriptor m_fd;
   EventWord* m_word;
   std::string m_segment;
};

} // namespace Velmora::Platform
