// Lists of guest address ranges ("start,end;start,end"), and the number reader the trace switches
// share: C's automatic base (0x/0X hexadecimal, a leading 0 octal, else decimal).
#pragma once

#include "debug/debug_trace.h"

// Reads the digits of one unsigned number at *p and moves *p past them; false (and *p unmoved)
// when there are no digits or the value does not fit 32 bits.
bool trace_read_u32(const char** p, uint32_t* out);

// A number as an environment switch gives it: leading blanks and a plus sign allowed, reading stops
// at the first character that is not a digit, no digits gives 0 (as does a value beyond 32 bits).
uint32_t trace_parse_u32_lenient(const char* text);

// Reads a range list into out: the number of ranges, 0 for an empty or blank text, -1 for a syntax
// error or bad arguments, -2 when there are more ranges than capacity. Both ends are masked to
// physical addresses and each start must be below its end.
int psx_debug_parse_trace_ranges(const char* text, TraceRange* out, int capacity);
