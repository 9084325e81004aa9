#include <OpenSSL/Connector.h>

#include <OpenSSL/Exception.h>
#include <OpenSSL/UsesOpenSSL.h>
#include <Socket/Buffer.h>
#include <Win32/Exception.h>
#include <Win32/Utils.h>

#include <tests/OpenSSL/support/TlsTestSupport.h>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Velmora::OpenSSL::CException;
using Velmora::OpenSSL::CipherTextBIOs;
using Velmora::OpenSSL::CSSLContext;
using Velmora::OpenSSL::CUsesOpenSSL;
using Velmora::OpenSSL::RecordBuffers;
using Velmora::Socket::CBufferAllocator;
using Velmora::Test::CRecordingConnector;

constexpr std::size_t kBufferSize = 1024;

// Hands `bytes` to `to` in received buffers of at most `chunk` bytes.
void Deliver(CRecordingConnector& to, const std::string& bytes, std::size_t chunk = kBufferSize)
{
   for (std::size_t at = 0; at < bytes.size(); at += chunk)
   {
      to.Receive(bytes.substr(at, chunk));
   }
}

std::string FirstLine(const std::wstring& text)
{
   return Velmora::Win32::ToNarrowString(text.substr(0, text.find(L'\n')));
}

std::string FormattedError(unsigned long error)
{
   char text[256];
   ERR_error_string_n(error, text, sizeof text);
   return text;
}

// A client connector and a server connector wired back to back in memory:
// the test decides when and in which pieces cipher text crosses.
class ConnectorPair : public ::testing::Test
{
protected:
   // The list destructors trace what they release; keep it out of the log.
   void SetUp() override { Velmora::Win32::SetLogFileName("/dev/null"); }

   void Build(int maxVersion = 0, bool clientCertificate = false, bool requireCertificate = false,
              bool largeClientBuffers = false)
   {
      m_serverContext = std::make_unique<CSSLContext>(Velmora::Test::MakeServerContext(maxVersion));
      m_clientContext =
          std::make_unique<CSSLContext>(Velmora::Test::MakeClientContext(clientCertificate));
      server = std::make_unique<CRecordingConnector>(*m_serverContext, m_allocator);
      client = std::make_unique<CRecordingConnector>(
          *m_clientContext, largeClientBuffers ? m_largeAllocator : m_allocator);
      server->SetCipherTextBIOs(m_bios);
      client->SetCipherTextBIOs(m_bios);
      server->SetAcceptState();
      server->SetIdContext(0);
      if (requireCertificate)
      {
         server->SetVerifyMode(SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
      }
      client->SetConnectState();
   }

   // Moves cipher text both ways, in pieces of at most `chunk` bytes, until
   // neither side has anything more to say.
   void Shuttle(std::size_t chunk = kBufferSize)
   {
      for (int round = 0; round < 50; ++round)
      {
         const std::string toServer = client->TakeCipher();
         const std::string toClient = server->TakeCipher();
         if (toServer.empty() && toClient.empty())
         {
            return;
         }
         Deliver(*server, toServer, chunk);
         Deliver(*client, toClient, chunk);
      }
      FAIL() << "the connectors never went quiet";
   }

   // Every reference a connector took has been given back.
   void ExpectBalanced(const CRecordingConnector& connector)
   {
      EXPECT_EQ(connector.plainQueued, connector.plainConsumed);
      EXPECT_EQ(connector.cipherQueued, connector.cipherConsumed);
   }

   void TearDown() override
   {
      server.reset();
      client.reset();
      // Nothing the connectors allocated is still out.
      EXPECT_EQ(m_allocator.DebugString(), L"");
      EXPECT_EQ(m_largeAllocator.DebugString(), L"");
   }

   // What Build gives both connectors.
   CipherTextBIOs m_bios = CipherTextBIOs::Memory;
   CUsesOpenSSL m_uses{true};
   CBufferAllocator m_allocator{kBufferSize, 10};
   CBufferAllocator m_largeAllocator{4 * kBufferSize, 10};
   std::unique_ptr<CSSLContext> m_serverContext;
   std::unique_ptr<CSSLContext> m_clientContext;
   std::unique_ptr<CRecordingConnector> server;
   std::unique_ptr<CRecordingConnector> client;
};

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

struct HookFailure
{
   const char* name;
   bool CRecordingConnector::*failNext;
   std::wstring where;
   CipherTextBIOs bios = CipherTextBIOs::Memory;
};

void PrintTo(const HookFailure& row, std::ostream* os)
{
   *os << row.name;
}

class ConnectorHookFailure : public ConnectorPair, public ::testing::WithParamInterface<HookFailure>
{
};

// A hook fails while the pump holds a buffer of its own (the plain text it
// decrypted into, or the cipher text it read out to send): the failure
// reaches the caller, and that buffer goes back to the allocator (TearDown).
TEST_P(ConnectorHookFailure, ReachesTheCallerAndThePumpsOwnBufferGoesBack)
{
   m_bios = GetParam().bios;
   Build();
   client->Send("x");
   Shuttle();
   ASSERT_EQ(server->plain, "x");
   client->Send("after the handshake");
   const std::string record = client->TakeCipher();
   (*server).*GetParam().failNext = true;
   try
   {
      Deliver(*server, record);
      server->Send("the answer");
      FAIL() << "no exception";
   }
   catch (const Velmora::Win32::CException& e)
   {
      EXPECT_EQ(e.Where(), GetParam().where);
      EXPECT_EQ(e.Message(), L"refused");
   }
}

INSTANTIATE_TEST_SUITE_P(
    Hooks, ConnectorHookFailure,
    ::testing::Values(HookFailure{"Delivery", &CRecordingConnector::failNextDelivery,
                                  L"CRecordingConnector::PlainTextReceived"},
                      HookFailure{"Send", &CRecordingConnector::failNextSend,
                                  L"CRecordingConnector::SendCipherText"},
                      HookFailure{"DeliveryFromBuffers", &CRecordingConnector::failNextDelivery,
                                  L"CRecordingConnector::PlainTextReceived",
                                  CipherTextBIOs::Buffers},
                      HookFailure{"SendFromBuffers", &CRecordingConnector::failNextSend,
                                  L"CRecordingConnector::SendCipherText", CipherTextBIOs::Buffers}),
    [](const auto& row) { return std::string(row.param.name); });

class ClientCertificateRequired : public ConnectorPair, public ::testing::WithParamInterface<int>
{
};

TEST_P(ClientCertificateRequired, ClientWithoutCertificateFailsWithTheQueuedReasons)
{
   Build(GetParam(), false, true);
   client->Send("hello");

   bool thrown = false;
   try
   {
      Shuttle();
   }
   catch (const CException& e)
   {
      thrown = true;
      EXPECT_EQ(e.Where(), L"CAsyncConnector::HandleError()");
      const std::wstring message = e.Message();
      EXPECT_EQ(message.find(Velmora::Win32::ToWideString(FormattedError(SSL_ERROR_SSL))),
                std::wstring::npos);
      ASSERT_FALSE(message.empty());
      EXPECT_EQ(message.back(), L'\n');
      EXPECT_NE(message.find(L"peer did not return a certificate"), std::wstring::npos)
          << Velmora::Win32::ToNarrowString(message);
      EXPECT_EQ(ERR_peek_error(), 0u); // the queue went into the message
   }
   EXPECT_TRUE(thrown);
   EXPECT_EQ(server->plain, "");
   ExpectBalanced(*server);
}

TEST_P(ClientCertificateRequired, ClientWithCertificateIsVerifiedThroughVerifyPeer)
{
   Build(GetParam(), true, true);
   std::vector<int> verdicts;
   server->verify = [&](int preverifyOk, X509_STORE_CTX*)
   {
      verdicts.push_back(preverifyOk);
      return preverifyOk;
   };
   client->Send("hello");
   Shuttle();

   EXPECT_EQ(server->plain, "hello");
   EXPECT_EQ(verdicts, (std::vector<int>{1, 1})); // root, then the client certificate
}

TEST_P(ClientCertificateRequired, VerifyPeerCanRejectAndAnExceptionRejects)
{
   for (bool throwing : {false, true})
   {
      SCOPED_TRACE(throwing);
      Build(GetParam(), true, true);
      server->verify = [&](int, X509_STORE_CTX*) -> int
      {
         if (throwing)
         {
            throw std::runtime_error("refused");
         }
         return 0;
      };
      client->Send("hello");
      EXPECT_THROW(Shuttle(), CException);
      EXPECT_EQ(server->plain, "");
      EXPECT_GT(server->verifyCalls, 0);
      ExpectBalanced(*server);
      TearDown();
   }
}

INSTANTIATE_TEST_SUITE_P(Versions, ClientCertificateRequired, ::testing::Values(TLS1_2_VERSION, 0),
                         [](const auto& row) { return row.param == 0 ? "TLS13" : "TLS12"; });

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

TEST(OpenSSLException, ErrorZeroGivesAnEmptyMessageAndLeavesTheQueue)
{
   ERR_clear_error();
   ERR_raise(ERR_LIB_SSL, SSL_R_BAD_PACKET_LENGTH);
   const CException e(L"Where()", 0);
   EXPECT_EQ(e.Where(), L"Where()");
   EXPECT_EQ(e.Message(), L"");
   EXPECT_NE(ERR_peek_error(), 0u);
   ERR_clear_error();
}

// The value passed (an SSL_get_error result, which OpenSSL has no library
// or reason for) says nothing next to the queue's reasons and is left out;
// with nothing queued it is all there is and stays. An entry of the queue
// is listed however it reads.
TEST(OpenSSLException, MessageListsTheQueueOldestFirstAndTheValueOnlyWhenItIsAllThereIs)
{
   ERR_clear_error();
   ERR_raise(ERR_LIB_SSL, SSL_R_BAD_PACKET_LENGTH);
   const unsigned long first = ERR_peek_last_error();
   ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
   const unsigned long second = ERR_peek_last_error();

   const CException e(L"X::Y()", 5);
   const std::wstring expected = Velmora::Win32::ToWideString(FormattedError(first)) + L"\n" +
                                 Velmora::Win32::ToWideString(FormattedError(second)) + L"\n";
   EXPECT_EQ(e.Message(), expected);
   EXPECT_EQ(ERR_peek_error(), 0u);

   const CException alone(L"X::Y()", 5);
   EXPECT_EQ(alone.Message(), Velmora::Win32::ToWideString(FormattedError(5)) + L"\n");

   // A named value passed by the caller is kept in front of the queue.
   ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
   const CException named(L"X::Y()", first);
   EXPECT_EQ(named.Message(), Velmora::Win32::ToWideString(FormattedError(first)) + L"\n" +
                                  Velmora::Win32::ToWideString(FormattedError(second)) + L"\n");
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
