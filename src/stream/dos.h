// File primitives over POSIX descriptors, and the block transfers and copy
// that the stream library uses for every move of bytes.
#pragma once

#include <cstdint>

int16_t DosOpen(const char* name, uint8_t access); // -1 on failure
int16_t DosCreate(const char* name, uint16_t attribute);
int32_t DosSeek(int16_t handle, int32_t offset, int16_t origin); // new position, or -1
void DosClose(int16_t handle);
uint16_t DosReadHuge(int16_t handle, void* buffer, uint32_t count);  // bytes moved, mod 65536
uint16_t DosWriteHuge(int16_t handle, const void* buffer, uint32_t count);
void* HugeMemCopy(void* destination, const void* source, uint32_t count); // destination + count
