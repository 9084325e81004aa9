/*
 * Cuts a byte stream into length-prefixed messages and writes matching headers. Feed first tries
 * WholeMessageAt, which measures a message lying complete in the received bytes; when that gives
 * 0, Gather copies into m_pending, over as many calls as it takes, until IsPendingComplete lets
 * Feed hand out PendingPayload. An announced length over maxLength is kept in m_refused, which
 * ends reading for good.
 */
#include <Service/Framing.h>

#include <Win32/Exception.h>

#include <algorithm>

namespace Velmora::Service
{

CFrameReader::CFrameReader(const FramingSettings& settings) : m_settings(settings)
{
   const std::uint32_t size = settings.headerSize;
   if (size != 1 && size != 2 && size != 4 && size != 8)
   {
      throw Win32::CException(L"CFrameReader::CFrameReader()",
                              L"The header size must be 1, 2, 4 or 8 bytes, not " +
                                  std::to_wstring(size));
   }
}

std::uint64_t CFrameReader::DecodeLength(const std::uint8_t* header) const
{
   std::uint64_t length = 0;
   for (std::uint32_t i = 0; i < m_settings.headerSize; ++i)
   {
      // Visits the most significant byte first in either order: the little-endian header 02 01 is
      // read from index 1 down, giving 0x01, then 0x0102 = 258.
      const std::uint32_t at =
          m_settings.byteOrder == ByteOrder::BigEndian ? i : m_settings.headerSize - 1 - i;
      length = (length << 8) | header[at];
   }
   return length;
}

std::string CFrameReader::EncodeHeader(std::uint64_t length) const
{
   std::string header(m_settings.headerSize, '\0');
   for (std::uint32_t i = 0; i < m_settings.headerSize; ++i)
   {
      const std::uint32_t at =
          m_settings.byteOrder == ByteOrder::BigEndian ? m_settings.headerSize - 1 - i : i;
      // The lowest byte goes out first, so a length too big for the header loses its high bytes:
      // 300 in one byte would become 44.
      header[at] = static_cast<char>(length & 0xFF);
      length >>= 8;
   }
   return header;
}

std::size_t CFrameReader::WholeMessageAt(const CBytes& bytes, std::size_t offset)
{
   const std::size_t left = bytes.Size() - offset;
   if (left < m_settings.headerSize)
   {
      return 0;
   }
   const std::uint64_t length = DecodeLength(bytes.Data() + offset);
   if (length > m_settings.maxLength)
   {
      m_refused = length;
      return 0;
   }
   // The check above keeps this subtraction from wrapping. An empty payload still returns
   // headerSize, so 0 can only mean "not whole" or "refused".
   return length <= left - m_settings.headerSize ? m_settings.headerSize + length : 0;
}

std::size_t CFrameReader::Gather(const CBytes& bytes, std::size_t offset)
{
   const std::uint8_t* const from = bytes.Data() + offset;
   const std::size_t left = bytes.Size() - offset;
   std::size_t taken = 0;
   if (m_pending.size() < m_settings.headerSize)
   {
      taken = std::min(left, m_settings.headerSize - m_pending.size());
      m_pending.insert(m_pending.end(), from, from + taken);
      if (m_pending.size() < m_settings.headerSize)
      {
         return taken;
      }
      const std::uint64_t length = DecodeLength(m_pending.data());
      if (length > m_settings.maxLength)
      {
         m_refused = length;
         return taken;
      }
      // The pending message grows to its whole size once, not byte by byte.
      m_pending.reserve(m_settings.headerSize + length);
   }
   // With a 4-byte header announcing 10 and 9 bytes pending, 5 are wanted; bytes beyond that stay
   // for Feed's next round.
   const std::size_t wanted =
       m_settings.headerSize + DecodeLength(m_pending.data()) - m_pending.size();
   const std::size_t more = std::min(left - taken, wanted);
   m_pending.insert(m_pending.end(), from + taken, from + taken + more);
   return taken + more;
}

bool CFrameReader::IsPendingComplete() const
{
   // The size test comes first because DecodeLength reads headerSize bytes.
   return m_pending.size() >= m_settings.headerSize &&
          m_pending.size() == m_settings.headerSize + DecodeLength(m_pending.data());
}

std::string_view CFrameReader::PendingPayload() const
{
   return std::string_view(reinterpret_cast<const char*>(m_pending.data()) + m_settings.headerSize,
                           m_pending.size() - m_settings.headerSize);
}

} // namespace Velmora::Service
