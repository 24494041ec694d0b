#pragma once
// Every page service, as the application makes them: the built-in ones and those it installs.

#include "shell/services/builtin_services.hpp"

#include <memory>
#include <vector>

namespace test_support {

inline std::vector<std::shared_ptr<shell::Plugin>> all_page_services() { return shell::make_all_page_services(); }

}  // namespace test_support
