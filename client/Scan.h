// Pattern matching for the protocol's fixed line and field patterns, in the
// manner of scanf but bounded and with defined results for every input.
#pragma once

// Matches text against pattern from the start and stores what the pattern's
// conversions read into the pointers that follow, in order. The pattern may
// hold only:
//   white space  matches any run of white space in text, none included
//   %i           int*: white space skipped, optional sign, then a decimal
//                number, octal after a leading 0, hexadecimal after 0x;
//                values beyond int saturate at INT_MAX / INT_MIN
//   %Ns          char* with room for N+1 bytes: white space skipped, then 1
//                to N bytes up to the next white space, NUL-terminated
//   %c           char*: the next byte, whatever it is (not the end)
//   %n           int*: the count of bytes of text consumed so far
//   any other    must equal the next byte of text
// Matching stops at the first directive that does not match; the pointers of
// later directives are left untouched. Returns the number of %i, %s and %c
// conversions stored (%n is not counted).
int ScanPattern(const char* text, const char* pattern, ...);
