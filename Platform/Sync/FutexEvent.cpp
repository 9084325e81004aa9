#include <Platform/Sync/FutexEvent.h>

namespace Velmora::Platform
{

FutexEvent::FutexEvent(bool initialState) noexcept
{
   // Generation 0, signalled or not.
   m_word.state.store(initialState ? 1u : 0u, std::memory_order_relaxed);
}

} // namespace Velmora::Platform
