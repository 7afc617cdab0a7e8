// Placeholder; the demo dashboard comes next.
#include <cstdio>
int main() { std::fputs("veltrin-mcp (development stand-in)\n", stderr); return 0; }
