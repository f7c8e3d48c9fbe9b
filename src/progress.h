// How far a copy has come.  By default standard output shows the trail of
// every block's steps; asked for, one status line takes its place: bytes
// proved of the total, the share, the rate and the time left.
#ifndef ZELBA_PROGRESS_H_
#define ZELBA_PROGRESS_H_

#include <cstdint>
#include <string>

// bytes in MiB below 1 GiB and in GiB from there, with one decimal:
// "148.0 MiB", "2.0 GiB".
std::string SizeText(int64_t bytes);

// The status line for done of total bytes proved at bytes_per_second
// (above 0): "  148.0 MiB of 300.0 MiB (49 %), 85.3 MiB/s, 2 s left",
// with "~300.0 MiB" for a total that is estimated.  The share is rounded
// down, so that 100 % means all of it; the time left is rounded up.
std::string StatusLine(int64_t done, int64_t total, double bytes_per_second,
                       bool estimated = false);

// The line that ends a proved copy of total bytes that took seconds:
// "300.0 MiB copied and proved in 3.5 s (85.7 MiB/s)".
std::string SummaryLine(int64_t total, double seconds);

// Puts the status line in place of the trail for a copy of total bytes,
// or, for total -1, of a size that EstimateTotal tells as the copy goes.
// On a terminal the line is redrawn in place, at most 4 times a second,
// and cleared before the process ends without FinishProgress, so that a
// message on the same terminal starts a clean line: standard error is held
// back meanwhile and written out at the exit, after the line is cleared.
// Elsewhere a line is written at each whole 10 %.
void StartProgress(int64_t total, bool terminal);

// Writes one line of the per-block trail ("Reading...\n"), unless the
// status line has taken its place.
void ShowStep(const char* line);

// Takes total as the estimate of the copy's size, from the next block on;
// the summary gives the bytes proved.
void EstimateTotal(int64_t total);

// Counts length more bytes proved and shows the status line when it is due.
void BlockProved(uint32_t length);

// Tells, on a line of its own, that the block of length bytes that starts
// at start in the source compared only after its rewrite.
void BlockRewritten(int64_t start, uint32_t length);

// Ends the status line and writes the summary of the copy.
void FinishProgress();

#endif  // ZELBA_PROGRESS_H_
