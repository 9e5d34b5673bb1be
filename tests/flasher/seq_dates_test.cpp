// Dates the flasher writes to the ECU and into its log, for times on both sides of 19 January
// 2038 03:14:07 UTC, the last second a 32-bit time_t holds: the fingerprint and the programming
// date (BCD year, month, day of the run's time stamp), the run's end line and the log header.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "flasher/flash_seq.h"
#include "logging/log.h"
#include "logging/log_internal.h"
#include "seq_support.h"
#include "uds/uds.h"
#include "uds/uds_internal.h"

static_assert(sizeof(time_t) >= 8, "time_t must hold dates after 2038 on every build");
static_assert(sizeof(off_t) >= 8, "file offsets must reach beyond 2 GiB on every build");

using seqtest::Bytes;
using seqtest::ScriptedTransport;

namespace {

time_t fixedTime;
time_t fixedClock() { return fixedTime; }

std::string hex(const Bytes& b) {
    std::string out;
    char two[4];
    for (uint8_t v : b) {
        std::snprintf(two, sizeof two, out.empty() ? "%02X" : " %02X", v);
        out += two;
    }
    return out;
}

class SeqDates : public ::testing::Test {
protected:
    seqtest::TempDir dir;
    std::string log = dir.path + "/log.txt";
    std::string oldTz;
    bool hadTz = false;

    void SetUp() override {
        // Local time is UTC here, so that the expected texts do not depend on the machine.
        if (const char* tz = std::getenv("TZ")) {
            hadTz = true;
            oldTz = tz;
        }
        setenv("TZ", "UTC", 1);
        tzset();
        ASSERT_EQ(0, seqtest::initOptions({"--p2_server", "50", "--p3_client", "5", "--tester_serial_number",
                                           "TST001"},
                                          log));
        UDS__vResetForTest();
        ScriptedTransport::instance().reset();
        ScriptedTransport::instance().respond = [](const Bytes& req) -> std::vector<Bytes> {
            if (req.size() >= 3 && req[0] == 0x2E) return {{0x6E, req[1], req[2]}};
            return {};
        };
        UDS_vSetTransportOverride(ScriptedTransport::table());
        ASSERT_TRUE(UDS_boInit());
        FLASH__vSetSleepHookForTest([](long) {});
        FLASH__vSetClockForTest(fixedClock);
    }
    void TearDown() override {
        FLASH__vSetClockForTest(nullptr);
        FLASH__vSetSleepHookForTest(nullptr);
        UDS__vResetForTest();
        ScriptedTransport::instance().reset();
        LOG_SetFilename("");
        if (hadTz) {
            setenv("TZ", oldTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
};

struct DateCase {
    long long when;           // seconds since 1970, UTC
    const char* bcd;          // year (minus 2000), month, day as BCD
    const char* dateLine;     // the programming date line (day, month, year)
    const char* endLine;      // the run's end line
    const char* header;       // log header of an info line
};

const DateCase kCases[] = {
    {2147483647LL, "38 01 19", "FLASH: 0xF199 : Write Programming Date 19.01.38", "FLASH: End: 19.01.2038 03:14",
     "2038-01-19 03:14:07 : [INF    ] [KSTRMF] "},
    {2147483648LL, "38 01 19", "FLASH: 0xF199 : Write Programming Date 19.01.38", "FLASH: End: 19.01.2038 03:14",
     "2038-01-19 03:14:08 : [INF    ] [KSTRMF] "},
    {2214129600LL, "40 02 29", "FLASH: 0xF199 : Write Programming Date 29.02.40", "FLASH: End: 29.02.2040 12:00",
     "2040-02-29 12:00:00 : [INF    ] [KSTRMF] "},
    {4102444799LL, "99 12 31", "FLASH: 0xF199 : Write Programming Date 31.12.99", "FLASH: End: 31.12.2099 23:59",
     "2099-12-31 23:59:59 : [INF    ] [KSTRMF] "},
};

// The run's time stamp is taken at its ending; fingerprint and programming date written after
// it carry its date.
TEST_F(SeqDates, FingerprintProgrammingDateAndEndLineAfter2038) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.header);
        fixedTime = static_cast<time_t>(c.when);
        ASSERT_EQ(static_cast<long long>(fixedTime), c.when);
        FLASH__vDoFlashError(fixedTime, false, false);
        ScriptedTransport::instance().requests.clear();
        EXPECT_TRUE(FLASH__boWriteFingerprint());
        EXPECT_TRUE(FLASH__boWritePrgDateAndTestSerial());
        const auto& rq = ScriptedTransport::instance().requests;
        ASSERT_EQ(3u, rq.size());
        EXPECT_EQ(hex(rq[0]), std::string("2E F1 5A ") + c.bcd + " 54 53 54 30 30 31");
        EXPECT_EQ(hex(rq[1]), std::string("2E F1 99 ") + c.bcd);
        EXPECT_EQ(hex(rq[2]), "2E F1 98 54 53 54 30 30 31");
        const auto lines = seqtest::logMessages(log);
        EXPECT_TRUE(seqtest::hasLine(lines, c.endLine));
        EXPECT_TRUE(seqtest::hasLine(lines, c.dateLine));
        EXPECT_TRUE(seqtest::hasLine(lines, "FLASH: Runtime: 0 seconds"));
    }
}

TEST_F(SeqDates, LogHeaderAfter2038) {
    for (const auto& c : kCases) {
        EXPECT_EQ(logging::make_header(logging::info, static_cast<time_t>(c.when)), c.header);
    }
}

}  // namespace
