// How many descriptors this process holds open, for tests that check nothing
// leaks: compare a count before and after, as both include the one used to
// read /proc/self/fd.
#pragma once

int OpenDescriptorCount();
