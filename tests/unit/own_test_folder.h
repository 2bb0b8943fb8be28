#pragma once
// A folder of the watcher's own inside a test's temporary folder, made on
// first use, for the queue's and the HTTP desk's tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "own_folder.h"
#include "temp_dir.h"

namespace tillwire::testing {

inline std::unique_ptr<watch::OwnFolder> OwnTestFolder(const TempDir& dir, const std::string& name) {
    std::string why;
    auto folder = watch::OpenOwnFolder(dir.File(name) + std::string(1, std::filesystem::path::preferred_separator),
                                       watch::FolderUse::Private, true, why);
    EXPECT_TRUE(folder) << why;
    return folder;
}

}  // namespace tillwire::testing
