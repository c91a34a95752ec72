// The staged driver folder is what SteamVR needs: a manifest that activates the driver beside
// another driver's headset, an input profile declaring every component the device creates, and a
// legacy binding for games without bindings of their own, at the place the profile names.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver/driver_constants.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const fs::path kFolder = TROVALIN_STAGE_DIR;

Json ReadJson(const fs::path& path) {
    std::ifstream file(path);
    EXPECT_TRUE(file.good()) << path;
    return Json::parse(file, nullptr, false);
}

// "{trovalin_m9}/input/x.json" names <folder>/resources/input/x.json.
fs::path Resolve(const std::string& path) {
    const std::string token = "{trovalin_m9}/";
    EXPECT_EQ(path.rfind(token, 0), 0u) << path;
    return kFolder / "resources" / path.substr(token.size());
}

TEST(DriverFolder, TheManifestActivatesTheDriverBesideAnotherHeadset) {
    const Json manifest = ReadJson(kFolder / "driver.vrdrivermanifest");
    ASSERT_FALSE(manifest.is_discarded());
    EXPECT_EQ(manifest["name"], "trovalin_m9");
    EXPECT_EQ(manifest["alwaysActivate"], true);
}

TEST(DriverFolder, TheProfileDeclaresEveryComponentTheDeviceCreates) {
    const Json profile = ReadJson(Resolve(trovalin::kInputProfilePath));
    ASSERT_FALSE(profile.is_discarded());
    EXPECT_EQ(profile["jsonid"], "input_profile");
    EXPECT_EQ(profile["controller_type"], trovalin::kControllerType);
    EXPECT_EQ(profile["input_bindingui_mode"], "single_device");
    const Json& sources = profile["input_source"];
    EXPECT_EQ(sources["/input/fire"]["type"], "trigger");
    EXPECT_EQ(sources["/input/eject_mag"]["type"], "button");
    EXPECT_EQ(sources["/input/load_mag"]["type"], "button");
    EXPECT_EQ(sources["/pose/raw"]["type"], "pose");

    // Each component path is a declared source with that component switched on.
    for (const char* path : {trovalin::kFireValuePath, trovalin::kFireClickPath,
                             trovalin::kEjectMagClickPath, trovalin::kLoadMagClickPath}) {
        SCOPED_TRACE(path);
        const std::string component = path;
        const std::size_t last = component.rfind('/');
        const std::string source = component.substr(0, last);
        const std::string kind = component.substr(last + 1);
        ASSERT_TRUE(sources.contains(source));
        EXPECT_EQ(sources[source].value(kind, false), true);
    }
}

TEST(DriverFolder, TheLegacyBindingMapsEveryInputOfTheProfile) {
    const Json profile = ReadJson(Resolve(trovalin::kInputProfilePath));
    ASSERT_TRUE(profile.contains("legacy_binding"));
    const fs::path bindingPath = Resolve(profile["legacy_binding"].get<std::string>());
    ASSERT_TRUE(fs::exists(bindingPath)) << bindingPath;
    const Json binding = ReadJson(bindingPath);
    ASSERT_FALSE(binding.is_discarded());
    EXPECT_EQ(binding["controller_type"], trovalin::kControllerType);
    EXPECT_EQ(binding["category"], "legacy");

    // The device's role is the stylus (its role hint), so its sources live under /user/stylus.
    const Json& sources = profile["input_source"];
    std::set<std::string> bound;
    for (const Json& entry : binding["bindings"]["/actions/legacy"]["sources"]) {
        const std::string path = entry["path"];
        const std::string prefix = "/user/stylus";
        ASSERT_EQ(path.rfind(prefix, 0), 0u) << path;
        const std::string source = path.substr(prefix.size());
        ASSERT_TRUE(sources.contains(source)) << path;
        EXPECT_EQ(entry["mode"], sources[source]["type"]) << path;
        for (const auto& [input, target] : entry["inputs"].items()) {
            EXPECT_EQ(target["output"].get<std::string>().rfind("/actions/legacy/in/", 0), 0u);
        }
        bound.insert(source);
    }
    EXPECT_EQ(bound, (std::set<std::string>{"/input/fire", "/input/eject_mag", "/input/load_mag"}));
}

}  // namespace
