// The launch in this process takes its program folder from the command line's first word, as a
// program whose own path the system cannot tell: the test's own folder, not the test program's.
#include "platform/exe_path.h"

std::filesystem::path platform_executable_path() { return {}; }
