// The client's receive framing (CMessageFraming::ReadData, as CAsyncSocketEx
// runs it for every batch of bytes its connector decrypts) fed an arbitrary
// decrypted stream in arbitrary pieces. Checked against a model of the
// message format: every complete message reaches the sink once, in order,
// as its zero-terminated text; a length above 1020 bytes is refused once,
// after which nothing more is delivered; a body still incomplete at the end
// is freed with the framing. Also checks the client's DumpData layout on
// every piece.
//
// An empty message is delivered as soon as its length field is complete,
// also when nothing follows it.
//
// Input: byte 0 (mod 8) is the number k of split bytes that follow; piece i
// of the stream is 1 + 4 * split[i mod k] bytes long (at most 1021; whole
// 1024-byte pieces when k is 0). The rest of the input is the stream.

#include <client/MessageFraming.h>

#include <client/DumpData.h>

#include <fuzz/support/MessageModel.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// One piece of decrypted bytes at a time, as the connector holds them
// between two decryptions.
class CPieceSource final : public IPlainTextSource
{
public:
   void Set(const std::string& piece)
   {
      m_piece = &piece;
      m_at = 0;
   }
   std::size_t Available() const { return m_piece->size() - m_at; }

   int Read(unsigned char* destination, int length) override
   {
      const std::size_t n = std::min(Available(), static_cast<std::size_t>(length));
      std::memcpy(destination, m_piece->data() + m_at, n);
      m_at += n;
      return static_cast<int>(n);
   }

private:
   const std::string* m_piece = nullptr;
   std::size_t m_at = 0;
};

class CRecordingSink final : public IReceivedMessageSink
{
public:
   void MessageReceived(char* text) override
   {
      delivered.emplace_back(text);
      delete[] text;
   }
   void MessageRefused(std::uint32_t) override { ++refusals; }
   void ReadFailed() override { ++failedReads; }

   std::vector<std::string> delivered;
   int refusals = 0;
   int failedReads = 0;
};

struct Expected
{
   std::vector<std::string> delivered;
   bool refused = false;
};

Expected Model(const std::string& stream)
{
   const FramingModel::Messages messages =
       FramingModel::Cut(stream, static_cast<std::uint64_t>(CMessageFraming::kMaximumPayload));
   Expected expected;
   expected.refused = messages.refused;
   for (const std::string& message : messages.whole)
   {
      // The sink sees a zero-terminated text.
      const std::string body = message.substr(4);
      expected.delivered.push_back(body.substr(0, body.find('\0')));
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

   std::vector<std::string> pieces;
   for (std::size_t at = 0, i = 0; at < stream.size(); ++i)
   {
      const std::size_t piece = k == 0 ? 1024 : 1 + 4 * std::size_t{splits[i % k]};
      pieces.push_back(stream.substr(at, piece));
      at += piece;
   }
   for (const std::string& piece : pieces)
   {
      const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
      Check(DumpData(bytes, static_cast<int>(piece.size()), 40) == ReferenceDump(piece),
            "DumpData differs from the described layout");
   }

   CRecordingSink sink;
   {
      CMessageFraming framing(sink);
      CPieceSource source;
      // The connector calls the framing for as long as decrypted bytes wait.
      for (const std::string& piece : pieces)
      {
         source.Set(piece);
         while (source.Available() > 0)
         {
            framing.ReadData(source);
         }
      }
   }

   const Expected expected = Model(stream);
   Check(sink.delivered == expected.delivered,
         "delivered messages differ from the stream's messages");
   Check(sink.refusals == (expected.refused ? 1 : 0), "a refused length must be refused once");
   Check(sink.failedReads == 0, "a read failed while bytes were waiting");
   return 0;
}
