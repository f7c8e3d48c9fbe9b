/*
 * Keeps one aligned heap block, which Allocate replaces and the destructor frees.
 */
#include "wrappers/work_buffer.h"

#include <cinttypes>
#include <cstdio>
#include <new>

WorkBuffer::WorkBuffer() : data(nullptr), size(0) {}

WorkBuffer::~WorkBuffer() { Release(); }

unsigned char* WorkBuffer::Allocate(uint32_t n) {
  size = n;
  // Freed before the new request, so two blocks never take memory together.
  Release();
  data = new (std::align_val_t(BUFFER_ALIGNMENT), std::nothrow) unsigned char[n];
  if (data == nullptr) {
    fprintf(stderr, "memory allocate (size=%" PRIu32 ")", n);
    size = 0;
  }
  return data;
}

void WorkBuffer::Release() {
  ::operator delete[](data, std::align_val_t(BUFFER_ALIGNMENT));
  // Deleting null does nothing, so the destructor can release again.
  data = nullptr;
}
