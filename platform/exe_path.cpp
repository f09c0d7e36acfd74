/*
 * Reads the /proc/self/exe link, turning an error or a relative target into an empty path.
 */
#include "platform/exe_path.h"

#include <system_error>

std::filesystem::path platform_executable_path()
{
    std::error_code ec;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !p.is_absolute()) {
        return {};
    }
    return p;
}
