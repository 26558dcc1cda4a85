// The desktop application. The window shell comes with its own work; this entry only exists so
// the program builds.
#include <cstdio>

int main() {
  std::fputs("tarnwick: the window shell is not built yet\n", stderr);
  return 1;
}
