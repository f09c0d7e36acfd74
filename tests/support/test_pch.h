// Headers precompiled once for every test object (see tests/CMakeLists.txt): GoogleTest and the
// standard headers most tests and their helpers include. Sources still include what they use.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
