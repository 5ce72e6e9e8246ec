/* Exported conversions between float32 and the 16-bit float formats. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Round to nearest, ties away from zero; every NaN becomes the quiet NaN 0x7E00 (sign kept). */
uint16_t rz_float_to_half_bits(float x);
/* Exact. */
float rz_half_bits_to_float(uint16_t bits);
/* Round to nearest, ties to even; NaN stays NaN. */
uint16_t rz_float_to_bfloat16_bits(float x);
/* Exact: the pattern shifted left by 16 bits. */
float rz_bfloat16_bits_to_float(uint16_t bits);

#ifdef __cplusplus
}
#endif
