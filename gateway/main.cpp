#include "Cgi.h"

int main() { return VorngateMain(); }
