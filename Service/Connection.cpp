#include <Service/Connection.h>

#include <Socket/AsyncSocket.h>
#include <Socket/Buffer.h>

#include <utility>

namespace Velmora::Service
{

bool CConnectionWriter::Write(const CBytes& bytes) const
{
   Socket::CBuffer* buffer = bytes.Buffer();
   if (buffer != nullptr && bytes.Data() == buffer->GetData() && bytes.Size() == buffer->GetUsed())
   {
      // The write keeps its own reference for as long as it needs the bytes;
      // a refused write releases the one it is given, so it gets one of its own.
      buffer->AddRef();
      if (!m_socket->TryWrite(buffer))
      {
         return false;
      }
      buffer->Release();
      return true;
   }
   return Write(bytes.View());
}

bool CConnectionWriter::Write(std::string_view bytes) const
{
   return m_socket->TryWrite(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

bool CConnectionWriter::Write(std::string_view first, std::string_view second) const
{
   if (first.size() + second.size() > m_buffers->GetBufferSize())
   {
      return Write(first) && Write(second);
   }
   auto buffer = Socket::TReference<Socket::CBuffer>::Adopt(m_buffers->Allocate());
   buffer->AddData(first.data(), static_cast<std::uint32_t>(first.size()));
   buffer->AddData(second.data(), static_cast<std::uint32_t>(second.size()));
   // As above: TryWrite consumes the reference it is given when it refuses.
   Socket::CBuffer* const handed = buffer.release();
   if (!m_socket->TryWrite(handed))
   {
      return false;
   }
   handed->Release();
   return true;
}

void CConnectionWriter::Close() const
{
   m_socket->Shutdown(Socket::ShutdownSend);
}

void CConnectionWriter::Abort() const
{
   m_socket->AbortiveClose();
}

void CConnectionWriter::AddPendingBytes(std::uint32_t bytes) const
{
   m_socket->AddPendingBytes(bytes);
}

void CConnectionWriter::RemovePendingBytes(std::uint32_t bytes) const
{
   m_socket->RemovePendingBytes(bytes);
}

CHeldConnection CConnection::Hold() const
{
   return CHeldConnection(*m_socket, *m_buffers);
}

CHeldConnection::CHeldConnection(Socket::CAsyncSocket& socket, Socket::CBufferAllocator& buffers)
    : CConnectionWriter(&socket, &buffers),
      m_reference(Socket::TReference<Socket::CAsyncSocket>::AddRef(&socket))
{
}

CHeldConnection::CHeldConnection(CHeldConnection&& other) noexcept
    : CConnectionWriter(std::exchange(other.m_socket, nullptr),
                        std::exchange(other.m_buffers, nullptr)),
      m_reference(std::move(other.m_reference))
{
}

CHeldConnection::CHeldConnection() : CConnectionWriter(nullptr, nullptr) {}

CHeldConnection::~CHeldConnection() noexcept(false) = default;

CHeldConnection& CHeldConnection::operator=(CHeldConnection&& other) noexcept(false)
{
   if (this != &other)
   {
      m_reference = std::move(other.m_reference);
      m_socket = std::exchange(other.m_socket, nullptr);
      m_buffers = std::exchange(other.m_buffers, nullptr);
   }
   return *this;
}

void CHeldConnection::Reset()
{
   m_socket = nullptr;
   m_buffers = nullptr;
   m_reference.reset();
}

} // namespace Velmora::Service
