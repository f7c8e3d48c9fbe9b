// The one heap block that all data of a run passes through.
#ifndef ZELBA_WRAPPERS_WORK_BUFFER_H_
#define ZELBA_WRAPPERS_WORK_BUFFER_H_

#include <cstddef>
#include <cstdint>

// Buffers that the data of a run passes through start on a page boundary:
// the kernel then copies each page of a read or write in one piece instead
// of splitting it across two pages of the buffer, which costs a third more.
constexpr size_t BUFFER_ALIGNMENT = 4096;

class WorkBuffer {
 public:
  WorkBuffer();
  ~WorkBuffer();
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;

  // Frees any block held, then allocates n bytes (not cleared) starting at
  // a multiple of BUFFER_ALIGNMENT.  Returns the block, owned by this
  // buffer, or null after writing "memory allocate (size=<n>)" without a
  // line end to standard error, with size left 0.
  unsigned char* Allocate(uint32_t n);

  // Frees the block if one is held; safe to call again.
  void Release();

  unsigned char* data;
  uint32_t size;
};

#endif  // ZELBA_WRAPPERS_WORK_BUFFER_H_
