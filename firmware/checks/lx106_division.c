/* Integer division for the xtensa-lx106 link check. On the ESP8266 these
 * helpers sit in the chip's ROM (its SDK's linker script names their
 * addresses), so the toolchain's libgcc leaves them out; the check links
 * plain shift-and-subtract ones instead. Never part of a firmware image. */
#include <stdint.h>

uint32_t __udivsi3(uint32_t dividend, uint32_t divisor);
uint32_t __umodsi3(uint32_t dividend, uint32_t divisor);
int32_t __divsi3(int32_t dividend, int32_t divisor);
int32_t __modsi3(int32_t dividend, int32_t divisor);

static uint32_t divide(uint32_t dividend, uint32_t divisor, uint32_t* remainder) {
  uint32_t quotient = 0;
  uint32_t rest = 0;
  for (int bit = 31; bit >= 0; --bit) {
    rest = (rest << 1) | ((dividend >> bit) & 1u);
    if (rest >= divisor) {
      rest -= divisor;
      quotient |= 1u << bit;
    }
  }
  *remainder = rest;
  return quotient;
}

uint32_t __udivsi3(uint32_t dividend, uint32_t divisor) {
  uint32_t rest;
  return divide(dividend, divisor, &rest);
}

uint32_t __umodsi3(uint32_t dividend, uint32_t divisor) {
  uint32_t rest;
  divide(dividend, divisor, &rest);
  return rest;
}

int32_t __divsi3(int32_t dividend, int32_t divisor) {
  const uint32_t a = dividend < 0 ? 0u - (uint32_t)dividend : (uint32_t)dividend;
  const uint32_t b = divisor < 0 ? 0u - (uint32_t)divisor : (uint32_t)divisor;
  const uint32_t q = __udivsi3(a, b);
  return (dividend < 0) != (divisor < 0) ? (int32_t)(0u - q) : (int32_t)q;
}

int32_t __modsi3(int32_t dividend, int32_t divisor) {
  return dividend - __divsi3(dividend, divisor) * divisor;
}
