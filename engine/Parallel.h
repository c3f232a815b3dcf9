// The engine's threads: work items 0..count-1 shared among threads that take the next item as
// they finish one. Which thread does which item never changes a result: every item writes only
// its own outputs.
#pragma once

#include <functional>

namespace engine {

// The hardware's threads, at least 1.
int hardwareThreads();

// Calls item(index, slot) for every index in 0..count-1, slot in 0..threads-1 naming the calling
// thread's scratch; slot 0 is the thread that called parallelFor. threads below 1 means
// hardwareThreads(); never more threads than items (fewer when the system gives no more). Every
// call has returned when this returns; an exception thrown by an item stops the items not yet
// begun and the first one caught is rethrown here.
void parallelFor(long count, int threads, const std::function<void(long index, int slot)> &item);

}  // namespace engine
