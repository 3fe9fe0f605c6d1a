// What the processor offers beyond the x86-64 baseline, for kernels that
// keep a baseline twin. Asked at module execution, never at load, and
// VANTREL_DISABLE_CPU_FEATURES (names separated by commas or spaces, in any
// case) turns a feature off, so that the twin can be run and compared on
// any machine.
#pragma once

#include <cpuid.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace vantrel::processor {

// Whether the environment names `feature` among those turned off.
inline bool TurnedOff(const char* feature) noexcept {
  const char* names = std::getenv("VANTREL_DISABLE_CPU_FEATURES");
  if (names == nullptr) return false;
  const size_t length = std::strlen(feature);
  for (const char* at = names; *at != '\0';) {
    const size_t gap = std::strspn(at, ", \t");
    at += gap;
    const size_t word = std::strcspn(at, ", \t");
    if (word == length && strncasecmp(at, feature, length) == 0) return true;
    at += word;
  }
  return false;
}

// POPCNT: leaf 1 of CPUID, bit 23 of ECX.
inline bool HasPopcount() noexcept {
  unsigned eax, ebx, ecx, edx;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & (1u << 23)) != 0 && !TurnedOff("popcnt");
}

// The instruction itself, written out: the compiler's builtin would call its
// runtime library without -mpopcnt, which would hold for the whole file.
// Only where HasPopcount() said so.
inline int CountOnesByInstruction(uint64_t x) noexcept {
  uint64_t ones;
  asm("popcntq %1, %0" : "=r"(ones) : "rm"(x));
  return static_cast<int>(ones);
}

}  // namespace vantrel::processor
