// The readers' calls on their descriptors, as ThreadSanitizer is to see
// them.
#pragma once

#include <cstddef>

// ThreadSanitizer keeps one table of descriptors for the whole process, so
// the same number in two readers' tables of their own looks to it like one
// descriptor that both use at once. A reader's calls on its descriptors are
// hidden from it (DescriptorCalls), and what a read(2) wrote into a slot is
// shown to it afterwards (NoteWritten), so that the slots are still checked.
#if defined(__SANITIZE_THREAD__)
extern "C" {
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
void __tsan_write_range(void* address, unsigned long size);
}
struct DescriptorCalls {
    DescriptorCalls()
    {
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
    }
    ~DescriptorCalls()
    {
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    }
    DescriptorCalls(const DescriptorCalls&) = delete;
    DescriptorCalls& operator=(const DescriptorCalls&) = delete;
};
inline void NoteWritten(char* bytes, std::size_t length)
{
    __tsan_write_range(bytes, length);
}
#else
struct DescriptorCalls {
    DescriptorCalls() {}
    ~DescriptorCalls() {}
    DescriptorCalls(const DescriptorCalls&) = delete;
    DescriptorCalls& operator=(const DescriptorCalls&) = delete;
};
inline void NoteWritten(char*, std::size_t) {}
#endif

