// Interrupts from the terminal or from another program (SIGINT, SIGTERM and
// SIGHUP on POSIX systems) while the copy runs: each is taken between two
// steps of the run, never inside one, so that the write in hand ends whole.
#ifndef ZELBA_PLATFORM_INTERRUPTS_H_
#define ZELBA_PLATFORM_INTERRUPTS_H_

// From now on holds back each of those signals whose action is not to be
// ignored, so that one that comes waits for PendingInterrupt.  It holds
// in the calling thread and in the threads it starts later; one started
// before would take such a signal at its default, and end the process
// there, so this comes before any other thread is started.
void HoldInterrupts();

// Returns the signal held back since HoldInterrupts, or 0 when none came.
// Does not wait.
int PendingInterrupt();

// Ends the process through exit, so that what runs at the exit runs (a
// write on its way is waited for, a status line cleared), and then by
// signal, as its default action would have, so that the shell sees what
// ended it.
[[noreturn]] void ExitByInterrupt(int signal);

#endif  // ZELBA_PLATFORM_INTERRUPTS_H_
