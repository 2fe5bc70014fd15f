#include "platform/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform {

#if defined(__x86_64__) || defined(__i386__)

bool processorHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

bool processorHasAvx2Fma() { return processorHasAvx2() && __builtin_cpu_supports("fma") != 0; }

bool processorHasF16c() {
  __builtin_cpu_init();
  // AVX as the builtin reports it (the system saves the wide registers); F16C from its CPUID bit, which
  // not every compiler's builtin names.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __builtin_cpu_supports("avx") != 0 && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
}

bool processorHasX86_64V3() {
  // From the CPUID bits, which every compiler's cpuid.h names (not every builtin knows the level).
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!processorHasAvx2Fma() || !processorHasF16c() || __get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 ||
      (ecx & bit_MOVBE) == 0)
    return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0 || (ebx & bit_BMI) == 0 || (ebx & bit_BMI2) == 0)
    return false;
  return __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_LZCNT) != 0;
}

bool processorHasAvx2Gfni() { return processorHasAvx2() && __builtin_cpu_supports("gfni") != 0; }

bool processorHasAvx512() {
  return processorHasAvx2Fma() && __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0 &&
         __builtin_cpu_supports("avx512dq") != 0 && __builtin_cpu_supports("avx512bw") != 0;
}

#else

// Another processor family: none of the x86 extensions.
bool processorHasAvx2() { return false; }
bool processorHasAvx2Fma() { return false; }
bool processorHasF16c() { return false; }
bool processorHasX86_64V3() { return false; }
bool processorHasAvx2Gfni() { return false; }
bool processorHasAvx512() { return false; }

#endif

}  // namespace platform
