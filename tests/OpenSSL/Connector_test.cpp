#include <OpenSSL/Connector.h>

#include <OpenSSL/Exception.h>
#include <Win32/Exception.h>
#include <Win32/Utils.h>

#include <tests/OpenSSL/support/ConnectorPair.h>
#include <tests/OpenSSL/support/TlsTestSupport.h>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Velmora::OpenSSL::CException;
using Velmora::OpenSSL::CipherTextBIOs;
using Velmora::OpenSSL::RecordBuffers;
using Velmora::Test::ConnectorPair;
using Velmora::Test::CRecordingConnector;
using Velmora::Test::Deliver;
using Velmora::Test::FirstLine;

constexpr std::size_t kBufferSize = Velmora::Test::kPairBufferSize;

// The pump's behaviour is the same whichever BIOs carry the cipher text:
// every test of it runs with memory BIOs and with chains of buffers.
class ConnectorPump : public ConnectorPair, public ::testing::WithParamInterface<CipherTextBIOs>
{
protected:
   ConnectorPump() { m_bios = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(BIOs, ConnectorPump,
                         ::testing::Values(CipherTextBIOs::Memory, CipherTextBIOs::Buffers),
                         [](const auto& row) {
                            return std::string(row.param == CipherTextBIOs::Memory ? "Memory"
                                                                                   : "Buffers");
                         });

TEST_P(ConnectorPump, DataQueuedBeforeTheHandshakeCrossesOnceItFinishes)
{
   for (int maxVersion : {TLS1_2_VERSION, 0})
   {
      SCOPED_TRACE(maxVersion);
      Build(maxVersion);

      // Both sides write before a single handshake byte has crossed: the
      // writes wait for incoming data and stay queued.
      server->Send("from the server");
      client->Send("from the client");
      EXPECT_EQ(server->plainConsumed, 0u);
      EXPECT_EQ(client->plainConsumed, 0u);
      EXPECT_TRUE(server->cipher.empty()); // nothing to say before a hello
      EXPECT_FALSE(client->cipher.empty());

      Shuttle();

      EXPECT_EQ(server->plain, "from the client");
      EXPECT_EQ(client->plain, "from the server");
      ExpectBalanced(*server);
      ExpectBalanced(*client);

      server->Send("second");
      Shuttle();
      EXPECT_EQ(client->plain, "from the serversecond");
      ExpectBalanced(*server);
      TearDown();
   }
}

TEST_P(ConnectorPump, OneByteAtATime)
{
   Build();
   client->Send("one byte at a time");
   Shuttle(1);
   server->Send("and back");
   Shuttle(1);

   EXPECT_EQ(server->plain, "one byte at a time");
   EXPECT_EQ(client->plain, "and back");
   ExpectBalanced(*server);
   ExpectBalanced(*client);
}

TEST_P(ConnectorPump, OutOfOrderBuffersAreFedInSequenceInOnePass)
{
   Build();
   client->Send("hello");
   const std::string hello = client->TakeCipher();
   ASSERT_GT(hello.size(), 2u);
   const std::string first = hello.substr(0, hello.size() / 2);
   const std::string second = hello.substr(hello.size() / 2);

   server->ReceiveNumbered(second, 1);
   EXPECT_EQ(server->cipherConsumed, 0u);
   EXPECT_TRUE(server->cipher.empty());

   server->ReceiveNumbered(first, 0);
   // Both consumed in the one pass that number 0 started.
   EXPECT_EQ(server->cipherConsumedReports.back(), 2u);
   EXPECT_FALSE(server->cipher.empty());

   // The rest of the connection keeps numbering after the two.
   server->ReceiveNumbered("", 2);
   Deliver(*client, server->TakeCipher());
   std::string finished = client->TakeCipher();
   server->ReceiveNumbered(finished, 3);
   Deliver(*client, server->TakeCipher());
   EXPECT_EQ(server->plain, "hello");
   ExpectBalanced(*server);
}

TEST_P(ConnectorPump, RecordSplitOverTwoBuffersIsDeliveredWhenComplete)
{
   Build();
   client->Send("x");
   Shuttle();
   ASSERT_EQ(server->plain, "x");

   client->Send("a record in two halves");
   const std::string record = client->TakeCipher();
   Deliver(*server, record.substr(0, record.size() / 2));
   EXPECT_EQ(server->plain, "x");
   Deliver(*server, record.substr(record.size() / 2));
   EXPECT_EQ(server->plain, "xa record in two halves");
   ExpectBalanced(*server);
}

TEST_P(ConnectorPump, MergedRecordsComeOutInOrderOneReadPerBuffer)
{
   Build();
   client->Send("x");
   Shuttle();

   const std::string middle(1000, 'm');
   client->Send("first");
   client->Send(middle);
   client->Send("third");
   const std::string records = client->TakeCipher();
   ASSERT_LE(records.size(), kBufferSize * 2);

   server->plainPieces.clear();
   Deliver(*server, records, records.size() / 2 + 1);
   EXPECT_EQ(server->plain, "xfirst" + middle + "third");
   EXPECT_EQ(server->plainPieces, (std::vector<std::uint32_t>{5, 1000, 5}));
   ExpectBalanced(*server);
   ExpectBalanced(*client);
}

// The speed settings change how OpenSSL reads its input and keeps its
// buffers, never what comes out: a handshake a byte at a time, a record
// split over two buffers and three records in two buffers give the same
// plain text, in the same pieces, with every setting on either side.
TEST_P(ConnectorPump, SpeedSettingsDeliverTheSameStream)
{
   struct Settings
   {
      bool readAhead;
      RecordBuffers recordBuffers;
   };
   const Settings table[] = {{false, RecordBuffers::ReleasedWhenIdle},
                             {true, RecordBuffers::ReleasedWhenIdle},
                             {false, RecordBuffers::Kept},
                             {true, RecordBuffers::Kept}};
   for (const Settings& settings : table)
   {
      SCOPED_TRACE(std::string(settings.readAhead ? "read ahead" : "no read ahead") +
                   (settings.recordBuffers == RecordBuffers::Kept ? ", buffers kept" : ""));
      Build();
      for (CRecordingConnector* side : {server.get(), client.get()})
      {
         side->SetReadAhead(settings.readAhead);
         side->SetRecordBuffers(settings.recordBuffers);
      }
      client->Send("x");
      Shuttle(1);
      ASSERT_EQ(server->plain, "x");

      client->Send("a record in two halves");
      const std::string record = client->TakeCipher();
      Deliver(*server, record.substr(0, record.size() / 2));
      EXPECT_EQ(server->plain, "x");
      Deliver(*server, record.substr(record.size() / 2));
      EXPECT_EQ(server->plain, "xa record in two halves");

      const std::string middle(1000, 'm');
      client->Send("first");
      client->Send(middle);
      client->Send("third");
      const std::string records = client->TakeCipher();
      server->plainPieces.clear();
      Deliver(*server, records, records.size() / 2 + 1);
      EXPECT_EQ(server->plain, "xa record in two halves" + ("first" + middle) + "third");
      EXPECT_EQ(server->plainPieces, (std::vector<std::uint32_t>{5, 1000, 5}));

      server->Send("and back");
      Shuttle(7);
      EXPECT_EQ(client->plain, "and back");
      ExpectBalanced(*server);
      ExpectBalanced(*client);
   }
}

// Held sends: the records of several writes stay in the connector, through a decrypt pass and
// an inner hold, and leave together when the last hold is released, in as few buffers as their
// bytes fill; the peer still reads one record per write, and no close_notify is made meanwhile.
TEST_P(ConnectorPump, HeldSendsLeaveTogetherWhenTheLastHoldIsReleased)
{
   Build();
   client->Send("x");
   Shuttle();
   ASSERT_EQ(server->plain, "x");
   server->cipherPieces.clear();
   const std::uint32_t consumedBefore = server->plainConsumed;

   const std::string middle(600, 'm');
   server->HoldSends();
   server->HoldSends();
   server->Send("first");
   server->Send(middle);
   client->Send("meanwhile");
   Deliver(*server, client->TakeCipher());
   EXPECT_EQ(server->plain, "xmeanwhile");
   server->Send("third");
   EXPECT_FALSE(
       server->SendCloseNotify([] { return true; }, [](const std::string&) { return true; }));
   server->ReleaseSends();
   EXPECT_TRUE(server->cipherPieces.empty());
   EXPECT_EQ(server->plainConsumed, consumedBefore);

   server->ReleaseSends();
   const std::string records = server->TakeCipher();
   const std::size_t pieces = (records.size() + kBufferSize - 1) / kBufferSize;
   EXPECT_EQ(server->cipherPieces.size(), pieces);
   EXPECT_LT(pieces, 3U);
   EXPECT_EQ(server->plainConsumed, consumedBefore + 3);

   client->plainPieces.clear();
   Deliver(*client, records);
   EXPECT_EQ(client->plain, "first" + middle + "third");
   EXPECT_EQ(client->plainPieces, (std::vector<std::uint32_t>{5, 600, 5}));
   ExpectBalanced(*server);
   ExpectBalanced(*client);
}

TEST_P(ConnectorPump, RecordLongerThanABufferComesOutInBufferSizedPieces)
{
   Build(0, false, false, true); // the client writes 3000 bytes as one record
   client->Send("x");
   Shuttle();

   server->plainPieces.clear();
   const std::string large(3000, 'L');
   client->Send(large);
   Shuttle();
   EXPECT_EQ(server->plain, "x" + large);
   EXPECT_EQ(server->plainPieces, (std::vector<std::uint32_t>{1024, 1024, 952}));
   ExpectBalanced(*server);
}

// OpenSSL reads nothing behind the peer's close_notify: bytes that follow it
// in the same received buffer are never read, and the buffer still counts as
// consumed (else it would hold the socket open).
TEST_P(ConnectorPump, BytesBehindThePeersCloseNotifyAreGivenBack)
{
   Build();
   client->Send("x");
   Shuttle();
   ASSERT_EQ(server->plain, "x");
   std::string alert;
   ASSERT_TRUE(client->SendCloseNotify([] { return true; },
                                       [&alert](const std::string& bytes)
                                       {
                                          alert = bytes;
                                          return true;
                                       }));
   server->Receive(alert + "trailing bytes");
   EXPECT_TRUE(server->HasPeerClosed());
   server->Receive("more after the close");
   EXPECT_EQ(server->plain, "x");
   ExpectBalanced(*server);
}

TEST_P(ConnectorPump, EmptyReceivedBufferIsConsumedAtOnce)
{
   Build();
   client->Send("x");
   Shuttle();
   const auto reports = server->cipherConsumedReports.size();

   server->Receive("");
   ASSERT_EQ(server->cipherConsumedReports.size(), reports + 1);
   EXPECT_EQ(server->cipherConsumedReports.back(), 1u);
   EXPECT_EQ(server->plain, "x");
   EXPECT_TRUE(server->cipher.empty());
   ExpectBalanced(*server);
}

TEST_P(ConnectorPump, EmptyWriteIsTakenWithoutSendingAnything)
{
   Build();
   client->Send("x");
   Shuttle();

   // Consumed at once, but like every write reported only by a pass that
   // sends something.
   server->Send("");
   EXPECT_TRUE(server->cipher.empty());
   server->Send("after");
   EXPECT_EQ(server->plainConsumed, server->plainQueued);
   Shuttle();
   EXPECT_EQ(client->plain, "after");
}

TEST_P(ConnectorPump, CorruptedRecordBreaksTheConnectionAndGivesEverythingBack)
{
   Build();
   client->Send("x");
   Shuttle();

   // Written before the failure, waiting behind a gap in its numbering.
   server->SendNumbered("never sent", server->plainQueued + 1);

   client->Send("a record that will be damaged");
   std::string record = client->TakeCipher();
   record[record.size() - 3] ^= 0x20;

   try
   {
      Deliver(*server, record);
      FAIL() << "no exception";
   }
   catch (const CException& e)
   {
      EXPECT_EQ(e.Where(), L"CAsyncConnector::HandleError()");
      // The reason first: SSL_get_error's value says nothing here.
      EXPECT_EQ(FirstLine(e.Message()),
                "error:0A000119:SSL routines::decryption failed or bad record mac");
   }
   EXPECT_EQ(server->plain, "x");
   ExpectBalanced(*server);

   // Broken for good: a later write is refused and given back at once.
   EXPECT_THROW(server->Send("later"), CException);
   ExpectBalanced(*server);
}

TEST_P(ConnectorPump, DuplicateSequenceNumberIsRefusedAndGivenBack)
{
   Build();
   server->ReceiveNumbered("parked", 3);
   try
   {
      server->ReceiveNumbered("again", 3);
      FAIL() << "no exception";
   }
   catch (const Velmora::Win32::CException& e)
   {
      EXPECT_EQ(e.Message(), L"Element already in map!");
   }
   EXPECT_EQ(server->cipherQueued, 2u);
   EXPECT_EQ(server->cipherConsumed, 1u); // the refused one; number 3 stays parked
}

TEST_P(ConnectorPump, VerifyModeSetAfterTheHandshakeRenegotiatesBelowTls13)
{
   Build(TLS1_2_VERSION, true, false);
   client->Send("x");
   Shuttle();
   ASSERT_EQ(server->verifyCalls, 0);

   server->SetVerifyMode(SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
   server->Send("after renegotiation"); // the hello request goes out first
   Shuttle();
   EXPECT_EQ(client->plain, "after renegotiation");
   client->Send("y");
   Shuttle();
   EXPECT_EQ(server->plain, "xy");
   EXPECT_GT(server->verifyCalls, 0);
}

// Several threads write into one connector at once, each write numbered
// from one shared counter, while another thread carries the cipher text
// across: the connector's lock serialises the pumps and its in-order list
// puts the writes back in number order.
TEST_P(ConnectorPump, ConcurrentWritersAreEncryptedInNumberOrder)
{
   Build();
   client->Send("start");
   Shuttle();
   ASSERT_EQ(server->plain, "start");

   constexpr int kThreads = 4;
   constexpr int kWritesPerThread = 200;
   std::atomic<std::uint32_t> nextNumber{1}; // "start" was number 0
   std::atomic<int> writersDone{0};

   auto label = [](std::uint32_t n)
   {
      char text[16];
      std::snprintf(text, sizeof text, "%07u;", n);
      return std::string(text);
   };

   std::vector<std::thread> writers;
   for (int t = 0; t < kThreads; ++t)
   {
      writers.emplace_back(
          [&]
          {
             for (int i = 0; i < kWritesPerThread; ++i)
             {
                const std::uint32_t n = nextNumber.fetch_add(1);
                client->SendNumbered(label(n), n);
             }
             writersDone.fetch_add(1);
          });
   }

   // The carrier, on a thread of its own, while the writers run.
   std::thread carrier(
       [&]
       {
          for (;;)
          {
             const bool finished = writersDone.load() == kThreads;
             Deliver(*server, client->TakeCipher());
             Deliver(*client, server->TakeCipher());
             if (finished)
             {
                break;
             }
             std::this_thread::yield();
          }
       });

   for (auto& writer : writers)
   {
      writer.join();
   }
   carrier.join();
   Shuttle();

   std::string expected = "start";
   for (std::uint32_t n = 1; n <= kThreads * kWritesPerThread; ++n)
   {
      expected += label(n);
   }
   EXPECT_EQ(server->plain, expected);
   ExpectBalanced(*client);
   ExpectBalanced(*server);
}

} // namespace
