// The decode of a pair of windows on AVX-512 (VBMI and VBMI2), which the one-column and the batch
// subtraction share: each nonzero slot's 2-bit code in bits 3 and 4 of its byte.
#pragma once

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstdint>
#include <cstring>

// The instruction sets of the AVX-512 window kernels.
#define CONIRANK_AVX512_PAIRS target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi2,popcnt")

namespace conirank {

// The pair's code string (up to 128 bits at codes; only the first 64 with wide false) cut into a
// byte per code by two multishifts at the bit offsets shifts (2j - 3 at byte j of each half, see
// SlotTables) of its two 64-bit words, each broadcast from memory: code j in bits 3 and 4 of
// byte j, the second word's codes in the high half. A byte expand by the pair's 64 mask bits m2
// (the first window's in the low 32) then moves the k-th code to the k-th nonzero slot; the
// other bytes are zero.
template <bool wide>
__attribute__((CONIRANK_AVX512_PAIRS, always_inline)) inline __m512i decode_pair(
    __m512i shifts, std::uint64_t m2, const std::uint8_t* codes) {
  std::uint64_t first;
  std::memcpy(&first, codes, 8);
  __m512i cut =
      _mm512_multishift_epi64_epi8(shifts, _mm512_set1_epi64(static_cast<long long>(first)));
  if constexpr (wide) {
    std::uint64_t second;
    std::memcpy(&second, codes + 8, 8);
    cut = _mm512_mask_multishift_epi64_epi8(cut, _cvtu64_mask64(~0ull << 32), shifts,
                                            _mm512_set1_epi64(static_cast<long long>(second)));
  }
  return _mm512_maskz_expand_epi8(_cvtu64_mask64(m2), cut);
}

// The change of a number of nonzero bytes over a round, from signed byte counters (each within
// -127 .. 127): their sum, as the unsigned sum of the bytes plus 128, less 128 a byte.
__attribute__((CONIRANK_AVX512_PAIRS, always_inline)) inline std::int64_t counted_changes(
    __m512i counts) {
  const __m512i sums =
      _mm512_sad_epu8(_mm512_xor_si512(counts, _mm512_set1_epi8(-128)), _mm512_setzero_si512());
  return static_cast<std::int64_t>(_mm512_reduce_add_epi64(sums)) - 128 * 64;
}

}  // namespace conirank

#endif
