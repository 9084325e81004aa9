// Drives CInOrderBufferList with arbitrary operation sequences that keep its
// callers' promise (every number handed in once per stream, never below the
// one that is due) and checks it against a model: buffers come out once each,
// in sequence order, only when due; a duplicate number and a reset with
// parked buffers throw and change nothing else; destruction gives every
// parked buffer back.
//
// Input: a stream of operation bytes; the low 3 bits choose the operation,
// the high 5 bits its argument (the distance of an arriving number from the
// one that is due).

#include <Socket/Buffer.h>
#include <Socket/InOrderBufferList.h>
#include <Win32/CriticalSection.h>
#include <Win32/Exception.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>

namespace
{

using Velmora::Socket::CBuffer;
using Velmora::Socket::CBufferAllocator;
using Velmora::Socket::CInOrderBufferList;
using Velmora::Win32::CCriticalSection;
using Velmora::Win32::CException;

void Check(bool condition, const char* what)
{
   if (!condition)
   {
      std::fprintf(stderr, "in-order list invariant broken: %s\n", what);
      std::abort();
   }
}

// Every buffer carries a serial in its data, so a buffer that comes out can
// be matched with the one that went in under that number.
std::uint64_t SerialOf(const CBuffer* buffer)
{
   std::uint64_t serial = 0;
   std::memcpy(&serial, buffer->GetData(), sizeof serial);
   return serial;
}

bool ExpectThrow(const std::function<void()>& call, const wchar_t* message)
{
   try
   {
      call();
   }
   catch (const CException& e)
   {
      return e.Where() == L"CInOrderBufferList::AddBuffer()" && e.Message() == message;
   }
   return false;
}

class Harness
{
public:
   explicit Harness(CBufferAllocator& allocator)
       : m_allocator(allocator), m_list(std::make_unique<CInOrderBufferList>(m_lock))
   {
   }

   ~Harness()
   {
      // Destruction releases what is still parked; the held one is ours.
      m_list.reset();
      if (m_held != nullptr)
      {
         m_held->Release();
      }
   }

   void Step(std::uint8_t op)
   {
      const std::uint32_t argument = op >> 3;
      switch (op & 7)
      {
      case 0:
         Arrive(argument, false);
         break;
      case 1:
         Arrive(argument, true);
         break;
      case 2:
         Poll();
         break;
      case 3:
         Process(false);
         break;
      case 4:
         Process(true);
         break;
      case 5:
         Duplicate(argument);
         break;
      case 6:
         Repark();
         break;
      case 7:
         Reset();
         break;
      }
      Check(m_list->IsEmpty() == m_parked.empty(), "IsEmpty disagrees with the parked set");
   }

private:
   CBuffer* NewBuffer(std::uint32_t number)
   {
      CBuffer* buffer = m_allocator.Allocate();
      const std::uint64_t serial = ++m_serial;
      buffer->AddData(reinterpret_cast<const std::uint8_t*>(&serial), sizeof serial);
      buffer->SetSequenceNumber(number);
      return buffer;
   }

   bool Eligible(std::uint32_t number) const
   {
      return number >= m_next && m_parked.count(number) == 0 &&
             (m_held == nullptr || m_held->GetSequenceNumber() != number);
   }

   // A buffer taken out of the list must be the due one, seen once.
   void TakeOut(CBuffer* buffer)
   {
      Check(m_held == nullptr, "a second buffer handed out before the first was processed");
      Check(buffer->GetSequenceNumber() == m_next, "buffer handed out out of order");
      const auto parked = m_parked.find(m_next);
      if (parked != m_parked.end())
      {
         Check(parked->second == SerialOf(buffer), "handed out a different buffer");
         m_parked.erase(parked);
      }
      m_held = buffer;
   }

   // Pattern 1 (GetNext(buffer)) or pattern 2 (AddBuffer) for one new number.
   void Arrive(std::uint32_t distance, bool passThrough)
   {
      const std::uint32_t number = m_next + distance;
      if (!Eligible(number))
      {
         return;
      }
      CBuffer* buffer = NewBuffer(number);
      if (!passThrough)
      {
         m_list->AddBuffer(buffer);
         m_parked.emplace(number, SerialOf(buffer));
         return;
      }
      const std::uint64_t serial = SerialOf(buffer);
      const bool due = number == m_next;
      if (!due)
      {
         m_parked.emplace(number, serial);
      }
      CBuffer* out = m_list->GetNext(buffer);
      if (due)
      {
         Check(out == buffer, "the due buffer did not pass straight through");
         TakeOut(out);
         return;
      }
      // The due buffer is either held by us or not here yet, so nothing may
      // come out (the one just parked is not due).
      Check(out == nullptr || m_held == nullptr, "GetNext(buffer) gave out a second buffer");
      if (out != nullptr)
      {
         TakeOut(out);
      }
      else
      {
         Check(m_held != nullptr || m_parked.count(m_next) == 0, "due buffer not handed out");
      }
   }

   void Poll()
   {
      CBuffer* out = m_list->GetNext();
      if (out == nullptr)
      {
         Check(m_parked.count(m_next) == 0, "GetNext() kept back the due buffer");
         return;
      }
      TakeOut(out);
   }

   // Only the consumer holding the due buffer may say it has been dealt with.
   void Process(bool andGetNext)
   {
      if (m_held == nullptr)
      {
         return;
      }
      m_held->Release();
      m_held = nullptr;
      ++m_next;
      if (!andGetNext)
      {
         m_list->ProcessBuffer();
         return;
      }
      CBuffer* out = m_list->ProcessAndGetNext();
      if (out == nullptr)
      {
         Check(m_parked.count(m_next) == 0, "ProcessAndGetNext() kept back the due buffer");
         return;
      }
      TakeOut(out);
   }

   // A number that is already parked: refused, the buffer stays the caller's.
   void Duplicate(std::uint32_t index)
   {
      if (m_parked.empty())
      {
         return;
      }
      auto it = m_parked.begin();
      std::advance(it, index % m_parked.size());
      CBuffer* buffer = NewBuffer(it->first);
      const bool refused =
          ExpectThrow([&] { m_list->AddBuffer(buffer); }, L"Element already in map!");
      Check(refused, "a duplicate number was not refused");
      buffer->Release();
      if (m_held == nullptr)
      {
         // The original is still there and still comes out when due.
         CBuffer* out = m_list->GetNext();
         if (out != nullptr)
         {
            TakeOut(out);
         }
      }
   }

   // Pattern 2: a partly used due buffer goes back under the same number.
   void Repark()
   {
      if (m_held == nullptr)
      {
         return;
      }
      CBuffer* buffer = m_held;
      m_held = nullptr;
      m_list->AddBuffer(buffer);
      m_parked.emplace(buffer->GetSequenceNumber(), SerialOf(buffer));
   }

   // A new stream (the socket re-attached): numbering restarts at 0.
   void Reset()
   {
      if (m_held != nullptr)
      {
         return;
      }
      if (m_parked.empty())
      {
         m_list->Reset();
      }
      else
      {
         Check(ExpectThrow([&] { m_list->Reset(); }, L"List not empty when reset!"),
               "reset with parked buffers did not throw");
      }
      m_next = 0;
      CBuffer* out = m_list->GetNext();
      if (out != nullptr)
      {
         TakeOut(out);
      }
   }

   CBufferAllocator& m_allocator;
   CCriticalSection m_lock;
   std::unique_ptr<CInOrderBufferList> m_list;
   std::map<std::uint32_t, std::uint64_t> m_parked; // number -> serial
   CBuffer* m_held = nullptr;
   std::uint32_t m_next = 0;
   std::uint64_t m_serial = 0;
};

bool DropTrace(std::wstring_view)
{
   return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   // The list traces every buffer it releases at destruction.
   Velmora::Win32::SetTraceFilter(&DropTrace);
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
   static CBufferAllocator allocator(64, 64);
   {
      Harness harness(allocator);
      for (std::size_t i = 0; i < size; ++i)
      {
         harness.Step(data[i]);
      }
   }
   Check(allocator.DebugString().empty(), "a buffer was not given back");
   return 0;
}
