// The mod package store: installed package versions under one mods root and the user's selection
// for each package id.
#pragma once

#include <filesystem>
#include <string>

#include "mods/mod_package.h"

namespace KestravinV4 {

class ModPackageManager {
public:
    // Reads and validates one manifest.toml into `package`, which is reset first. On failure
    // `error` gets the manifest's path, ": " and the one reason; the record must then be dropped.
    static bool read_manifest(const std::filesystem::path& path, ModPackage& package, std::string* error = nullptr);
};

}  // namespace KestravinV4
