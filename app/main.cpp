// kz720: the receiver's firmware on a simulated board.
#include <cstdio>
int main() { std::puts("kz720"); return 0; }
