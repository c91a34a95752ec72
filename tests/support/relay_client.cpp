#include "tests/support/relay_client.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "shared/product_names.h"
#include "sim/vrclient/client_runtime.h"

namespace test_support {
namespace {

RelayClient ClientIn(const std::string& stageDir) {
    RelayClient client;
    client.stageDir = stageDir;
    client.stageBinDir = stageDir + "/bin/" + TROVALIN_BIN_FOLDER;
    return client;
}

// Sets up the runtime folder with the client core before the first test and removes it after the
// last.
class ValveClientEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(
            folder_.Create(TemporaryFolderName("trovalin-runtime"), TROVALIN_CLIENT_CORE, error))
            << error;
    }
    void TearDown() override { folder_.Remove(); }

private:
    sim::ClientRuntimeFolder folder_;
};

RelayClient Choose() {
    std::string which;
    if (platform::GetEnvironmentValue("TROVALIN_RELAY_CLIENT", which) && which == "valve") {
        RelayClient client = ValveRelayClient();
        client.valve = true;
        ::testing::AddGlobalTestEnvironment(new ValveClientEnvironment);
        return client;
    }
    return OurRelayClient();
}

}  // namespace

std::string RelayClient::Relay() const {
    return stageBinDir + "/" + trovalin::kRelayExecutableName;
}

const RelayClient& CurrentRelayClient() {
    static const RelayClient client = Choose();
    return client;
}

// Chosen before main runs the tests, so that the environment above is in place for the first.
[[maybe_unused]] const RelayClient& kChosenAtStart = CurrentRelayClient();

RelayClient OurRelayClient() {
    return ClientIn(TROVALIN_STAGE_DIR);
}

RelayClient ValveRelayClient() {
    // The installed release folder, when ctest points the run at it.
    std::string installed;
    if (platform::GetEnvironmentValue("TROVALIN_RELAY_DRIVER_FOLDER", installed) &&
        !installed.empty()) {
        return ClientIn(installed);
    }
    return ClientIn(TROVALIN_SDK_STAGE_DIR);
}

std::string TemporaryFolderName(const std::string& prefix) {
    std::random_device random;
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::filesystem::path name = std::filesystem::temp_directory_path() /
                                       (prefix + "-" + std::to_string(random()) + "-" +
                                        std::to_string(static_cast<unsigned long long>(stamp)));
    return name.string();
}

}  // namespace test_support
