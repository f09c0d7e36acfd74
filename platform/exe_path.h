// Where the running program's own file lives.
#pragma once

#include <filesystem>

// The absolute path of the running executable (links resolved); empty when the system cannot
// tell.
std::filesystem::path platform_executable_path();
