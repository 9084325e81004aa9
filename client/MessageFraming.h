#pragma once

// The client's receive framing: the decrypted stream from the server cut into
// messages (4-byte big-endian payload length, then the payload). It takes
// the bytes from where the connector keeps them and hands every complete
// message, a refused length and a failed read to a sink; it knows nothing of
// sockets, windows or TLS. Used only on the socket thread.

#include <cstdint>

// Where decrypted bytes wait until the framing takes them.
class IPlainTextSource
{
public:
   // Takes up to `length` waiting bytes into `destination`; returns how
   // many (0 when none wait).
   virtual int Read(unsigned char* destination, int length) = 0;

protected:
   ~IPlainTextSource() = default;
};

// What the framing makes of the stream. Called on the socket thread, from
// inside CMessageFraming::ReadData.
class IReceivedMessageSink
{
public:
   // A complete message: its payload followed by a zero. The sink owns
   // `text` (allocated with new[]) and must delete[] it.
   virtual void MessageReceived(char* text) = 0;

   // A length field above kMaximumPayload: no message follows; the rest of
   // the stream is read and dropped after this returns.
   virtual void MessageRefused(std::uint32_t announced) = 0;

   // The source had no byte where the framing expected one.
   virtual void ReadFailed() = 0;

protected:
   ~IReceivedMessageSink() = default;
};

class CMessageFraming
{
public:
   // Message buffer size: the length field and at most 1020 payload bytes.
   static constexpr int kBufferSize = 1024;
   static constexpr int kMaximumPayload = kBufferSize - 4;

   // The sink outlives the framing.
   explicit CMessageFraming(IReceivedMessageSink& sink);
   // Frees a message body still incomplete.
   ~CMessageFraming();
   CMessageFraming(const CMessageFraming&) = delete;
   CMessageFraming& operator=(const CMessageFraming&) = delete;

   // Socket thread, while decrypted bytes wait in `source`: takes at most
   // what the part being read (length field or body) still needs, and tells
   // the sink when a message is complete. A body-less message is complete
   // with its length field.
   void ReadData(IPlainTextSource& source);

private:
   IReceivedMessageSink& m_sink;
   unsigned char m_lengthField[4] = {};
   unsigned char* m_destination = m_lengthField;
   int m_needed = 4;
   int m_received = 0;
   bool m_readingPrefix = true;
   // After a refused length the rest of the decrypted stream is dropped.
   bool m_discarding = false;
};
