// The leak sanitizer's findings inside system libraries that SDL loads (D-Bus) are theirs and
// would fail every test that starts SDL, and the program itself when a test runs it in a window
// under the sanitizers. Include from exactly one source file of a program: it defines the
// sanitizer's suppression hook.
#pragma once

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n";
}
