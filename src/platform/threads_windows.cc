/*
 * Hands work to a Win32 thread through a heap record, which JoinThread frees once the thread has
 * ended.
 */
#include "platform/threads.h"

#include <new>

#include <windows.h>

struct Thread {
  HANDLE handle;
  void (*work)(void*);
  void* arg;
};

static DWORD WINAPI Run(LPVOID thread) {
  Thread* t = static_cast<Thread*>(thread);
  t->work(t->arg);
  return 0;
}

Thread* StartThread(void (*work)(void*), void* arg) {
  Thread* thread = new (std::nothrow) Thread{nullptr, work, arg};
  if (thread == nullptr) return nullptr;
  // Run may begin before the handle is stored here, so it reads only work and arg, set above.
  thread->handle = CreateThread(nullptr, 0, Run, thread, 0, nullptr);
  if (thread->handle != nullptr) return thread;
  delete thread;
  return nullptr;
}

void JoinThread(Thread* thread) {
  WaitForSingleObject(thread->handle, INFINITE);
  CloseHandle(thread->handle);
  delete thread;
}
