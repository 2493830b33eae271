// The wctp program: drives a WctpControl from the shell.
#include <cstdio>

int main() {
  std::puts("wctp: not built yet");
  return 2;
}
