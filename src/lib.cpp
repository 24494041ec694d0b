#include "src/lib.hpp"

namespace brenvolt_lib {
int run() { return 0; }
}  // namespace brenvolt_lib
