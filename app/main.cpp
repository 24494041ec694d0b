/*
 * Hands control to brenvolt_lib::run through dovrin::main, then exits with status 0 once run
 * returns.
 */
#include "src/lib.hpp"

namespace dovrin {
void main() { brenvolt_lib::run(); }
}  // namespace dovrin

int main() {
  dovrin::main();
  return 0;
}
