/*
 * Computes the 64-bit XXH3 checksums that seal a section, in one call or piece by piece through
 * Checksum, where adding the pieces in order gives the value of the joined bytes.
 */
#include "rank/checkpoint/section_codec.hpp"

#include <xxhash.h>

#include <new>

namespace conirank {

void SectionWriter::seal() { put_u64(checksum_of(bytes.data(), bytes.size())); }

std::uint64_t checksum_of(const void* p, std::size_t n) { return XXH3_64bits(p, n); }

bool is_sealed(const std::uint8_t* p, std::size_t n) {
  if (n < 8) return false;
  std::uint64_t stored = 0;
  // Copied bytewise, since the checksum may lie at an unaligned address.
  std::memcpy(&stored, p + n - 8, 8);
  return checksum_of(p, n - 8) == stored;
}

Checksum::Checksum() : state_(XXH3_createState()) {
  if (!state_) throw std::bad_alloc();
  reset();
}

Checksum::~Checksum() { XXH3_freeState(state_); }

void Checksum::reset() { XXH3_64bits_reset(state_); }

void Checksum::add(const void* p, std::size_t n) { XXH3_64bits_update(state_, p, n); }

std::uint64_t Checksum::value() const { return XXH3_64bits_digest(state_); }

}  // namespace conirank
