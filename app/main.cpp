#include "src/lib.hpp"

namespace dovrin {
int main() { return brenvolt_lib::run(); }
}  // namespace dovrin

int main() { return dovrin::main(); }
