// Status events: each publishing function reaches a listener of its type once.
#include <gtest/gtest.h>

#include "flasher/status_events.h"
#include "support/event_counter.h"

namespace {

// Expecting exactly 2 calls after two publishes catches both a publisher that reaches the listener
// twice and one that reaches it only the first time. The counter is a local built before the first
// publish, so both publishes happen while it exists. The name labels a failure, since every call
// site otherwise looks alike.
template <typename T>
void ExpectOnePerPublish(void (*publish)(), const char* name) {
    testsupport::EventCounter<T> c;
    publish();
    publish();
    EXPECT_EQ(c.calls, 2) << name;
}

}  // namespace

TEST(StatusEvents, EachFunctionPublishesItsOwnType) {
    // Publishing without any listener is harmless.
    FLASH_NotifyFlashingFailed();
    ExpectOnePerPublish<OpeningODXFile>(FLASH_NotifyOpeningODXFile, "OpeningODXFile");
    ExpectOnePerPublish<FlashingStarted>(FLASH_NotifyFlashingStarted, "FlashingStarted");
    ExpectOnePerPublish<FlashingFinished>(FLASH_NotifyFlashingFinished, "FlashingFinished");
    ExpectOnePerPublish<FlashingFailed>(FLASH_NotifyFlashingFailed, "FlashingFailed");
    ExpectOnePerPublish<PackagesUnpacked>(FLASH_NotifyPackagesUnpacked, "PackagesUnpacked");
    ExpectOnePerPublish<UdsCommandTransmitted>(UDS_NotifyCommandTransmitted, "UdsCommandTransmitted");
    ExpectOnePerPublish<Initialized>(FLASH_NotifyInitialized, "Initialized");
    ExpectOnePerPublish<ConfigurationFailed>(FLASH_NotifyConfigurationFailed, "ConfigurationFailed");
    ExpectOnePerPublish<ConnectCluster>(FLASH_NotifyCommandConnectCluster, "ConnectCluster");
    ExpectOnePerPublish<ClusterConnected>(FLASH_NotifyClusterConnected, "ClusterConnected");
    ExpectOnePerPublish<ClusterDisconnected>(FLASH_NotifyClusterDisconnected, "ClusterDisconnected");
    // Types do not leak into each other.
    testsupport::EventCounter<FlashingFinished> finished;
    // A FlashingFailed publish must leave a FlashingFinished counter at zero, so a listener only
    // receives events of its own type.
    FLASH_NotifyFlashingFailed();
    EXPECT_EQ(finished.calls, 0);
}
