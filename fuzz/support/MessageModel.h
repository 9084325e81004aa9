#pragma once

// A model of the echo message format (4-byte big-endian payload length, then
// the payload), which the server's and the client's framing targets check
// their framing against: the complete messages at the start of a stream,
// and whether a length field above the largest payload stops it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace FramingModel
{

struct Messages
{
   // Each complete message with its length field, in stream order.
   std::vector<std::string> whole;
   // A complete length field above the largest payload follows them.
   bool refused = false;
};

inline Messages Cut(const std::string& stream, std::uint64_t maximumPayload)
{
   Messages messages;
   std::size_t at = 0;
   while (stream.size() - at >= 4)
   {
      const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + at);
      const std::uint64_t length = (std::uint64_t{p[0]} << 24) | (std::uint64_t{p[1]} << 16) |
                                   (std::uint64_t{p[2]} << 8) | std::uint64_t{p[3]};
      if (length > maximumPayload)
      {
         messages.refused = true;
         break;
      }
      if (stream.size() - at - 4 < length)
      {
         break;
      }
      messages.whole.push_back(stream.substr(at, 4 + length));
      at += 4 + length;
   }
   return messages;
}

} // namespace FramingModel
