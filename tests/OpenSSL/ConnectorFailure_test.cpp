// The connector's failures: a hook that throws in the middle of a pump, a
// peer without the certificate the server demands or with one it rejects, and
// the OpenSSL exception's text made from the error queue.

#include <OpenSSL/Connector.h>

#include <OpenSSL/Exception.h>
#include <Win32/Exception.h>
#include <Win32/Utils.h>

#include <tests/OpenSSL/support/ConnectorPair.h>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using Velmora::OpenSSL::CException;
using Velmora::OpenSSL::CipherTextBIOs;
using Velmora::Test::ConnectorPair;
using Velmora::Test::CRecordingConnector;
using Velmora::Test::Deliver;
using Velmora::Test::FormattedError;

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

} // namespace
