// The chunk scan of JSON string text: finds, a chunk of bytes at a time, the first byte that a
// plain copy cannot pass. Sixteen bytes at a time with SSE2, otherwise eight in a machine word;
// defining TAPCAT_PORTABLE_SCAN builds the word version on any machine (a preset does, so that it
// is tested). It pays: the SSE2 scan takes a quarter of the CPU time of a byte loop on a typical
// document's strings (bench BM_PlainRunChunks against BM_PlainRunBytes, 50 ns against 185 ns).
//
// The reader's plain runs and the printer's escaper share it: both stop at '"', '\\', control
// bytes and every byte from 0x80 on (checked as UTF-8); the printer also stops at '<', '>' and
// '&', which it escapes. Neither reads past the end of a string: whole chunks are loaded while
// they lie within it, and the last part of it, if any, is gathered by loadPartialChunk.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(TAPCAT_PORTABLE_SCAN)
#include <emmintrin.h>
#define TAPCAT_SCAN_SSE2 1
#endif

namespace tapcat::text {

// Which bytes stop a scan.
enum class Stops {
    Read,   // '"', '\\', below 0x20, from 0x80 on
    Write,  // those, and '<', '>', '&'
};

#if defined(TAPCAT_SCAN_SSE2)
inline constexpr std::size_t kScanChunk = 16;

// A chunk of bytes as the scan holds it.
using Chunk = __m128i;

inline Chunk loadChunk(const char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The n bytes at p (n below kScanChunk) as a chunk, zeros after them. Strings lie anywhere (in a
// frame, in a literal, at the end of an allocation), so nothing past p + n is read: the bytes are
// gathered by two loads that overlap, as wide as n allows.
inline Chunk loadPartialChunk(const char* p, std::size_t n) {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    if (n > 8) {
        std::memcpy(&lo, p, 8);
        std::memcpy(&hi, p + n - 8, 8);
        hi >>= 8 * (16 - n);  // keeps bytes 8 to n - 1
    } else if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        lo = a | std::uint64_t{b} << 8 * (n - 4);  // the bytes they share are equal
    } else if (n != 0) {
        const auto byte = [p](std::size_t i) {
            return std::uint64_t{static_cast<unsigned char>(p[i])} << 8 * i;
        };
        lo = byte(0) | byte(n / 2) | byte(n - 1);
    }
    return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

inline void storeChunk(char* d, Chunk c) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), c);
}

// Bit i set when byte i of the chunk may stop the scan. The lowest set bit is always right; bits
// above it may be false, so a caller looks again after handling the first stop.
template <Stops S>
inline unsigned stopMask(Chunk x) {
    // Signed bytes: below 0x20 are the control bytes and every byte from 0x80 on.
    __m128i stop = _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
                                _mm_cmpeq_epi8(x, _mm_set1_epi8(0x5C)));
    if constexpr (S == Stops::Read) {
        stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, _mm_set1_epi8(0x22)));
    } else {
        // '"' and '&' differ in bit 2 only, '<' and '>' in bit 1 only.
        const __m128i quote =
            _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(0x04)), _mm_set1_epi8(0x26));
        const __m128i angle =
            _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3E));
        stop = _mm_or_si128(stop, _mm_or_si128(quote, angle));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(stop));
}
#else
inline constexpr std::size_t kScanChunk = 8;

// The bytes in memory order, as a copy of them reads.
using Chunk = std::uint64_t;

inline Chunk loadChunk(const char* p) {
    Chunk c;
    std::memcpy(&c, p, sizeof c);
    return c;
}

// The n bytes at p (n below kScanChunk), zeros after them; nothing past p + n is read.
inline Chunk loadPartialChunk(const char* p, std::size_t n) {
    Chunk c = 0;
    std::memcpy(&c, p, n);
    return c;
}

inline void storeChunk(char* d, Chunk c) {
    std::memcpy(d, &c, sizeof c);
}

namespace scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101;
inline constexpr std::uint64_t kHighs = 0x8080808080808080;

// High bit set in the byte that is zero, and possibly in bytes above it.
constexpr std::uint64_t zeroBytes(std::uint64_t x) {
    return (x - kOnes) & ~x & kHighs;
}

}  // namespace scan

template <Stops S>
inline unsigned stopMask(Chunk w) {
    using scan::kHighs;
    using scan::kOnes;
    using scan::zeroBytes;
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    std::uint64_t m = w & kHighs;
    m |= (w - 0x20 * kOnes) & ~w & kHighs;  // below 0x20
    m |= zeroBytes(w ^ (0x5C * kOnes));     // '\\'
    if constexpr (S == Stops::Read) {
        m |= zeroBytes(w ^ (0x22 * kOnes));  // '"'
    } else {
        m |= zeroBytes((w | 0x04 * kOnes) ^ (0x26 * kOnes));  // '"' and '&' differ in bit 2 only
        m |= zeroBytes((w | 0x02 * kOnes) ^ (0x3E * kOnes));  // '<' and '>' differ in bit 1 only
    }
    // One bit per byte, first byte lowest.
    return static_cast<unsigned>(((m >> 7) * 0x0102040810204080) >> 56);
}
#endif

// The first byte from p on that stops a reading scan ('"', '\\', a control byte or a byte from
// 0x80 on), or end. Never reads at or past end.
inline const unsigned char* plainRun(const unsigned char* p, const unsigned char* end) {
    while (static_cast<std::size_t>(end - p) >= kScanChunk) {
        const unsigned m = stopMask<Stops::Read>(loadChunk(reinterpret_cast<const char*>(p)));
        if (m != 0) return p + std::countr_zero(m);
        p += kScanChunk;
    }
    while (p != end && *p != '"' && *p != '\\' && *p >= 0x20 && *p < 0x80) ++p;
    return p;
}

}  // namespace tapcat::text
