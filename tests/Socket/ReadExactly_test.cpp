// The tests' ReadExactly ends, whatever the peer does: when the peer ends the
// stream, resets it or stalls before everything came, the test fails with a
// message saying so, and the caller gets the bytes that did come.

#include <tests/Socket/support/SocketTestSupport.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include <sys/socket.h>

namespace Velmora::Socket
{
namespace
{

using namespace std::chrono_literals;

TEST(ReadExactly, ReturnsTheBytesWhenTheyAllCome)
{
   Fixture::LoopbackPair pair = Fixture::MakeLoopbackPair();
   CSocket accepted(pair.accepted);
   accepted.Write("abc", 3);
   accepted.Write("def", 3);
   EXPECT_EQ(Fixture::ReadExactly(*pair.peer, 6), "abcdef");
}

struct EndRow
{
   const char* name;
   std::function<void(CSocket&)> peer; // what the accepted end does after sending "ab"
   const char* message;
};

TEST(ReadExactly, FailsAndReturnsWhatCameWhenTheStreamEndsEarly)
{
   const EndRow rows[] = {
       {"graceful close", [](CSocket& socket) { socket.Close(); }, "the peer ended the stream"},
       {"half close", [](CSocket& socket) { socket.Shutdown(SHUT_WR); },
        "the peer ended the stream"},
       {"reset", [](CSocket& socket) { socket.AbortiveClose(); }, "a receive failed"},
       {"stall", [](CSocket&) {}, "nothing more within 200 ms"},
   };
   for (const EndRow& row : rows)
   {
      SCOPED_TRACE(row.name);
      Fixture::LoopbackPair pair = Fixture::MakeLoopbackPair();
      CSocket accepted(pair.accepted);
      accepted.Write("ab", 2);
      // A reset discards what the receiver has not read yet: read it first.
      const std::string first =
          row.message == std::string("a receive failed") ? Fixture::ReadExactly(*pair.peer, 2) : "";
      row.peer(accepted);
      std::string got;
      EXPECT_NONFATAL_FAILURE(got = Fixture::ReadExactly(*pair.peer, 4, 200ms), row.message);
      EXPECT_EQ(first + got, "ab");
   }
}

} // namespace
} // namespace Velmora::Socket
