/*
 * Hands work to a pthread through a heap record, which JoinThread frees only after the join.
 */
#include "platform/threads.h"

#include <new>

#include <pthread.h>

struct Thread {
  pthread_t id;
  void (*work)(void*);
  void* arg;
};

static void* Run(void* thread) {
  Thread* t = static_cast<Thread*>(thread);
  // The new thread may get here before pthread_create has stored id, so only work and arg are
  // read.
  t->work(t->arg);
  return nullptr;
}

Thread* StartThread(void (*work)(void*), void* arg) {
  Thread* thread = new (std::nothrow) Thread{{}, work, arg};
  if (thread == nullptr) return nullptr;
  if (pthread_create(&thread->id, nullptr, Run, thread) == 0) return thread;
  delete thread;
  return nullptr;
}

void JoinThread(Thread* thread) {
  pthread_join(thread->id, nullptr);
  delete thread;
}
