// CRC-32 as zip archives use it (reflected polynomial 0xEDB88320, initial
// value and final XOR 0xFFFFFFFF): the checksum of the module records and of
// the embedded runtime files.
#pragma once
#include <cstddef>
#include <cstdint>

// Continues a checksum over `len` more bytes: start with crc 0, feed the
// pieces in order; the result after the last piece is the checksum.
uint32_t crc32_update(uint32_t crc, const void *data, size_t len);

#if defined(__x86_64__) && defined(__GNUC__)
// The same by the tables alone, whatever the processor offers: the reference
// that the faster path is tested against.
uint32_t crc32_update_by_tables(uint32_t crc, const void *data, size_t len);
#endif
