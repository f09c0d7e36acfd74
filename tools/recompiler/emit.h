// Writes the C++ of a translated program: one native function per guest function, the dispatch
// tables with their code ranges, the image the text guard compares against, and the static
// constructor that declares continuation-passing mode.
#pragma once

#include <string>
#include <vector>

#include "tools/recompiler/analysis.h"

struct EmitOptions {
    std::string stem;                                              // file-name stem of the outputs
    std::string runtime_header = "runtime/recompiled/psx_runtime.h";  // routines of generated code
    std::string name_space;                                        // empty: the global namespace
    int units = 1;                                                 // function units, >= 1
};

struct EmittedFile {
    std::string name;  // file name, no directory
    std::string text;
};

// The files, in this order: <stem>_decls.h, <stem>_dispatch.cpp, <stem>_text.cpp, then
// <stem>_unit0.cpp ... <stem>_unit<units-1>.cpp (some may hold no function).
std::vector<EmittedFile> emit_program(const AnalysisInput& in, const Analysis& a, const EmitOptions& options);

// The body of one function (used by the unit writer, and by tests that look at one form).
std::string emit_function(const AnalysisInput& in, const Analysis& a, const FunctionInfo& f);
