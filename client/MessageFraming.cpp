#include <client/MessageFraming.h>

#include <cstddef>

namespace
{

std::uint32_t FromBigEndian(const unsigned char* bytes)
{
   return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
          (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

} // namespace

CMessageFraming::CMessageFraming(IReceivedMessageSink& sink) : m_sink(sink) {}

CMessageFraming::~CMessageFraming()
{
   if (!m_readingPrefix)
   {
      delete[] m_destination;
   }
}

void CMessageFraming::ReadData(IPlainTextSource& source)
{
   if (m_discarding)
   {
      unsigned char scratch[kBufferSize];
      while (source.Read(scratch, kBufferSize) > 0)
      {
      }
      return;
   }
   if (m_received > m_needed)
   {
      return;
   }
   const int n = source.Read(m_destination + m_received, m_needed - m_received);
   if (n <= 0 && m_needed != 0)
   {
      m_sink.ReadFailed();
      return;
   }
   m_received += n;
   if (m_received != m_needed)
   {
      return;
   }
   if (m_readingPrefix)
   {
      const std::uint32_t announced = FromBigEndian(m_lengthField);
      if (announced > static_cast<std::uint32_t>(kMaximumPayload))
      {
         // No message of this protocol is longer; a length this large is
         // usually text that is not a message at all (a refusal).
         m_discarding = true;
         m_sink.MessageRefused(announced);
         ReadData(source);
         return;
      }
      m_needed = static_cast<int>(announced);
      m_received = 0;
      m_destination = new unsigned char[static_cast<std::size_t>(m_needed) + 1];
   }
   else
   {
      m_destination[m_needed] = 0;
      m_sink.MessageReceived(reinterpret_cast<char*>(m_destination));
      m_needed = 4;
      m_received = 0;
      m_destination = m_lengthField;
   }
   m_readingPrefix = !m_readingPrefix;
   if (!m_readingPrefix && m_needed == 0)
   {
      // An empty body is complete with its length field. The connector calls
      // ReadData only while decrypted bytes wait, so without this the empty
      // message would be posted only when the next bytes arrive.
      ReadData(source);
   }
}
