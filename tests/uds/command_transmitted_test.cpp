// The engine publishes one UdsCommandTransmitted per request handed to the transport.
#include "support/event_counter.h"
#include "uds/uds_events.h"
#include "uds_fixture.h"

using namespace udstest;

TEST_F(UdsTest, CommandTransmittedOncePerSendIncludingRepeats) {
    testsupport::EventCounter<UdsCommandTransmitted> c;
    tr.ExpectPhy(H("11 01"), {{H("7F 11 21")}});
    tr.ExpectPhy(H("11 01"), {{H("7F 11 21")}});
    tr.ExpectPhy(H("11 01"), {{H("51 01")}});
    EXPECT_EQ(UDS_enECUReset(UDS_RESET_HARD), UDS_RES_OK);
    EXPECT_EQ(c.calls, 3);
    // A refused send is not a transmitted command.
    tr.sendOk = false;
    EXPECT_EQ(UDS_enECUReset(UDS_RESET_HARD), UDS_RES_SEND_FAILED);
    EXPECT_EQ(c.calls, 3);
}
