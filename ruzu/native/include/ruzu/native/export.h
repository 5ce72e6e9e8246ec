// Marks a function of the native runtime's plain C interface.
#pragma once

#define RZ_EXPORT __attribute__((visibility("default")))
