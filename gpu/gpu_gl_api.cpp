#include "gpu/gpu_gl_api.h"

#include <SDL2/SDL_video.h>

#include <string>

namespace gl_impl {

GlApi gl;

namespace {

GlProcLoader s_loader = nullptr;

template <typename Fn>
bool load_one(Fn& slot, const char* member, const char** first_missing)
{
    const std::string name = std::string("gl") + member;
    slot = reinterpret_cast<Fn>(gl_api_lookup(name.c_str()));
    if (slot == nullptr && first_missing != nullptr && *first_missing == nullptr) {
        // The names are string literals of the lists, so the pointer stays valid.
        *first_missing = member;
    }
    return slot != nullptr;
}

// "gl" + member for a reported name; one buffer is enough (one failure is reported at a time).
const char* full_name(const char* member)
{
    static std::string s_name;
    if (member == nullptr) {
        return nullptr;
    }
    s_name = std::string("gl") + member;
    return s_name.c_str();
}

}  // namespace

void gl_api_set_loader(GlProcLoader loader) { s_loader = loader; }

void* gl_api_lookup(const char* name)
{
    return s_loader != nullptr ? s_loader(name) : SDL_GL_GetProcAddress(name);
}

const char* gl_api_load_base()
{
    const char* missing = nullptr;
#define KV_GL_LOAD(type, name) load_one(gl.name, #name, &missing);
    KV_GL_BASE_FUNCS(KV_GL_LOAD)
    return full_name(missing);
}

const char* gl_api_load_required()
{
    const char* missing = nullptr;
    KV_GL_REQUIRED_FUNCS(KV_GL_LOAD)
    return full_name(missing);
}

void gl_api_load_optional()
{
    const char* missing = nullptr;  // optional: a null entry is allowed
    KV_GL_OPTIONAL_FUNCS(KV_GL_LOAD)
#undef KV_GL_LOAD
}

}  // namespace gl_impl
