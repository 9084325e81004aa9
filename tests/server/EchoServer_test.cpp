// The echo server's message framing over real loopback TLS: the framing
// table, the traces of one message and a record split over three buffers.

#include <tests/server/support/EchoServerTestSupport.h>

namespace
{

using namespace Velmora::Kelvane::EchoFixture;

// One row of the framing table. A row says what is sent over a fresh connection and what must come
// back, byte for byte.
struct FramingCase
{
   const char* name;
   // Each string goes out with its own Send call, so the borders between strings decide where a
   // message is split or joined. Two strings of 2 and 7 bytes, for example, cut a 9-byte message
   // in the middle of its length field.
   std::vector<std::string> records;
   std::string reply;
   // The server ends the connection after the reply (a refusal).
   bool ends;
};

// The length field is four bytes, highest byte first, and counts the payload only, so "hello"
// travels as 0, 0, 0, 5 and five letters. Strings that contain zero bytes are built with an
// explicit length, because construction from a plain literal would stop at the first zero.
std::vector<FramingCase> FramingCases()
{
   // 996 payload bytes and the 4-byte length field make a message of exactly 1000 bytes. Three of
   // them never line up with a 1024-byte buffer: the first buffer ends 24 bytes into the second
   // message.
   const std::string thousand = std::string(996, 'a');
   return {
       {"length field, then the payload", {Header(5), "hello"}, Framed("hello"), false},
       {"length field split",
        {std::string("\0\0", 2), std::string("\0\5hello", 7)},
        Framed("hello"),
        false},
       {"two messages in one record",
        {Framed("a") + Framed("bb")},
        Framed("a") + Framed("bb"),
        false},
       {"payload length 0", {Header(0)}, Header(0), false},
       // Complete with its header, it is echoed without waiting for more.
       {"payload length 0, its length field split",
        {std::string("\0\0", 2), std::string("\0\0", 2)},
        Header(0),
        false},
       {"1020 payload bytes, the largest accepted",
        {Framed(std::string(1020, 'x'))},
        Framed(std::string(1020, 'x')),
        false},
       {"a record of three 1000-byte messages",
        {Framed(thousand) + Framed(std::string(996, 'b')) + Framed(std::string(996, 'c'))},
        Framed(thousand) + Framed(std::string(996, 'b')) + Framed(std::string(996, 'c')),
        false},
       {"1021 payload bytes refused; the bytes after it ignored",
        {Header(1021) + "abc"},
        kRefusal,
        true},
       {"length field 4294967295 refused", {Header(4294967295u)}, kRefusal, true},
       {"an echo, then a refusal in the same record",
        {Framed("first") + Header(5000)},
        Framed("first") + kRefusal,
        true},
       {"a message after the refusal is not echoed",
        {Header(2000) + "x", Framed("later")},
        kRefusal,
        true},
   };
}

// Every case gets a new connection, so a case that ends in a refusal cannot disturb the one after
// it.
TEST_F(EchoServerTest, FramingOnTheFirstPortWithoutClientCertificate)
{
   for (const FramingCase& framing : FramingCases())
   {
      SCOPED_TRACE(framing.name);
      Client client(assembly.Port1(), false);
      ASSERT_TRUE(client.Handshake());
      for (const std::string& record : framing.records)
      {
         ASSERT_TRUE(client.Send(record));
      }
      if (framing.ends)
      {
         // Reading to the end checks two things at once: the server closes the connection, and
         // nothing follows the refusal, such as an echo of "later".
         std::string reply;
         EXPECT_TRUE(client.ReceiveToEnd(reply));
         EXPECT_EQ(reply, framing.reply);
      }
      else
      {
         // Here the connection stays open and has no end to wait for, so exactly as many bytes are
         // read as the reply holds.
         EXPECT_EQ(client.Receive(framing.reply.size()), framing.reply);
      }
   }
   // This runs after all cases, so the refusals too must leave no entry among the first server's
   // errors.
   for (const std::wstring& error : assembly.server1.Errors())
   {
      ADD_FAILURE() << Win32::ToNarrowString(error);
   }
}

TEST_F(EchoServerTest, OneMessageIsTracedAsItIsAssembled)
{
   Client client(assembly.Port1(), false);
   ASSERT_TRUE(client.Handshake());
   ASSERT_TRUE(client.Send(Header(5)));
   ASSERT_TRUE(client.Send("hello"));
   // The echo is awaited before the trace is read, so the message has been assembled by then.
   ASSERT_EQ(client.Receive(9), Framed("hello"));

   std::vector<std::wstring> lines;
   // Only these four kinds of line are compared, in their order; other lines in the trace do not
   // matter. The traced size includes the length field: 4 + 5 = 9.
   for (const std::wstring& line : trace.Lines())
   {
      if (line == L"OnSecureConnectionEstablished" || line == L"New buffer" ||
          line.starts_with(L"Message size = ") || line == L"We have a complete message")
      {
         lines.push_back(line);
      }
   }
   const std::vector<std::wstring> expected = {L"OnSecureConnectionEstablished", L"New buffer",
                                               L"Message size = 9", L"We have a complete message"};
   EXPECT_EQ(lines, expected);
   // The echo's three small writes are not held back for acknowledgements.
   EXPECT_EQ(assembly.server1.DelayedSockets(), 0);
}

// The echo's three writes make three records; the worker holds the
// connection's sends around them, so that they go to the socket together.
TEST_F(EchoServerTest, AnEchosThreeRecordsGoToTheSocketInOneBuffer)
{
   for (const std::uint16_t port : {assembly.Port1(), assembly.Port2()})
   {
      SCOPED_TRACE(port);
      // Only the second port asks for a client certificate, so only its client brings one.
      Client client(port, port == assembly.Port2());
      ASSERT_TRUE(client.Handshake());
      // After a first echo, the handshake's last records are out as well.
      const std::string first = Framed("first");
      ASSERT_TRUE(client.Send(first));
      ASSERT_EQ(client.Receive(first.size()), first);

      RecordingEchoServer& server = port == assembly.Port1() ? assembly.server1 : assembly.server2;
      const std::vector<Socket::CAsyncSocket*> sockets = server.Sockets();
      ASSERT_EQ(sockets.size(), 1u);
      // The count is taken after the first echo, so the difference below belongs to the second
      // echo alone.
      const int before = server.CipherWrites(sockets.front());
      const std::string message = Framed(std::string(90, 'e'));
      ASSERT_TRUE(client.Send(message));
      ASSERT_EQ(client.Receive(message.size()), message);
      EXPECT_EQ(server.CipherWrites(sockets.front()) - before, 1);
   }
}

TEST_F(EchoServerTest, ARecordOf3000BytesArrivesAsThreeBuffers)
{
   Client client(assembly.Port1(), false);
   ASSERT_TRUE(client.Handshake());
   const std::string messages = Framed(std::string(996, 'a')) + Framed(std::string(996, 'b')) +
                                Framed(std::string(996, 'c'));
   ASSERT_TRUE(client.Send(messages));
   ASSERT_EQ(client.Receive(3000), messages);

   const std::vector<Socket::CAsyncSocket*> sockets = assembly.server1.Sockets();
   ASSERT_EQ(sockets.size(), 1u);
   // The second member of each entry is the size of that read: 1024 + 1024 + 952 = 3000. The
   // buffers fill without regard to where the 1000-byte messages end.
   const auto reads = assembly.server1.Reads(sockets.front());
   ASSERT_EQ(reads.size(), 3u);
   EXPECT_EQ(reads[0].second, 1024u);
   EXPECT_EQ(reads[1].second, 1024u);
   EXPECT_EQ(reads[2].second, 952u);
}

} // namespace
