// Helpers of the access-control store that the server's stored statements
// and the tests share.
#pragma once

// Reads text as a decimal integer: leading blanks (space, \t, \n, \v, \f, \r)
// are skipped, one optional sign is taken, then digits up to the first
// non-digit. No digits, a null text, or a value outside int's range read as 0:
// every Level cell goes through here, and a level that cannot be represented
// must grant nothing rather than some accident of wrapping.
int VornsecReadDecimal(const char* text);
