#include <Platform/IO/OverlappedSocket.h>

#include <Platform/System/Error.h>

#include <tests/Platform/support/Eventually.h>
#include <tests/Platform/support/SocketTestSupport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace Velmora::Platform
{
namespace
{

constexpr int kPairs = 24;
constexpr int kThreads = 6;
constexpr std::uint32_t kChunk = 1500;
constexpr std::uint64_t kBytesPerEnd = 256 * 1024;

// One end of a connection: it sends kBytesPerEnd bytes of a known pattern, one chunk per send,
// and receives as many from its peer, re-posting from whichever thread handled the last
// completion. The key of its packets is the End itself.
struct End
{
   SocketHandle socket = kInvalidSocket;
   Overlapped sendOverlapped;
   Overlapped receiveOverlapped;
   char sendData[kChunk];
   char receiveData[kChunk];
   std::uint64_t sent = 0;     // touched only by the thread handling this end's send packet
   std::uint64_t received = 0; // likewise for receives
   bool intact = true;
};

char Pattern(std::uint64_t offset)
{
   return static_cast<char>((offset * 7 + 3) % 253);
}

class Stress
{
public:
   explicit Stress(CompletionQueue& queue) : m_queue(queue) {}

   // Any thread: posts the next chunk, or nothing when the end has sent everything.
   void PostSend(End& end)
   {
      if (end.sent >= kBytesPerEnd)
      {
         Finished();
         return;
      }
      const auto length =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunk, kBytesPerEnd - end.sent));
      for (std::uint32_t i = 0; i < length; ++i)
      {
         end.sendData[i] = Pattern(end.sent + i);
      }
      const std::uint32_t result =
          SendAsync(end.socket, WsaBuf{length, end.sendData}, end.sendOverlapped);
      if (result != 0 && result != kWSA_IO_PENDING)
      {
         ADD_FAILURE() << "send refused: " << result;
         Finished();
      }
   }

   // Any thread: posts the next receive, or a last zero-byte receive that only the final
   // close will complete.
   void PostReceive(End& end)
   {
      const bool done = end.received >= kBytesPerEnd;
      const std::uint32_t result = ReceiveAsync(
          end.socket, WsaBuf{done ? 0 : kChunk, end.receiveData}, end.receiveOverlapped);
      if (result != 0 && result != kWSA_IO_PENDING)
      {
         ADD_FAILURE() << "receive refused: " << result;
      }
      if (done)
      {
         Finished();
      }
   }

   // Worker threads: handles packets until told to stop by a packet with key 0.
   void Work()
   {
      for (;;)
      {
         CompletionPacket packet;
         if (!m_queue.Get(packet, SocketTest::kPacketTimeoutMs))
         {
            ADD_FAILURE() << "no packet in time";
            return;
         }
         if (packet.key == 0)
         {
            return;
         }
         End& end = *reinterpret_cast<End*>(packet.key);
         // The last, zero-byte receive of an end is settled by the closes: aborted by its own
         // close, or ended by the peer's close if that came first.
         if (packet.error == kWSA_OPERATION_ABORTED ||
             (packet.error == 0 && packet.overlapped == &end.receiveOverlapped &&
              end.received >= kBytesPerEnd))
         {
            m_settled.fetch_add(1);
            continue;
         }
         if (packet.error != 0)
         {
            ADD_FAILURE() << "completion error " << packet.error;
            continue;
         }
         if (packet.overlapped == &end.sendOverlapped)
         {
            end.sent += packet.bytes;
            PostSend(end);
         }
         else
         {
            for (std::uint32_t i = 0; i < packet.bytes; ++i)
            {
               end.intact = end.intact && end.receiveData[i] == Pattern(end.received + i);
            }
            end.received += packet.bytes;
            if (packet.bytes == 0)
            {
               ADD_FAILURE() << "unexpected end of stream";
               continue;
            }
            PostReceive(end);
         }
      }
   }

   // Each end finishes twice: once sending, once receiving.
   void Finished() { m_finished.fetch_add(1); }
   int FinishedCount() const { return m_finished.load(); }
   int SettledCount() const { return m_settled.load(); }

private:
   CompletionQueue& m_queue;
   std::atomic<int> m_finished{0};
   std::atomic<int> m_settled{0};
};

// Waits, bounded in time, for a condition that the worker threads make true.
template <typename Condition> bool Eventually(Condition condition)
{
   return Test::Eventually(condition, std::chrono::seconds(60));
}

TEST(OverlappedSocketStress, ManyThreadsIssueAndCompleteOnManySockets)
{
   CompletionQueue queue;
   std::vector<std::unique_ptr<End>> ends;
   for (int i = 0; i < kPairs; ++i)
   {
      auto [a, b] = i % 2 == 0 ? SocketTest::TcpPair() : SocketTest::StreamPair();
      for (SocketHandle socket : {a, b})
      {
         auto end = std::make_unique<End>();
         end->socket = socket;
         ASSERT_EQ(AssociateSocket(queue, socket, reinterpret_cast<std::uintptr_t>(end.get())), 0u);
         ends.push_back(std::move(end));
      }
   }

   Stress stress(queue);
   std::vector<std::thread> workers;
   for (int i = 0; i < kThreads; ++i)
   {
      workers.emplace_back([&] { stress.Work(); });
   }
   // Posted from several threads at once, as the completions will be.
   std::vector<std::thread> starters;
   for (int t = 0; t < 3; ++t)
   {
      starters.emplace_back(
          [&, t]
          {
             for (std::size_t i = static_cast<std::size_t>(t); i < ends.size(); i += 3)
             {
                stress.PostReceive(*ends[i]);
                stress.PostSend(*ends[i]);
             }
          });
   }
   for (auto& starter : starters)
   {
      starter.join();
   }

   const int expected = static_cast<int>(ends.size()) * 2;
   ASSERT_TRUE(Eventually([&] { return stress.FinishedCount() >= expected; }));
   // Every end now holds one zero-byte receive; close them from several threads while the
   // poller may still be running events of these sockets.
   std::vector<std::thread> closers;
   for (int t = 0; t < 3; ++t)
   {
      closers.emplace_back(
          [&, t]
          {
             for (std::size_t i = static_cast<std::size_t>(t); i < ends.size(); i += 3)
             {
                EXPECT_EQ(CloseSocket(ends[i]->socket), 0u);
             }
          });
   }
   for (auto& closer : closers)
   {
      closer.join();
   }
   EXPECT_TRUE(Eventually([&] { return stress.SettledCount() >= static_cast<int>(ends.size()); }));
   for (int i = 0; i < kThreads; ++i)
   {
      queue.Post(CompletionPacket{});
   }
   for (auto& worker : workers)
   {
      worker.join();
   }
   for (const auto& end : ends)
   {
      EXPECT_EQ(end->sent, kBytesPerEnd);
      EXPECT_EQ(end->received, kBytesPerEnd);
      EXPECT_TRUE(end->intact);
   }
   EXPECT_EQ(stress.SettledCount(), static_cast<int>(ends.size()));
}

} // namespace
} // namespace Velmora::Platform
