// Threads of the program's own, for work that goes on beside the copy.
#ifndef ZELBA_PLATFORM_THREADS_H_
#define ZELBA_PLATFORM_THREADS_H_

struct Thread;

// Starts work(arg) on a thread of its own.  Returns the thread, which
// JoinThread releases, or null when the system gives none (nothing is
// started then).
Thread* StartThread(void (*work)(void*), void* arg);

// Waits until the work of thread has returned, and releases the thread.
void JoinThread(Thread* thread);

#endif  // ZELBA_PLATFORM_THREADS_H_
