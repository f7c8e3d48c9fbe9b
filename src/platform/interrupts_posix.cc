#include "platform/interrupts.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "zelba.h"

// Blocked rather than caught: nothing runs inside a handler, and a signal
// that came stays pending until the run takes it.
static const int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP};
static sigset_t held;
static volatile sig_atomic_t ending_by = 0;

// Runs last of what exit runs, having been registered first.
static void EndBySignal() {
  if (ending_by == 0) return;
  fflush(nullptr);
  signal(ending_by, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, ending_by);
  // Still pending: letting it through ends the process.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(ending_by);
}

void HoldInterrupts() {
  sigemptyset(&held);
  for (int signal : INTERRUPTS) {
    struct sigaction now;
    // One ignored (nohup, a background job of a shell without job control)
    // stays so: held back, it would be kept pending rather than dropped.
    if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)
      sigaddset(&held, signal);
  }
  atexit(EndBySignal);
  pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

int PendingInterrupt() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return 0;
  for (int signal : INTERRUPTS)
    if (sigismember(&held, signal) == 1 && sigismember(&pending, signal) == 1) return signal;
  return 0;
}

void ExitByInterrupt(int signal) {
  ending_by = signal;
  exit(FAILURE_STATUS);
}
