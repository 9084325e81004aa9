// The client's receive framing on its own: streams cut into pieces as the
// connector would hand them over, and what reaches the sink.

#include <client/MessageFraming.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Hands out one fixed piece of a stream and then runs dry. Read gives fewer bytes than asked for
// when the piece is short, so the framing has to carry a message over several calls; with nothing
// left it returns 0.
class CPieceSource final : public IPlainTextSource
{
public:
   explicit CPieceSource(std::string bytes) : m_bytes(std::move(bytes)) {}

   bool Empty() const { return m_at == m_bytes.size(); }

   int Read(unsigned char* destination, int length) override
   {
      ++reads;
      const std::size_t n = std::min(m_bytes.size() - m_at, static_cast<std::size_t>(length));
      std::memcpy(destination, m_bytes.data() + m_at, n);
      m_at += n;
      return static_cast<int>(n);
   }

   int reads = 0;

private:
   std::string m_bytes;
   std::size_t m_at = 0;
};

class CRecordingSink final : public IReceivedMessageSink
{
public:
   // The sink owns the text and must free it with delete[]. The copy stops at the first zero byte.
   void MessageReceived(char* text) override
   {
      events.push_back("message " + std::string(text));
      delete[] text;
   }
   void MessageRefused(std::uint32_t announced) override
   {
      events.push_back("refused " + std::to_string(announced));
   }
   void ReadFailed() override { events.emplace_back("read failed"); }

   std::vector<std::string> events;
};

// Four length bytes, highest first, then the payload: "hello" becomes 0, 0, 0, 5 and its five
// letters.
std::string Message(const std::string& payload)
{
   const auto n = static_cast<std::uint32_t>(payload.size());
   std::string bytes{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
   return bytes + payload;
}

// The length field alone, for announcing a body that isn't sent as such: 1021 becomes 0, 0, 3,
// 253.
std::string LengthField(std::uint32_t n)
{
   return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
           static_cast<char>(n)};
}

// Runs the framing over `pieces` as the connector does: ReadData for as long
// as bytes of the current piece wait.
std::vector<std::string> Frame(const std::vector<std::string>& pieces)
{
   CRecordingSink sink;
   // One framing object for the whole stream, so a half-read length or body carries over to the
   // next piece.
   CMessageFraming framing(sink);
   for (const std::string& piece : pieces)
   {
      CPieceSource source(piece);
      // The cap turns a framing that takes no more bytes into a failed check instead of an endless
      // loop.
      for (int calls = 0; !source.Empty() && calls < 10000; ++calls)
      {
         framing.ReadData(source);
      }
      EXPECT_TRUE(source.Empty()) << "the framing stopped taking bytes";
   }
   return sink.events;
}

struct FramingCase
{
   const char* name;
   std::vector<std::string> pieces;
   std::vector<std::string> events;
};

TEST(MessageFraming, MessagesReachTheSinkWholeAndInOrderHoweverTheStreamIsCut)
{
   const std::string hello = Message("hello");
   const std::string largest = Message(std::string(1020, 'x'));
   // "pending" cut to 7 bytes is its length field and "pen", so it gives no event. After the
   // refused 1021 both the rest of that piece and the whole next one are read and dropped, hence
   // no "message after".
   const FramingCase cases[] = {
       {"two in one piece", {hello + Message("world")}, {"message hello", "message world"}},
       {"cut inside the length field", {hello.substr(0, 2), hello.substr(2)}, {"message hello"}},
       {"cut after the length field", {hello.substr(0, 4), hello.substr(4)}, {"message hello"}},
       {"an empty message ends the piece", {hello + Message("")}, {"message hello", "message "}},
       {"text up to its first zero", {Message(std::string("ab\0cd", 5))}, {"message ab"}},
       {"the largest message",
        {largest.substr(0, 1000), largest.substr(1000)},
        {"message " + std::string(1020, 'x')}},
       {"an incomplete body is freed",
        {hello + Message("pending").substr(0, 7)},
        {"message hello"}},
       {"a refused length drops the rest",
        {hello + LengthField(1021) + "Too much", Message("after")},
        {"message hello", "refused 1021"}},
   };
   for (const FramingCase& row : cases)
   {
      EXPECT_EQ(Frame(row.pieces), row.events) << row.name;
   }
}

TEST(MessageFraming, OneByteAtATimeGivesTheSameMessages)
{
   // 7, 4 and 9 bytes, so 20 pieces; the empty message is complete with its fourth byte.
   const std::string stream = Message("one") + Message("") + Message("three");
   std::vector<std::string> pieces;
   for (const char c : stream)
   {
      pieces.emplace_back(1, c);
   }
   EXPECT_EQ(Frame(pieces), (std::vector<std::string>{"message one", "message ", "message three"}));
}

TEST(MessageFraming, AReadThatFindsNoByteIsReportedAndConsumesNothing)
{
   CRecordingSink sink;
   CMessageFraming framing(sink);
   CPieceSource source("");
   // Called directly, because Frame skips a piece with no bytes. The single read shows that a
   // failed one isn't retried within the call.
   framing.ReadData(source);
   EXPECT_EQ(sink.events, std::vector<std::string>{"read failed"});
   EXPECT_EQ(source.reads, 1);
}

} // namespace
