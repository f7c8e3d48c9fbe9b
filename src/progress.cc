#include "progress.h"

#include <chrono>
#include <cmath>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>

constexpr double MIB = 1024.0 * 1024.0;
constexpr double GIB = 1024.0 * MIB;

// A terminal's line is redrawn no oftener than this.
constexpr std::chrono::milliseconds REDRAW_INTERVAL(250);

// The rate is what the last few seconds gave, so that it follows a
// storage that slows down once its cache is full.
constexpr std::chrono::seconds RATE_WINDOW(3);

std::string SizeText(int64_t bytes) {
  char text[32];
  // Decided on the rounded figure, so that no "1024.0 MiB" is shown.
  const int64_t tenths = static_cast<int64_t>(static_cast<double>(bytes) * 10 / MIB + 0.5);
  if (tenths < 10240)
    snprintf(text, sizeof(text), "%" PRId64 ".%" PRId64 " MiB", tenths / 10, tenths % 10);
  else
    snprintf(text, sizeof(text), "%.1f GiB", bytes / GIB);
  return text;
}

static std::string TimeText(int64_t seconds) {
  char text[32];
  if (seconds < 60)
    snprintf(text, sizeof(text), "%" PRId64 " s", seconds);
  else if (seconds < 3600)
    snprintf(text, sizeof(text), "%" PRId64 " min %" PRId64 " s", seconds / 60, seconds % 60);
  else
    snprintf(text, sizeof(text), "%" PRId64 " h %" PRId64 " min", seconds / 3600,
             seconds / 60 % 60);
  return text;
}

// done * parts / total, rounded down, without the product, which a total
// near the largest position would overflow; done may pass a total that was
// only estimated.
static int64_t PartsDone(int64_t done, int64_t total, int64_t parts) {
  if (total == 0) return parts;
  int64_t whole = 0;
  uint64_t rest = 0;  // below total: rest + done, both below 2^63, fits
  for (int64_t i = 0; i < parts; ++i) {
    rest += static_cast<uint64_t>(done);
    for (; rest >= static_cast<uint64_t>(total); rest -= static_cast<uint64_t>(total)) ++whole;
  }
  return whole;
}

std::string StatusLine(int64_t done, int64_t total, double bytes_per_second, bool estimated) {
  const int64_t percent = PartsDone(done, total, 100);
  const double left = static_cast<double>(total - done) / bytes_per_second;
  // Whole seconds, up, and no more than the text can hold.
  const int64_t seconds = left < 1e9 ? static_cast<int64_t>(std::ceil(left)) : 999999999;
  char text[128];
  snprintf(text, sizeof(text), "  %s of %s%s (%" PRId64 " %%), %.1f MiB/s, %s left",
           SizeText(done).c_str(), estimated ? "~" : "", SizeText(total).c_str(), percent,
           bytes_per_second / MIB,
           TimeText(seconds).c_str());
  return text;
}

std::string SummaryLine(int64_t total, double seconds) {
  char text[128];
  const double rate = seconds > 0 ? total / seconds : 0;
  snprintf(text, sizeof(text), "%s copied and proved in %.1f s (%.1f MiB/s)",
           SizeText(total).c_str(), seconds, rate / MIB);
  return text;
}

using Clock = std::chrono::steady_clock;

// Bytes proved by a moment of the run.
struct Sample {
  Clock::time_point at;
  int64_t done;
};

// One run shows one copy.
struct Meter {
  bool active = false;
  bool terminal = false;
  bool estimated = false;
  int64_t total = 0;
  int64_t done = 0;
  Clock::time_point start;
  std::deque<Sample> recent;  // the oldest still inside RATE_WINDOW, and one before
  Clock::time_point drawn_at;
  size_t drawn = 0;           // length of the line on the terminal, 0 for none
  int64_t tenths_shown = 0;   // whole 10 % lines written
};

static Meter meter;

// Wipes the line off the terminal and puts the cursor back where it began.
static void ClearLine() {
  if (meter.drawn == 0) return;
  fprintf(stdout, "\r%*s\r", static_cast<int>(meter.drawn), "");
  fflush(stdout);
  meter.drawn = 0;
}

static void ClearAtExit() {
  ClearLine();
  // What standard error held back follows the cleared line.
  fflush(stderr);
}

void StartProgress(int64_t total, bool terminal) {
  meter.active = true;
  meter.terminal = terminal;
  meter.estimated = total < 0;
  meter.total = total < 0 ? 0 : total;
  meter.start = Clock::now();
  meter.recent.push_back({meter.start, 0});
  if (!terminal) return;
  // Every message ends the run, so holding them until the exit changes
  // only where they land: on a clean line.
  setvbuf(stderr, nullptr, _IOFBF, BUFSIZ);
  atexit(ClearAtExit);
}

void EstimateTotal(int64_t total) { meter.total = total; }

void ShowStep(const char* line) {
  if (!meter.active) fputs(line, stdout);
}

static double Rate(Clock::time_point now) {
  while (meter.recent.size() > 1 && now - meter.recent[1].at >= RATE_WINDOW)
    meter.recent.pop_front();
  const Sample& then = meter.recent.front();
  const double seconds = std::chrono::duration<double>(now - then.at).count();
  return (meter.done - then.done) / (seconds > 1e-3 ? seconds : 1e-3);
}

void BlockProved(uint32_t length) {
  if (!meter.active) return;
  meter.done += length;
  // An estimate below what is proved already has been passed.
  if (meter.total < meter.done) meter.total = meter.done;
  const Clock::time_point now = Clock::now();
  const double rate = Rate(now);
  meter.recent.push_back({now, meter.done});
  const bool last = meter.done == meter.total;
  if (meter.terminal) {
    if (meter.drawn != 0 && !last && now - meter.drawn_at < REDRAW_INTERVAL) return;
    const std::string line = StatusLine(meter.done, meter.total, rate, meter.estimated);
    // Spaces cover what a longer line before left.
    const int pad = meter.drawn > line.size() ? static_cast<int>(meter.drawn - line.size()) : 0;
    fprintf(stdout, "\r%s%*s", line.c_str(), pad, "");
    fflush(stdout);
    meter.drawn = line.size() + pad;
    meter.drawn_at = now;
    return;
  }
  const int64_t tenths = PartsDone(meter.done, meter.total, 10);
  if (tenths <= meter.tenths_shown) return;
  meter.tenths_shown = tenths;
  printf("%s\n", StatusLine(meter.done, meter.total, rate, meter.estimated).c_str());
}

void BlockRewritten(int64_t start, uint32_t length) {
  if (!meter.active) return;
  ClearLine();
  printf("rewrote [%08" PRIX64 "-%08" PRIX64 "]\n", start, start + length - 1);
}

void FinishProgress() {
  if (!meter.active) return;
  if (meter.drawn != 0) {
    fputs("\n", stdout);
    meter.drawn = 0;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - meter.start).count();
  printf("%s\n", SummaryLine(meter.estimated ? meter.done : meter.total, seconds).c_str());
}
