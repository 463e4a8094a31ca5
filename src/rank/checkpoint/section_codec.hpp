// The fields of the checkpoint files' headers and small sections as little-endian bytes: a
// writer that appends them to a buffer and a reader that takes them back, never past the bytes
// it was given; and the XXH3-64 checksums that seal every section and every file's header.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct XXH3_state_s;  // xxhash.h's, kept out of the header

namespace conirank {

// The checkpoint lays numbers and arrays out as this processor holds them in memory, which the
// format fixes as little-endian.
static_assert(std::endian::native == std::endian::little, "the checkpoint format is little-endian");

// Appends fields to a byte buffer.
struct SectionWriter {
  std::vector<std::uint8_t> bytes;  // what was written so far

  // Grown, then copied into: GCC 12 at -O3 takes a vector insert of a range for a write past
  // the new storage (a false -Wstringop-overflow); resize and memcpy say the same plainly.
  void put_bytes(const void* p, std::size_t n) {
    if (n == 0) return;
    const std::size_t at = bytes.size();
    bytes.resize(at + n);
    std::memcpy(bytes.data() + at, p, n);
  }
  void put_u8(std::uint8_t v) { bytes.push_back(v); }
  void put_u32(std::uint32_t v) { put_bytes(&v, sizeof v); }
  void put_i32(std::int32_t v) { put_bytes(&v, sizeof v); }
  void put_u64(std::uint64_t v) { put_bytes(&v, sizeof v); }
  void put_i64(std::int64_t v) { put_bytes(&v, sizeof v); }
  void put_f64(double v) { put_u64(std::bit_cast<std::uint64_t>(v)); }
  // Zero bytes up to the next multiple of 8.
  void pad8() { bytes.resize((bytes.size() + 7) / 8 * 8, 0); }
  // The checksum of every byte so far, as the last field (u64).
  void seal();
};

// Takes fields from n bytes at data in order; a field that would run past the end sets
// overrun and reads as zero, so that a short section is found once, after the reads.
struct SectionReader {
  const std::uint8_t* data = nullptr;
  std::size_t n = 0;
  std::size_t at = 0;    // the next byte to read
  bool overrun = false;  // a read asked for bytes past the end

  bool take(void* out, std::size_t k) {
    if (overrun || k > n - at) {
      overrun = true;
      std::memset(out, 0, k);
      return false;
    }
    std::memcpy(out, data + at, k);
    at += k;
    return true;
  }
  template <class T>
  T get() {
    T v;
    take(&v, sizeof v);
    return v;
  }
  std::uint8_t u8() { return get<std::uint8_t>(); }
  std::uint32_t u32() { return get<std::uint32_t>(); }
  std::int32_t i32() { return get<std::int32_t>(); }
  std::uint64_t u64() { return get<std::uint64_t>(); }
  std::int64_t i64() { return get<std::int64_t>(); }
  double f64() { return std::bit_cast<double>(u64()); }
  // k bytes as a string (k already checked against a bound by the caller).
  std::string text(std::size_t k) {
    std::string s(k, '\0');
    take(s.data(), k);
    return s;
  }
  // Whether every byte was read, none past the end.
  bool whole() const { return !overrun && at == n; }
};

// The XXH3-64 checksum of n bytes at p.
std::uint64_t checksum_of(const void* p, std::size_t n);

// Whether the last 8 of the n bytes at p are the checksum of the bytes before them (false for
// fewer than 8).
bool is_sealed(const std::uint8_t* p, std::size_t n);

// The XXH3-64 checksum of bytes handed over in pieces, as of one run of them.
class Checksum {
 public:
  Checksum();  // throws std::bad_alloc when there is no memory for its state
  ~Checksum();
  Checksum(const Checksum&) = delete;
  Checksum& operator=(const Checksum&) = delete;

  void reset();  // the checksum of no bytes
  void add(const void* p, std::size_t n);
  std::uint64_t value() const;  // of the bytes added since the last reset

 private:
  ::XXH3_state_s* state_;
};

}  // namespace conirank
