// The client's receive framing (CAsyncSocketEx::ReadData, reached through
// OnReceive and the connector as in the running client) fed an arbitrary
// decrypted stream in arbitrary receive splits. Checked against a model of
// the message format: every complete message is posted once, in order, as
// its zero-terminated text; a length above 1020 bytes is refused with one
// message box and a disconnect, after which nothing more is posted; a body
// still incomplete at the end is freed with the socket. Also checks the
// client's DumpData layout on every piece received.
//
// An empty message is posted as soon as its length field is complete, also
// when nothing follows it.
//
// Input: byte 0 (mod 8) is the number k of split bytes that follow; piece i
// of the stream is 1 + 4 * split[i mod k] bytes long (at most 1021; whole
// 1024-byte receives when k is 0). The rest of the input is the stream.

#include <client/AsyncSocketEx.h>
#include <client/DumpData.h>

#include <fuzz/support/ClientFramingStubs.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

void Check(bool condition, const char* what)
{
   if (!condition)
   {
      std::fprintf(stderr, "client framing property broken: %s\n", what);
      std::abort();
   }
}

// The socket class under test with its notification hooks reachable.
class FuzzSocket : public CAsyncSocketEx
{
public:
   using CAsyncSocketEx::OnConnect;
   using CAsyncSocketEx::OnReceive;
};

struct Expected
{
   std::vector<std::string> posted;
   bool refused = false;
};

Expected Model(const std::string& stream)
{
   Expected expected;
   std::size_t at = 0;
   while (stream.size() - at >= 4)
   {
      const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + at);
      const std::uint32_t length = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                   (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
      if (length > static_cast<std::uint32_t>(CAsyncSocketEx::kMaximumPayload))
      {
         expected.refused = true;
         break;
      }
      if (stream.size() - at - 4 < length)
      {
         break;
      }
      const std::string body = stream.substr(at + 4, length);
      // The window sees a zero-terminated text.
      expected.posted.push_back(body.substr(0, body.find('\0')));
      at += 4 + length;
   }
   return expected;
}

std::string ReferenceDump(const std::string& piece)
{
   const int perLine = 13; // width 40
   std::string result;
   for (std::size_t start = 0; start < piece.size(); start += perLine)
   {
      std::string hex;
      std::string text;
      for (std::size_t i = start; i < std::min(piece.size(), start + perLine); ++i)
      {
         const auto byte = static_cast<unsigned char>(piece[i]);
         char digits[4];
         std::snprintf(digits, sizeof digits, "%02X", byte);
         hex += digits;
         hex += ' ';
         text += (byte >= 32 && byte <= 126) ? static_cast<char>(byte) : '.';
      }
      result += hex + " - " + text + "\n";
   }
   return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
   if (size == 0)
   {
      return 0;
   }
   const std::size_t k = std::min<std::size_t>(data[0] % 8, size - 1);
   const std::uint8_t* splits = data + 1;
   const std::string stream(reinterpret_cast<const char*>(data + 1 + k), size - 1 - k);

   ClientFramingFuzz::Reset();
   ClientFramingFuzz::World& world = ClientFramingFuzz::GetWorld();
   for (std::size_t at = 0, i = 0; at < stream.size(); ++i)
   {
      const std::size_t piece = k == 0 ? 1024 : 1 + 4 * std::size_t{splits[i % k]};
      world.pieces.push_back(stream.substr(at, piece));
      at += piece;
   }
   for (const std::string& piece : world.pieces)
   {
      const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
      Check(DumpData(bytes, static_cast<int>(piece.size()), 40) == ReferenceDump(piece),
            "DumpData differs from the described layout");
   }

   {
      FuzzSocket socket;
      socket.CreateConnector(nullptr, "localhost", false);
      socket.OnConnect(0);
      // Each notification takes what has arrived so far, as the event loop
      // would; several pieces may be waiting at once.
      while (world.nextPiece < world.pieces.size())
      {
         socket.OnReceive(0);
      }
   }

   const Expected expected = Model(stream);
   Check(world.posted == expected.posted, "posted messages differ from the stream's messages");
   Check(world.messageBoxes.size() == (expected.refused ? 1u : 0u),
         "a refused length must show exactly one message box");
   Check(world.shutdowns == (expected.refused ? 1 : 0) && world.closes == world.shutdowns,
         "a refused length must disconnect once");
   return 0;
}
