#include "ruzu/native/float16_conversions.h"

#include "ruzu/native/bfloat16.h"
#include "ruzu/native/half.h"

extern "C" {

uint16_t rz_float_to_half_bits(float x) { return rz::float_to_half_bits(x); }

float rz_half_bits_to_float(uint16_t bits) { return rz::half_bits_to_float(bits); }

uint16_t rz_float_to_bfloat16_bits(float x) { return rz::float_to_bfloat16_bits(x); }

float rz_bfloat16_bits_to_float(uint16_t bits) { return rz::bfloat16_bits_to_float(bits); }
}
