#include "rank/kernels/fold_kernel.hpp"

#include <array>

#include "rank/kernels/fingerprint.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define CONIRANK_FOLD_AVX512 1
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 takes the deliberately undefined vectors inside its own AVX-512 intrinsics for
// uninitialised ones.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#endif

namespace conirank {

namespace {

std::uint64_t fold_plain(std::uint64_t h, const std::uint64_t* keys, const std::uint32_t* words,
                         std::size_t n) {
  for (std::size_t u = 0; u < n; ++u) h = fold_entry(h, keys[words[u] >> 2], (words[u] & 3) + 1);
  return h;
}

#ifdef CONIRANK_FOLD_AVX512

constexpr std::uint64_t prime_power(unsigned k) {
  std::uint64_t p = 1;
  for (unsigned i = 0; i < k; ++i) p *= kFnvPrime;
  return p;
}

// A block is 64 entries; an entry is 8 lanes, its byte steps as fold_entry takes them when bytes
// 1 and 4 of the key are zero (fold_row_key): key bytes 0, 2, 3, 5, 6, 7, the coefficient, and
// an idle lane. Each step XORs its byte into the accumulator and multiplies by p^g, where g is
// the number of bytes the step covers (its own and the zero bytes after it): 2, 1, 2, 1, 1, 1,
// 8, and 0 for the idle lane. Modulo 256 these multipliers are 41, 179, 41, 179, 179, 179, 33
// and 1.
constexpr std::size_t kBlock = 64;
constexpr std::uint64_t kOddKeyBytes = 0x000000FF0000FF00ULL;

// The exponent g of each lane's step, lane s for step s.
constexpr std::array<unsigned, 8> kStepExponent = {2, 1, 2, 1, 1, 1, 8, 0};

constexpr std::uint64_t every_entry(std::uint64_t lanes) { return lanes * 0x0101010101010101ULL; }
// The lanes whose multiplier (mod 256) has bit k, for k = 0..7.
constexpr std::array<std::uint64_t, 8> kMultiplierBit = [] {
  std::array<std::uint64_t, 8> masks{};
  for (unsigned k = 0; k < 8; ++k) {
    std::uint64_t lanes = 0;
    for (unsigned s = 0; s < 8; ++s) lanes |= ((prime_power(kStepExponent[s]) >> k) & 1) << s;
    masks[k] = every_entry(lanes);
  }
  return masks;
}();
static_assert(kMultiplierBit == std::array<std::uint64_t, 8>{every_entry(0xFF), every_entry(0x3A),
                                                             0, every_entry(0x05),
                                                             every_entry(0x3A), every_entry(0x7F),
                                                             0, every_entry(0x3A)},
              "the multipliers 41, 179, 41, 179, 179, 179, 33, 1 mod 256, bit by bit");

// entry u of a block: h becomes h * p^16 + t_u; the block adds sum t_u * p^(16 (63 - u)).
constexpr std::array<std::uint64_t, kBlock> kEntryWeight = [] {
  std::array<std::uint64_t, kBlock> w{};
  std::uint64_t p = 1;
  for (std::size_t u = kBlock; u-- > 0;) {
    w[u] = p;
    p *= prime_power(16);
  }
  return w;
}();
constexpr std::uint64_t kPrime16 = prime_power(16);
constexpr std::uint64_t kPrimeBlock = prime_power(16 * kBlock);

#define CONIRANK_AVX512 \
  __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi,gfni")))

// One level j of the 8-bit chain over a block's 512 lanes (lane 64 q + b is bit b of qword q,
// in the order of the steps). d holds, per lane, whether the step flips bit j of the low byte;
// the bit before each step is the XOR of the flips before it, started from bit, which becomes
// the bit after the last step. Returns those bits and adds bit j of each entry's first lane to
// entry_bytes (byte u: the low byte at the start of entry u).
CONIRANK_AVX512 inline __m512i chain_level(__m512i d, unsigned j, unsigned& bit,
                                           __m512i& entry_bytes) {
  __m512i inclusive = d;  // prefix XOR within each qword
  inclusive ^= _mm512_slli_epi64(inclusive, 1);
  inclusive ^= _mm512_slli_epi64(inclusive, 2);
  inclusive ^= _mm512_slli_epi64(inclusive, 4);
  inclusive ^= _mm512_slli_epi64(inclusive, 8);
  inclusive ^= _mm512_slli_epi64(inclusive, 16);
  inclusive ^= _mm512_slli_epi64(inclusive, 32);
  // The qwords' parities, and the bit each qword starts from.
  unsigned prefix = _mm512_movepi64_mask(inclusive);
  prefix ^= prefix << 1;
  prefix ^= prefix << 2;
  prefix ^= prefix << 4;
  const unsigned start = bit;
  const unsigned starts = ((prefix << 1) ^ (0u - start)) & 0xFF;
  bit = start ^ ((prefix >> 7) & 1);
  const __m512i before =
      _mm512_slli_epi64(inclusive, 1) ^ _mm512_movm_epi64(static_cast<__mmask8>(starts));
  entry_bytes |= _mm512_slli_epi64(before & _mm512_set1_epi64(every_entry(1)), j);
  return before;
}

// The low byte before every step of G consecutive blocks, from the bit planes of their step
// bytes (plane j of block b: bit j of every step's byte) and the low byte l at the start of the
// first; l becomes the low byte after the last. Sets entry_bytes[b] to the low byte at the
// start of each entry of block b (byte u for entry u).
//
// Bit j of (x * m) mod 256, m odd, is bit j of x XOR bit j of (x mod 2^j) * m; the running sum
// of the partial products x_i * m * 2^i for the bits i below j (sum, bit-sliced, ripple-carried)
// gives that second bit at level j.
//
// Level j of a block needs its own level j - 1 and, of the block before it, only bit j of the
// low byte after it. So the G blocks take each level in turn: the dependent steps of one
// block's chain run while the other blocks' do, instead of the units waiting on one chain.
template <std::size_t G>
CONIRANK_AVX512 inline void low_byte_chains(const __m512i (*planes)[8], unsigned& l,
                                            __m512i* entry_bytes) {
  __m512i bit[8];
  for (std::uint64_t k = 0; k < 8; ++k) {
    bit[k] = _mm512_set1_epi64(static_cast<long long>(kMultiplierBit[k]));
  }
  __m512i sum[G][8];
  for (std::size_t b = 0; b < G; ++b) {
    entry_bytes[b] = _mm512_setzero_si512();
    for (__m512i& s : sum[b]) s = _mm512_setzero_si512();
  }
  unsigned after = 0;
#pragma GCC unroll 8
  for (unsigned j = 0; j < 8; ++j) {
    unsigned level_bit = (l >> j) & 1;
#pragma GCC unroll 4
    for (std::size_t b = 0; b < G; ++b) {
      const __m512i x =
          chain_level(planes[b][j] ^ sum[b][j], j, level_bit, entry_bytes[b]) ^ planes[b][j];
#pragma GCC unroll 8
      for (unsigned k = 0; j + k < 8; ++k) {
        if (kMultiplierBit[k] == 0) continue;
        __m512i carry = x & bit[k];
#pragma GCC unroll 8
        for (unsigned c = j + k; c < 8; ++c) {
          const __m512i next = sum[b][c] & carry;
          sum[b][c] ^= carry;
          carry = next;
        }
      }
    }
    after |= level_bit << j;
  }
  l = after;
}

// The bit planes of a block: plane j qword q, bit 8 e + s = bit j of step byte s of entry
// 8 q + e. keys[q] holds the keys of entries 8 q .. 8 q + 7, coeffs[q] their coefficients.
CONIRANK_AVX512 inline void block_planes(const __m512i* keys, const __m512i* coeffs,
                                         __m512i* planes) {
  // Step byte s to byte 7 - s of its qword (vpshufb indexes within 128-bit lanes): bytes 7..2
  // from key bytes 0, 2, 3, 5, 6, 7, byte 1 the coefficient (shifted in below), byte 0 zero.
  alignas(64) static constexpr std::array<std::int8_t, 64> kStepBytes = [] {
    std::array<std::int8_t, 64> t{};
    constexpr int from[8] = {-1, -1, 7, 6, 5, 3, 2, 0};
    for (int q = 0; q < 8; ++q) {
      for (int b = 0; b < 8; ++b) {
        t[8 * q + b] = from[b] < 0 ? -128 : static_cast<std::int8_t>((q & 1) * 8 + from[b]);
      }
    }
    return t;
  }();
  // Byte 8 e + j to byte 8 j + e: a transpose of the 8x8 bytes of the register.
  alignas(64) static constexpr std::array<std::uint8_t, 64> kTranspose = [] {
    std::array<std::uint8_t, 64> t{};
    for (int j = 0; j < 8; ++j) {
      for (int e = 0; e < 8; ++e) t[8 * j + e] = static_cast<std::uint8_t>(8 * e + j);
    }
    return t;
  }();
  const __m512i step_bytes = _mm512_load_si512(kStepBytes.data());
  const __m512i transpose = _mm512_load_si512(kTranspose.data());
  // Byte i = 1 << i: as the data of an affine transform with the qword as matrix, byte i of the
  // result is bit i of the matrix's bytes 7..0, i.e. the 8x8 bits of the qword transposed.
  const __m512i unit = _mm512_set1_epi64(0x8040201008040201LL);
  __m512i z[8];
  for (int q = 0; q < 8; ++q) {
    const __m512i bytes =
        _mm512_shuffle_epi8(keys[q], step_bytes) | _mm512_slli_epi64(coeffs[q], 8);
    // qword e: byte j holds bit j of entry e's 8 step bytes; then qword j: byte e of it.
    z[q] = _mm512_permutexvar_epi8(transpose, _mm512_gf2p8affine_epi64_epi8(unit, bytes, 0));
  }
  // Plane j qword q = z[q] qword j: a transpose of 8x8 qwords.
  __m512i a[8], b[8];
  for (int i = 0; i < 4; ++i) {
    a[2 * i] = _mm512_unpacklo_epi64(z[2 * i], z[2 * i + 1]);
    a[2 * i + 1] = _mm512_unpackhi_epi64(z[2 * i], z[2 * i + 1]);
  }
  for (int i = 0; i < 2; ++i) {
    for (int k = 0; k < 2; ++k) {
      b[4 * i + k] = _mm512_shuffle_i64x2(a[4 * i + k], a[4 * i + 2 + k], 0x88);
      b[4 * i + 2 + k] = _mm512_shuffle_i64x2(a[4 * i + k], a[4 * i + 2 + k], 0xDD);
    }
  }
  for (int k = 0; k < 4; ++k) {
    planes[k] = _mm512_shuffle_i64x2(b[k], b[4 + k], 0x88);
    planes[k + 4] = _mm512_shuffle_i64x2(b[k], b[4 + k], 0xDD);
  }
}

// h ^ (v & 0xFF) per qword: the ternary-logic table of a ^ (b & c).
CONIRANK_AVX512 inline __m512i xor_low_byte(__m512i h, __m512i v) {
  return _mm512_ternarylogic_epi64(h, v, _mm512_set1_epi64(0xFF), 0x78);
}

// A block's keys (key[q]: those of entries 8 q .. 8 q + 7) and coefficients, gathered.
struct BlockEntries {
  __m512i key[8];
  __m512i coeff[8];
};

// Gathers the block of 64 entries at words; false when a key has byte 1 or 4 set (the block is
// then folded by the plain fold, which folds those bytes too).
CONIRANK_AVX512 inline bool gather_block(const long long* key_base, const std::uint32_t* words,
                                         BlockEntries& e) {
  const __m512i three = _mm512_set1_epi32(3), one = _mm512_set1_epi32(1);
  __m512i seen = _mm512_setzero_si512();
  for (int g = 0; g < 4; ++g) {
    const __m512i w = _mm512_loadu_si512(words + 16 * g);
    const __m512i rows = _mm512_srli_epi32(w, 2);
    const __m512i c = _mm512_add_epi32(_mm512_and_si512(w, three), one);
    e.key[2 * g] = _mm512_i32gather_epi64(_mm512_castsi512_si256(rows), key_base, 8);
    e.key[2 * g + 1] = _mm512_i32gather_epi64(_mm512_extracti64x4_epi64(rows, 1), key_base, 8);
    e.coeff[2 * g] = _mm512_cvtepu32_epi64(_mm512_castsi512_si256(c));
    e.coeff[2 * g + 1] = _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(c, 1));
    seen |= e.key[2 * g] | e.key[2 * g + 1];
  }
  return !_mm512_test_epi64_mask(seen, _mm512_set1_epi64(static_cast<long long>(kOddKeyBytes)));
}

// What a block adds to h * p^(16 * 64), given the low byte at the start of each of its entries:
// each entry folded into its starting low byte alone, less that byte times p^16, times the
// power of p the entries after it bring.
CONIRANK_AVX512 inline std::uint64_t block_sum(const BlockEntries& e, const std::uint8_t* starts) {
  const __m512i p1 = _mm512_set1_epi64(static_cast<long long>(kFnvPrime));
  const __m512i p2 = _mm512_set1_epi64(static_cast<long long>(prime_power(2)));
  const __m512i p8 = _mm512_set1_epi64(static_cast<long long>(prime_power(8)));
  const __m512i p16 = _mm512_set1_epi64(static_cast<long long>(kPrime16));
  __m512i sum = _mm512_setzero_si512();
  for (int q = 0; q < 8; ++q) {
    const __m512i l =
        _mm512_cvtepu8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(starts + 8 * q)));
    const __m512i k = e.key[q];
    __m512i r = _mm512_mullo_epi64(xor_low_byte(l, k), p2);
    r = _mm512_mullo_epi64(xor_low_byte(r, _mm512_srli_epi64(k, 16)), p1);
    r = _mm512_mullo_epi64(xor_low_byte(r, _mm512_srli_epi64(k, 24)), p2);
    r = _mm512_mullo_epi64(xor_low_byte(r, _mm512_srli_epi64(k, 40)), p1);
    r = _mm512_mullo_epi64(xor_low_byte(r, _mm512_srli_epi64(k, 48)), p1);
    r = _mm512_mullo_epi64(r ^ _mm512_srli_epi64(k, 56), p1);
    r = _mm512_mullo_epi64(r ^ e.coeff[q], p8);
    const __m512i t = _mm512_sub_epi64(r, _mm512_mullo_epi64(l, p16));
    sum = _mm512_add_epi64(sum,
                           _mm512_mullo_epi64(t, _mm512_loadu_si512(kEntryWeight.data() + 8 * q)));
  }
  alignas(64) std::uint64_t lanes[8];  // summed as unsigned: wrapping is the arithmetic here
  _mm512_store_si512(lanes, sum);
  std::uint64_t total = 0;
  for (const std::uint64_t lane : lanes) total += lane;
  return total;
}

// h folded with the G consecutive blocks e, every key of them of the usual shape.
template <std::size_t G>
CONIRANK_AVX512 inline std::uint64_t fold_blocks(std::uint64_t h, const BlockEntries* e) {
  __m512i planes[G][8];
  for (std::size_t b = 0; b < G; ++b) block_planes(e[b].key, e[b].coeff, planes[b]);
  unsigned low = static_cast<unsigned>(h & 0xFF);
  __m512i entry_bytes[G];
  low_byte_chains<G>(planes, low, entry_bytes);
  for (std::size_t b = 0; b < G; ++b) {
    alignas(64) std::uint8_t starts[kBlock];
    _mm512_store_si512(starts, entry_bytes[b]);
    h = h * kPrimeBlock + block_sum(e[b], starts);
  }
  return h;
}

// The blocks whose chains are interleaved (see low_byte_chains).
constexpr std::size_t kInterleaved = 4;

CONIRANK_AVX512 std::uint64_t fold_avx512(std::uint64_t h, const std::uint64_t* keys,
                                          const std::uint32_t* words, std::size_t n) {
  const auto* key_base = reinterpret_cast<const long long*>(keys);
  std::size_t u = 0;
  for (; u + kInterleaved * kBlock <= n; u += kInterleaved * kBlock) {
    BlockEntries e[kInterleaved];
    bool usual[kInterleaved];
    bool all_usual = true;
    for (std::size_t b = 0; b < kInterleaved; ++b) {
      usual[b] = gather_block(key_base, words + u + b * kBlock, e[b]);
      all_usual &= usual[b];
    }
    if (all_usual) {
      h = fold_blocks<kInterleaved>(h, e);
      continue;
    }
    // A key with byte 1 or 4 set somewhere: block by block, such a block by the plain fold.
    for (std::size_t b = 0; b < kInterleaved; ++b) {
      h = usual[b] ? fold_blocks<1>(h, &e[b]) : fold_plain(h, keys, words + u + b * kBlock, kBlock);
    }
  }
  for (; u + kBlock <= n; u += kBlock) {
    BlockEntries e;
    h = gather_block(key_base, words + u, e) ? fold_blocks<1>(h, &e)
                                             : fold_plain(h, keys, words + u, kBlock);
  }
  return fold_plain(h, keys, words + u, n - u);
}

#endif

FoldKernel find_widest_fold_kernel() {
#ifdef CONIRANK_FOLD_AVX512
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni")) {
    return FoldKernel::avx512;
  }
#endif
  return FoldKernel::plain;
}

// Read once, before main: the kernel never changes during a run.
const FoldKernel widest = find_widest_fold_kernel();

}  // namespace

FoldKernel widest_fold_kernel() { return widest; }

std::uint64_t fold_entry_words(std::uint64_t h, const std::uint64_t* keys,
                               const std::uint32_t* words, std::size_t n, FoldKernel kernel) {
#ifdef CONIRANK_FOLD_AVX512
  if (kernel == FoldKernel::avx512 && widest == FoldKernel::avx512) {
    return fold_avx512(h, keys, words, n);
  }
#endif
  (void)kernel;
  return fold_plain(h, keys, words, n);
}

std::uint64_t fold_entry_words(std::uint64_t h, const std::uint64_t* keys,
                               const std::uint32_t* words, std::size_t n) {
  return fold_entry_words(h, keys, words, n, widest);
}

}  // namespace conirank
