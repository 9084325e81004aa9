// The echo server's message framing (CSocketServer::ReadCompleted and its
// assembly, reached through DeliverPlainText as the SSL connector reaches it)
// fed an arbitrary decrypted stream in arbitrary read splits, with the echo
// workers either keeping up or lagging behind. Checked against a model of the
// message format: what goes back on the connection is every complete
// message, unchanged and in order, and, once a length field above 1020 is
// complete, the refusal text after them and nothing more, with the
// connection shut down; every socket and buffer is given back.
//
// Input: byte 0 holds flags (bit 0: the workers lag, taking the dispatched
// messages only after each read); byte 1 (mod 8) is the number k of split
// bytes that follow; read i holds 1 + 4 * split[i mod k] bytes (whole
// 1024-byte reads when k is 0). The rest is the stream.

#include <server/EchoServer.h>

#include <fuzz/support/MessageModel.h>
#include <fuzz/support/RecordingMessageSink.h>

#include <OpenSSL/UsesOpenSSL.h>
#include <Platform/IO/OverlappedSocket.h>
#include <Socket/AsyncSocket.h>
#include <Socket/Buffer.h>
#include <Socket/ConnectionManager.h>
#include <Socket/IOPool.h>
#include <Win32/Exception.h>
#include <Win32/NamedIndex.h>
#include <Win32/SharedCriticalSection.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace
{

using namespace Velmora;
using Socket::CAsyncSocket;
using Socket::CBuffer;

constexpr std::uint32_t kMessageBufferSize = 1024;
const std::string kRefusal = "Too much data! Go away!\r\n";

void Check(bool condition, const char* what)
{
   if (!condition)
   {
      std::fprintf(stderr, "echo framing property broken: %s\n", what);
      std::abort();
   }
}

// Packets stay queued until the target hands them back, as a completion would.
class QueueingIOPool : public Socket::IIOPool
{
public:
   void Dispatch(std::uintptr_t, void* overlapped, std::uint32_t) override
   {
      packets.push_back(CBuffer::FromOverlapped(overlapped));
   }
   void AssociateDevice(int, std::uintptr_t) override {}

   std::vector<CBuffer*> packets;
};

std::string Printable(const std::string& bytes)
{
   std::string text;
   for (const char c : bytes)
   {
      char hex[8];
      std::snprintf(hex, sizeof hex, c >= 32 && c < 127 ? "%c" : "\\x%02x",
                    static_cast<unsigned char>(c));
      text += hex;
   }
   return text;
}

bool DropTrace(std::wstring_view)
{
   return false;
}

struct Fixture
{
   Fixture()
       : locks(47, 37), sink(locks, registry),
         baseSlots(static_cast<std::uint32_t>(registry.Lock())), library(false),
         context(SSL_CTX_new(TLS_server_method())), buffers(1024, 10),
         messages(kMessageBufferSize, 10), sockets(locks, 10, baseSlots, true),
         server(sink, kMessageBufferSize, context, false, 0, 0, io, sockets, buffers, 50),
         assemblySlot(sockets.RequestUserDataSlot(L"CSocketServer - m_perConnectionIndex"))
   {
   }

   Win32::CNamedIndex registry;
   Win32::CSharedCriticalSection locks;
   EchoFramingFuzz::CRecordingMessageSink sink;
   std::uint32_t baseSlots;
   OpenSSL::CUsesOpenSSL library;
   OpenSSL::CSSLContext context;
   QueueingIOPool io;
   Socket::CBufferAllocator buffers;
   // The connection's message buffers (the server's own allocator has the
   // same buffer size), so the target can see that all come back.
   Socket::CBufferAllocator messages;
   Socket::CAsyncSocketAllocator sockets;
   Kelvane::CSocketServer server;
   std::uint32_t assemblySlot;
};

struct Expected
{
   std::string output;
   bool refused = false;
};

Expected Model(const std::string& stream)
{
   const FramingModel::Messages messages = FramingModel::Cut(stream, kMessageBufferSize - 4);
   Expected expected;
   for (const std::string& message : messages.whole)
   {
      expected.output += message;
   }
   if (messages.refused)
   {
      expected.refused = true;
      expected.output += kRefusal;
   }
   return expected;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   Win32::SetTraceFilter(&DropTrace);
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
   static Fixture* fixture = new Fixture;
   if (size < 2)
   {
      return 0;
   }
   const bool lag = (data[0] & 1) != 0;
   const std::size_t k = std::min<std::size_t>(data[1] % 8, size - 2);
   const std::uint8_t* splits = data + 2;
   const std::string stream(reinterpret_cast<const char*>(data + 2 + k), size - 2 - k);

   fixture->sink.immediate = !lag;

   CAsyncSocket* socket =
       fixture->sockets.Allocate(fixture->server, Platform::CreateStreamSocket());
   socket->SetUserData(fixture->assemblySlot,
                       new Kelvane::CSocketServer::PerConnectionData(fixture->messages));
   fixture->sink.OnConnectionEstablished(socket, nullptr, nullptr);

   for (std::size_t at = 0, i = 0; at < stream.size(); ++i)
   {
      const std::size_t piece = std::min<std::size_t>(
          k == 0 ? 1024 : 1 + 4 * std::size_t{splits[i % k]}, stream.size() - at);
      CBuffer* read = fixture->buffers.Allocate();
      read->AddData(stream.data() + at, static_cast<std::uint32_t>(piece));
      fixture->server.DeliverPlainText(socket, read);
      read->Release();
      fixture->sink.RunWorkers();
      at += piece;
   }
   fixture->sink.RunWorkers();

   // What the connection would have sent, in write order, and the packets'
   // references back as their completions would give them.
   std::map<std::uint32_t, std::string> writes;
   for (CBuffer* packet : fixture->io.packets)
   {
      if (packet->GetOperation() == Socket::OpWriteRequest)
      {
         writes[packet->GetSequenceNumber()] =
             std::string(reinterpret_cast<const char*>(packet->GetData()), packet->GetUsed());
         socket->WriteCompleted();
      }
      socket->Release();
      packet->Release();
   }
   fixture->io.packets.clear();

   std::string output;
   for (const auto& [number, text] : writes)
   {
      output += text;
   }
   const Expected expected = Model(stream);
   if (output != expected.output)
   {
      std::fprintf(stderr, "sent back: %s\nexpected:  %s\n", Printable(output).c_str(),
                   Printable(expected.output).c_str());
      Check(false, "what went back differs from the stream's messages");
   }
   const std::wstring state = socket->DebugString();
   Check((state.find(L" WriteShutdown: 1 ") != std::wstring::npos) == expected.refused,
         "a refused connection must be shut down, and only a refused one");

   // The last reference closes the connection and releases its assembly.
   socket->Release();
   Check(fixture->sockets.DebugString().empty(), "a socket was not given back");
   Check(fixture->buffers.DebugString().empty(), "a read or write buffer was not given back");
   Check(fixture->messages.DebugString().empty(), "a message buffer was not given back");
   return 0;
}
