#pragma once

// Length-prefixed messages: a header of `headerSize` bytes holding the
// payload's length in the given byte order, then that many bytes.
// CFrameReader cuts a byte stream into messages; TFramedService is a
// service whose hook gets whole messages and which answers in the same
// framing.

#include <Service/Bytes.h>
#include <Service/Connection.h>
#include <Service/Service.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Velmora::Service
{

enum class ByteOrder
{
   BigEndian,
   LittleEndian
};

struct FramingSettings
{
   // Bytes of the length field: 1, 2, 4 or 8.
   std::uint32_t headerSize = 4;
   ByteOrder byteOrder = ByteOrder::BigEndian;
   // The longest payload accepted; a header announcing more is refused.
   std::uint64_t maxLength = 1U << 20;
};

// One connection's reader: not shared, used by the one thread that runs the
// connection's data hook at a time.
class CFrameReader
{
public:
   // Throws Win32::CException("CFrameReader::CFrameReader()", ...) for a
   // header size other than 1, 2, 4 or 8.
   explicit CFrameReader(const FramingSettings& settings = {});

   // Calls onMessage(CBytes payload) for every message the bytes complete,
   // in order; the payload is valid for that call. Returns the announced
   // length of a refused message (> maxLength) once one is met: that message
   // and everything after it are not read, now or in later calls. Returns 0
   // otherwise.
   template <class OnMessage> std::uint64_t Feed(const CBytes& bytes, OnMessage&& onMessage)
   {
      std::size_t offset = 0;
      while (offset < bytes.Size() && m_refused == 0)
      {
         if (m_pending.empty())
         {
            // The fast path: whole messages inside the received bytes go
            // out as views of them, without a copy.
            const std::size_t whole = WholeMessageAt(bytes, offset);
            if (whole != 0)
            {
               onMessage(bytes.Part(offset + m_settings.headerSize, whole - m_settings.headerSize));
               offset += whole;
               continue;
            }
            if (m_refused != 0)
            {
               break;
            }
         }
         offset += Gather(bytes, offset);
         if (IsPendingComplete())
         {
            const std::string_view payload = PendingPayload();
            onMessage(CBytes(payload));
            m_pending.clear();
         }
      }
      return m_refused;
   }

   // The header for a payload of `length` bytes (which must fit the header).
   std::string EncodeHeader(std::uint64_t length) const;

   const FramingSettings& Settings() const { return m_settings; }

private:
   std::uint64_t DecodeLength(const std::uint8_t* header) const;
   // The size of the whole message (header and payload) at `offset` when it
   // lies complete in `bytes`, else 0 (setting m_refused for a refused one).
   std::size_t WholeMessageAt(const CBytes& bytes, std::size_t offset);
   // Copies what the pending message still lacks; returns the bytes taken.
   std::size_t Gather(const CBytes& bytes, std::size_t offset);
   bool IsPendingComplete() const;
   std::string_view PendingPayload() const;

   FramingSettings m_settings;
   std::vector<std::uint8_t> m_pending;
   std::uint64_t m_refused = 0;
};

// A service of length-prefixed messages, with a State of its own per
// connection. The threads are those of TService (Service/Service.h):
// OnMessage and OnRefused run where OnData would.
template <class State> class TFramedService : public IServiceHooks
{
public:
   using Connection = TConnection<State>;

   explicit TFramedService(const FramingSettings& settings = {}) : m_settings(settings) {}

   virtual void OnConnected(State& /*state*/) {}

   // One whole message; `payload` is valid for the call.
   virtual void OnMessage(const Connection& connection, const CBytes& payload) = 0;

   // A header announced `length` bytes, more than FramingSettings::maxLength:
   // nothing more of this connection is read. By default the connection is
   // closed; a service may write a refusal first.
   virtual void OnRefused(const Connection& connection, std::uint64_t /*length*/)
   {
      connection.Close();
   }

   virtual void OnClosed(State& /*state*/) {}

   // The hooks' thread: `payload` framed as the reader expects it, in one write.
   bool Send(const CConnectionWriter& connection, std::string_view payload) const
   {
      return connection.Write(m_header.EncodeHeader(payload.size()), payload);
   }

private:
   struct Record
   {
      explicit Record(const FramingSettings& settings) : reader(settings) {}
      CFrameReader reader;
      bool refusalReported = false;
      State state;
   };

   void* CreateConnectionData() final { return new Record(m_settings); }
   void DestroyConnectionData(void* data) noexcept final { delete static_cast<Record*>(data); }

   void Connected(void* data) final { OnConnected(static_cast<Record*>(data)->state); }

   void Data(const CConnection& connection, void* data, const CBytes& bytes) final
   {
      Record& record = *static_cast<Record*>(data);
      const Connection typed(connection, record.state);
      if (const std::uint64_t refused =
              record.reader.Feed(bytes, [&](const CBytes& payload) { OnMessage(typed, payload); }))
      {
         if (!record.refusalReported)
         {
            record.refusalReported = true;
            OnRefused(typed, refused);
         }
      }
   }

   void Closed(void* data) final { OnClosed(static_cast<Record*>(data)->state); }

   const FramingSettings m_settings;
   const CFrameReader m_header{m_settings};
};

} // namespace Velmora::Service
