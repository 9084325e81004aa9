#include "LoadWorker.h"

#include "LoadOptions.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

LoadWorker::LoadWorker(const LoadOptions& options, SSL_CTX* context, sockaddr_in address,
                       unsigned firstId, unsigned count)
    : m_options(options), m_context(context), m_address(address), m_firstId(firstId),
      m_nextId(firstId), m_connections(count)
{
   m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
   if (m_epoll < 0)
   {
      throw std::runtime_error("epoll_create1 failed");
   }
}

LoadWorker::~LoadWorker()
{
   m_connections.clear();
   ::close(m_epoll);
}

void LoadWorker::Open(unsigned slot)
{
   auto connection = std::make_unique<LoadConnection>(m_options, m_context, m_nextId++);
   const int fd = connection->Connect(m_address);
   if (fd >= 0)
   {
      epoll_event event{};
      event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      event.data.u64 = slot;
      ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
   }
   else
   {
      ++m_counters.failures;
      if (m_firstFailure.empty())
      {
         m_firstFailure = connection->FailureText();
      }
   }
   m_connections[slot] = std::move(connection);
}

void LoadWorker::Finish(std::size_t slot)
{
   LoadConnection& connection = *m_connections[slot];
   if (connection.Failed())
   {
      ++m_counters.failures;
      if (m_firstFailure.empty())
      {
         m_firstFailure = connection.FailureText();
      }
   }
   const bool again = m_options.handshakeRate && m_measuring && !connection.Failed();
   m_connections[slot].reset(); // closes the descriptor, which leaves the epoll set
   if (again)
   {
      Open(static_cast<unsigned>(slot));
      // A fresh connection is writable at once; edge-triggered epoll reports it.
   }
}

void LoadWorker::Poll(int timeoutMs, bool sending)
{
   epoll_event events[256];
   const int count = ::epoll_wait(m_epoll, events, 256, timeoutMs);
   for (int i = 0; i < count; ++i)
   {
      const auto slot = static_cast<std::size_t>(events[i].data.u64);
      LoadConnection* connection = m_connections[slot].get();
      if (connection != nullptr && !connection->OnReady(sending, m_latencies, m_counters))
      {
         Finish(slot);
      }
   }
}

void LoadWorker::Run(std::atomic<unsigned>& ready, const std::atomic<bool>& start,
                     const std::atomic<bool>& stop)
{
   if (!m_options.handshakeRate)
   {
      for (unsigned slot = 0; slot < m_connections.size(); ++slot)
      {
         Open(slot);
      }
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      auto allUp = [this]
      {
         for (const auto& connection : m_connections)
         {
            if (connection && !connection->Established())
            {
               return false;
            }
         }
         return true;
      };
      while (!allUp() && Clock::now() < deadline)
      {
         Poll(10, false);
      }
   }
   ready.fetch_add(1);
   while (!start.load())
   {
      std::this_thread::yield();
   }

   m_measuring = true;
   if (m_options.handshakeRate)
   {
      for (unsigned slot = 0; slot < m_connections.size(); ++slot)
      {
         Open(slot);
      }
   }
   else
   {
      // Edge-triggered: nothing fires until we write, so start every connection.
      for (std::size_t slot = 0; slot < m_connections.size(); ++slot)
      {
         if (m_connections[slot] && !m_connections[slot]->OnReady(true, m_latencies, m_counters))
         {
            Finish(slot);
         }
      }
   }
   auto published = Clock::now();
   while (!stop.load(std::memory_order_relaxed))
   {
      Poll(20, true);
      if (Clock::now() - published > std::chrono::milliseconds(100))
      {
         m_publishedMessages.store(m_counters.messages, std::memory_order_relaxed);
         published = Clock::now();
      }
   }
   m_measuring = false;
   m_publishedMessages.store(m_counters.messages, std::memory_order_relaxed);
}
