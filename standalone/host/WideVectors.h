// Loops of the host's own conversions built also for wider vectors, picked at load time.
#pragma once

// A function marked so is built twice, for the processors of the build's baseline and for those
// with AVX2, and the loader picks the build the processor runs: the same operations on more lanes
// at once, so the same values (contraction is off everywhere). Only where the loader can pick, and
// not under the sanitizers: the loader runs the pick before their run-time is set up, and
// ThreadSanitizer's instrumentation of it then crashes the program before it starts.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define MZ_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define MZ_SANITIZED 1
#endif
#if defined(__linux__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(MZ_SANITIZED)
#define MZ_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define MZ_WIDE_VECTORS
#endif
