#pragma once

// The bytes a hook is given: a view of the decrypted data (or of one message
// in it) that stays valid for the hook's call. The buffer behind it is the
// layer's, which holds its reference for the call and gives it back after:
// a service never counts references. To keep bytes past the call, copy them
// (std::string(bytes.View())).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Velmora::Socket
{
class CBuffer;
}

namespace Velmora::Service
{

// Not shared between threads: it belongs to the hook's call.
class CBytes
{
public:
   CBytes() = default;

   // A view of bytes that belong to the caller.
   explicit CBytes(std::string_view text)
       : m_data(reinterpret_cast<const std::uint8_t*>(text.data())), m_size(text.size())
   {
   }

   const std::uint8_t* Data() const { return m_data; }
   std::size_t Size() const { return m_size; }
   bool Empty() const { return m_size == 0; }
   std::string_view View() const
   {
      return std::string_view(reinterpret_cast<const char*>(m_data), m_size);
   }

   // The `size` bytes from `offset` on (both within this view), in the same buffer.
   CBytes Part(std::size_t offset, std::size_t size) const
   {
      return CBytes(m_buffer, m_data + offset, size);
   }

   // The layer: the bytes in `buffer`, whose reference the caller holds for
   // as long as the view is used. Null: bytes that are in no buffer.
   CBytes(Socket::CBuffer* buffer, const std::uint8_t* data, std::size_t size)
       : m_buffer(buffer), m_data(data), m_size(size)
   {
   }

   // The layer: the buffer the bytes are in (null for none), so that a write
   // of all of them can share it instead of copying.
   Socket::CBuffer* Buffer() const { return m_buffer; }

private:
   Socket::CBuffer* m_buffer = nullptr;
   const std::uint8_t* m_data = nullptr;
   std::size_t m_size = 0;
};

} // namespace Velmora::Service
