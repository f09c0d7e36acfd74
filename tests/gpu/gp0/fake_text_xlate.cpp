// Records the uploads that text translation is told about.
#include "tests/gpu/gp0/gp0_test_util.h"

std::vector<UploadRect> g_xlate_uploads;

void text_xlate_vram_upload(int x, int y, int w, int h) { g_xlate_uploads.push_back({x, y, w, h}); }
