#include "platform/interrupts.h"

#include <stdlib.h>

#include "zelba.h"

// The console's Ctrl+C keeps its own way of ending the process.
void HoldInterrupts() {}

int PendingInterrupt() { return 0; }

void ExitByInterrupt(int) { exit(FAILURE_STATUS); }
