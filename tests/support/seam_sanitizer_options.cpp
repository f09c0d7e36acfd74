// Test programs with link-seam fakes define some globals twice on purpose (the fake wins); the
// address sanitizer would report each such pair as a one-definition-rule violation.
extern "C" const char* __asan_default_options()
{
    return "detect_odr_violation=0";
}
