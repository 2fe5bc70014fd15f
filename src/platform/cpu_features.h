#pragma once

// What the processor offers beyond the base instruction set.

namespace platform {

// True when the processor and the system support AVX2 instructions.
bool processorHasAvx2();

// True when the processor and the system support AVX2 and the fused multiply-add instructions (FMA).
bool processorHasAvx2Fma();

// True when the processor and the system support the x86-64-v3 level: AVX2, FMA, F16C, BMI1, BMI2, LZCNT
// and MOVBE.
bool processorHasX86_64V3();

// True when the processor and the system support AVX and the half-float conversions (F16C).
bool processorHasF16c();

// True when the processor and the system support AVX2 and the Galois-field byte instructions (GFNI).
bool processorHasAvx2Gfni();

// True when the processor and the system support AVX2, FMA and the AVX-512 foundation, vector-length,
// doubleword and byte instructions, on 512-bit registers.
bool processorHasAvx512();

}  // namespace platform
