// The length-prefix reader alone: every way a stream can be cut into
// receives gives the same messages, whole messages inside one receive go out
// without a copy, and a header announcing too much stops the reading for
// good.

#include <Service/Framing.h>

#include <Win32/Exception.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Velmora::Service
{
namespace
{

// Joins the messages into one byte stream, each behind the header that `framer` encodes for it, so
// header size and byte order follow the settings under test. An empty message adds a header and
// nothing else.
std::string Stream(const CFrameReader& framer, const std::vector<std::string>& messages)
{
   std::string stream;
   for (const std::string& message : messages)
   {
      stream += framer.EncodeHeader(message.size()) + message;
   }
   return stream;
}

// Feeds `stream` in pieces of `chunk` bytes; the messages in order.
std::vector<std::string> Read(CFrameReader& reader, const std::string& stream, std::size_t chunk,
                              std::uint64_t* refused = nullptr)
{
   std::vector<std::string> messages;
   for (std::size_t at = 0; at < stream.size(); at += chunk)
   {
      // `substr` shortens the last piece when the stream does not divide evenly. The payload is
      // copied into a string at once, because its view may point into bytes that do not outlive
      // the call.
      const std::uint64_t result =
          reader.Feed(CBytes(std::string_view(stream).substr(at, chunk)),
                      [&](const CBytes& payload) { messages.emplace_back(payload.View()); });
      // Overwritten by each feed, so the caller sees the result of the last one, not of the feed
      // that first met the bad header.
      if (refused != nullptr)
      {
         *refused = result;
      }
   }
   return messages;
}

struct FramingCase
{
   std::uint32_t headerSize;
   ByteOrder order;
};

class FramingTest : public ::testing::TestWithParam<FramingCase>
{
};

TEST_P(FramingTest, EveryCutOfTheStreamGivesTheSameMessagesInOrder)
{
   // 255 is the longest length a one-byte header can carry, so the same messages fit all the
   // header sizes in the suite.
   const FramingSettings settings{
       .headerSize = GetParam().headerSize, .byteOrder = GetParam().order, .maxLength = 255};
   const std::vector<std::string> messages{"one", "", std::string(255, 'x'), "two", "3"};
   const std::string stream = Stream(CFrameReader(settings), messages);
   // Runs from single bytes to the whole stream in one piece. The reader is new for each size, so
   // no half-read message carries over.
   for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk)
   {
      CFrameReader reader(settings);
      EXPECT_EQ(Read(reader, stream, chunk), messages) << "pieces of " << chunk;
   }
}

TEST_P(FramingTest, TheHeaderCarriesTheLengthInTheChosenOrder)
{
   const FramingSettings settings{.headerSize = GetParam().headerSize,
                                  .byteOrder = GetParam().order};
   const std::string header = CFrameReader(settings).EncodeHeader(0x1F);
   ASSERT_EQ(header.size(), settings.headerSize);
   // 0x1F fits in one byte, so a single header byte is non-zero: index 3 in a big-endian header of
   // four, index 0 in a little-endian one.
   const std::size_t low = settings.byteOrder == ByteOrder::BigEndian ? header.size() - 1 : 0;
   for (std::size_t i = 0; i < header.size(); ++i)
   {
      EXPECT_EQ(static_cast<unsigned char>(header[i]), i == low ? 0x1F : 0) << i;
   }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, FramingTest,
    ::testing::Values(FramingCase{1, ByteOrder::BigEndian}, FramingCase{2, ByteOrder::LittleEndian},
                      FramingCase{4, ByteOrder::BigEndian}, FramingCase{4, ByteOrder::LittleEndian},
                      FramingCase{8, ByteOrder::BigEndian}),
    [](const ::testing::TestParamInfo<FramingCase>& named)
    {
       // Gives names such as 4BytesBigEndian. The order must be part of the name, since size 4
       // appears twice and GoogleTest demands unique names.
       return std::to_string(named.param.headerSize) + "Bytes" +
              (named.param.order == ByteOrder::BigEndian ? "BigEndian" : "LittleEndian");
    });

TEST(FramingReaderTest, WholeMessagesInOneReceiveAreViewsOfItAndSplitOnesAreGathered)
{
   CFrameReader reader;
   // Two whole messages, then a header announcing five bytes with only two of them present.
   const std::string stream = Stream(reader, {"first", "second"}) + reader.EncodeHeader(5) + "th";
   std::vector<const std::uint8_t*> where;
   reader.Feed(CBytes(stream), [&](const CBytes& payload) { where.push_back(payload.Data()); });
   ASSERT_EQ(where.size(), 2u);
   // The payloads must lie inside `stream` itself: the first after a 4-byte header, the second at
   // 4 + 5 + 4 = 13. A copy would have another address.
   EXPECT_EQ(where[0], reinterpret_cast<const std::uint8_t*>(stream.data()) + 4);
   EXPECT_EQ(where[1], reinterpret_cast<const std::uint8_t*>(stream.data()) + 13);

   std::string third;
   reader.Feed(CBytes(std::string_view("ird")),
               [&](const CBytes& payload) { third = std::string(payload.View()); });
   EXPECT_EQ(third, "third");
}

TEST(FramingReaderTest, AHeaderAnnouncingTooMuchStopsTheReadingForGood)
{
   const FramingSettings settings{.maxLength = 10};
   CFrameReader framer(settings);
   // A whole 11-byte payload and a valid message follow the refused header, so a reader that
   // merely skipped the long message would wrongly deliver "after".
   const std::string stream = Stream(framer, {"fits"}) + framer.EncodeHeader(11) +
                              std::string(11, 'y') + Stream(framer, {"after"});
   for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, stream.size()})
   {
      CFrameReader reader(settings);
      std::uint64_t refused = 0;
      EXPECT_EQ(Read(reader, stream, chunk, &refused), std::vector<std::string>{"fits"}) << chunk;
      // In pieces of one byte the header is refused many feeds before the last, so this also
      // checks that later feeds go on returning the refused length.
      EXPECT_EQ(refused, 11u) << chunk;
   }
}

TEST(FramingReaderTest, OnlyHeaderSizesOfOneTwoFourOrEightBytesAreAccepted)
{
   for (const std::uint32_t size : {0u, 3u, 5u, 16u})
   {
      EXPECT_THROW(CFrameReader(FramingSettings{.headerSize = size}), Win32::CException) << size;
   }
}

} // namespace
} // namespace Velmora::Service
