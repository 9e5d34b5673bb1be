// The flash procedure: one whole programming (or identification-reading) session against an
// ECU that already answers, ending in exactly one of the endings with its banner.
#include <time.h>

#include <cerrno>
#include <cstring>

#include "flasher/cfg.h"
#include "flasher/flash_seq.h"
#include "flasher/run_events.h"
#include "flasher/status_events.h"
#include "logging/log.h"
#include "odx/odx.h"
#include "uds/uds.h"

// Hold the latest timestamp from takeTimeStamp; the start and the end both use them, so the start
// time is copied into a local at once.
time_t FLASH__tTime;
struct tm FLASH__stTime;
// Filled from the ODX-F file just before security access.
ODX_tstSA2KeyParam FLASH__stSA2Key;

namespace {

// Replaces time() for the start, runtime and end lines once FLASH__vSetClockForTest sets it.
time_t (*clockHook)() = nullptr;

time_t now() { return clockHook != nullptr ? clockHook() : time(nullptr); }

void takeTimeStamp() {
    FLASH__tTime = now();
    localtime_r(&FLASH__tTime, &FLASH__stTime);
}

// Replaces the real pause once FLASH__vSetSleepHookForTest sets it.
void (*sleepHook)(long ms) = nullptr;

void sleepMs(long ms) {
    if (sleepHook != nullptr) {
        sleepHook(ms);
        return;
    }
    // For example, 1500 ms becomes 1 s plus 500000000 ns. nanosleep writes the time left into
    // rest, so a signal only resumes the wait. Any error other than EINTR ends it early.
    struct timespec rest = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

// Run-time and end lines, then the ODX-F document is closed.
void closeRun(time_t start) {
    // Whole seconds from the start of the session to now.
    LOG_vInfo("FLASH: Runtime: %0.0f seconds", difftime(now(), start));
    takeTimeStamp();
    LOG_vInfo("FLASH: End: %02d.%02d.%04d %02d:%02d", FLASH__stTime.tm_mday, FLASH__stTime.tm_mon + 1,
              FLASH__stTime.tm_year + 1900, FLASH__stTime.tm_hour, FLASH__stTime.tm_min);
    // Pairs with ODX_vInit in FLASH__enDoFlash. Every return of FLASH__enDoFlash passes through
    // one of the endings, and each of them calls this exactly once.
    ODX_vDeinit();
}

// The ending is told first, before the post-programming steps, the optional reset and the
// one-second pause in FLASH__vDoFlashError.
FLASH_tenResult endWithError(time_t start, bool fatal, bool reset, FLASH_tenResult result) {
    FLASH_vTellEnding(result);
    FLASH__vDoFlashError(start, fatal, reset);
    return result;
}

// Unlike endWithError, this never resets the ECU; the flash-failed notification still goes out.
FLASH_tenResult endWithOdxFileError(time_t start) {
    FLASH_vTellEnding(FLASH_RES_FLASHFILE_PROBLEM);
    FLASH__vPostProgrammingSteps();
    LOG_vError("     *****************************");
    LOG_vError("     ***                       ***");
    LOG_vError("     ***     ODX FILE ERROR!   ***");
    LOG_vError("     ***                       ***");
    LOG_vError("     *****************************");
    FLASH_NotifyFlashingFailed();
    closeRun(start);
    return FLASH_RES_FLASHFILE_PROBLEM;
}

// Counts as finished, not failed, with its own result.
FLASH_tenResult endSoftwareCurrent(time_t start) {
    FLASH_vTellEnding(FLASH_RES_NO_UPDATE_NEEDED);
    FLASH__vPostProgrammingSteps();
    LOG_vInfo("     *****************************************");
    LOG_vInfo("     ***   FINISHED: Software is Current!  ***");
    LOG_vInfo("     *****************************************");
    FLASH_NotifyFlashingFinished();
    closeRun(start);
    return FLASH_RES_NO_UPDATE_NEEDED;
}

FLASH_tenResult endWithSuccess(time_t start) {
    FLASH_vTellEnding(FLASH_RES_OK);
    FLASH__vPostProgrammingSteps();
    LOG_vInfo("     ****************************");
    LOG_vInfo(CFG_boOnlyReadIdents() ? "     ***   Read Idents Okay   ***" : "     ***   Programming Okay   ***");
    LOG_vInfo("     ****************************");
    FLASH_NotifyFlashingFinished();
    closeRun(start);
    return FLASH_RES_OK;
}

// Software version, consistency and block versions after programming; 0 or 8.
FLASH_tenResult compareSoftwareAfterProgramming() {
    if (!FLASH__boReadIdent_VWSoftwareVersionNumber()) {
        LOG_vError("FLASH: Cannot Read VW Software VersionNumber");
        return FLASH_RES_POSTPROCESSING_FAILED;
    }
    const char* ecuVersion = FLASH__acVWSoftwareVersionNumber;
    const char* fileVersion = FLASH__sOdxBlockVersion.acEcuVersion;
    if (std::strcmp(ecuVersion, fileVersion) != 0) {
        LOG_vError("FLASH: Software Version is not Identical ECU:%s ODX:%s", ecuVersion, fileVersion);
        return FLASH_RES_POSTPROCESSING_FAILED;
    }
    LOG_vInfo("FLASH: Software Version is Identical ECU:%s ODX:%s", ecuVersion, fileVersion);
    if (!FLASH__boReadIdent_ECUProgrammingInformation()) {
        LOG_vError("FLASH: Cannot Read Programming Information");
        return FLASH_RES_POSTPROCESSING_FAILED;
    }
    if (!FLASH__boECUConsistent) {
        LOG_vError("FLASH: ECU Software is Inconsistent");
        return FLASH_RES_POSTPROCESSING_FAILED;
    }
    LOG_vInfo("FLASH: ECU Software is Consistent");
    if (CFG_boPartialFlashDisabled()) return FLASH_RES_OK;
    if (!FLASH__boReadIdent_BlockVersionsAndFingerprints()) {
        LOG_vError("FLASH: Cannot Read Block Versions and Fingerprints");
        return FLASH_RES_POSTPROCESSING_FAILED;
    }
    return FLASH__enCheckBlocksAgainstODX();
}

// The same, telling what was read whatever the outcome.
FLASH_tenResult checkSoftwareAfterProgramming() {
    LOG_vInfo("FLASH: Checking software versions after Programming...");
    FLASH_vTellPhase("read_identifications");
    const FLASH_tenResult result = compareSoftwareAfterProgramming();
    // Told whatever the comparison gave, so the values read are reported even after a failure.
    FLASH_vTellIdentifications(true);
    return result;
}

// Reads every identification in the read-identifications mode and tells them.
void readIdentifications(bool afterProgramming) {
    FLASH_vTellPhase("read_identifications");
    FLASH__boReadIdentifications();
    FLASH_vTellIdentifications(afterProgramming);
}

void waitBeforeSecurityAccess() {
    // Zero means no pause and no log line. A negative delay is logged but not waited for.
    const int32_t delay = CFG_i32GetSecurityAccessDelay();
    if (delay != 0) LOG_vDebug_1("FLASH: SecurityAccessDelay = %d ms", delay);
    if (delay > 0) sleepMs(delay);
}

}  // namespace

void FLASH__vSetSleepHookForTest(void (*hook)(long ms)) { sleepHook = hook; }

void FLASH__vSetClockForTest(time_t (*clock)()) { clockHook = clock; }

// The reset is optional; the one-second pause comes before the banner whether or not the reset was
// done.
void FLASH__vDoFlashError(time_t start, bool fatal, bool reset) {
    FLASH__vPostProgrammingSteps();
    if (reset) FLASH__boDoEcuReset();
    sleepMs(1000);
    LOG_vError("     **************************");
    LOG_vError("     ***                    ***");
    LOG_vError(fatal ? "     ***     FATAL ERROR!   ***" : "     ***        ERROR!      ***");
    LOG_vError("     ***                    ***");
    LOG_vError("     **************************");
    FLASH_NotifyFlashingFailed();
    closeRun(start);
}

FLASH_tenResult FLASH__enDoFlash() {
    // In this mode the file choice, the command list, the pre-programming steps, the security
    // access, the programming and the dependency check are all skipped. Identifications are read
    // in the application session, in the programming session and after the reset.
    const bool readIdents = CFG_boOnlyReadIdents();

    ODX_vInit();
    takeTimeStamp();
    const time_t start = FLASH__tTime;
    LOG_vInfo("FLASH: Start: %02d.%02d.%04d %02d:%02d", FLASH__stTime.tm_mday, FLASH__stTime.tm_mon + 1,
              FLASH__stTime.tm_year + 1900, FLASH__stTime.tm_hour, FLASH__stTime.tm_min);

    if (!readIdents) {
        FLASH_NotifyOpeningODXFile();
        FLASH_vTellPhase("choose_file");
        const FLASH_tenFileChoice choice = FLASH__enOpenODXFile(CFG_strGetOdxFilename(), CFG_strGetDatflashPath());
        // Told whatever the choice turns out to be, before the switch ends the run on anything
        // other than FLASH_FILE_PROGRAM.
        FLASH_vTellIdentifications(false);
        switch (choice) {
            case FLASH_FILE_PROGRAM:
                break;
            case FLASH_FILE_SOFTWARE_CURRENT:
                return endSoftwareCurrent(start);
            case FLASH_FILE_PROBLEM:
                return endWithOdxFileError(start);
            case FLASH_FILE_NO_DECISION:
                return endWithError(start, true, true, FLASH_RES_FLASH_ERROR);
        }
        // The whole command list is built and checked before the first session change: a
        // package that cannot be flashed completely is refused while the ECU is untouched.
        // A signature file's set follows the ECU's key type (its FDS project data).
        if (!CFG_strGetSigFilename().empty()) FLASH__boReadIdent_FDSProjectData();
        if (!ODX_boPrepareOdxCommandList(static_cast<ODX_tenKeyType>(FLASH__enKeyType))) {
            LOG_vError("FLASH: Prepare Command List Failed");
            return endWithOdxFileError(start);
        }
    }

    FLASH_NotifyFlashingStarted();

    // Skipping the extended session also skips its phase event; the run goes on to the programming
    // session.
    if (CFG_boExtendedSessionDisabled()) {
        LOG_vInfo("FLASH: Extended Session disabled");
    } else {
        LOG_vInfo("FLASH: Extended Session");
        FLASH_vTellPhase("extended_session");
        if (UDS_enDiagnosticSessionControl(UDS_DIAG_SESSION_EXTENDED, UDS_SUPPRESS_POS_RESP_OFF) != UDS_RES_OK) {
            LOG_vError("FLASH: Failed Changing to Extended Session");
            return endWithError(start, true, true, FLASH_RES_FLASH_ERROR);
        }
    }

    if (readIdents) {
        LOG_vInfo("FLASH: Reading Identifications from Application Session");
        readIdentifications(false);
    } else if (FLASH__enPreProgrammingSteps() != FLASH_RES_OK) {
        return endWithError(start, true, true, FLASH_RES_FLASH_ERROR);
    }

    LOG_vInfo("FLASH: Change to Programming Session");
    FLASH_vTellPhase("programming_session");
    // Values read in the application session are not reused after the session change.
    FLASH__vInvalidate_Idents();
    if (UDS_enDiagnosticSessionControl(UDS_DIAG_SESSION_PROGRAMMING, UDS_SUPPRESS_POS_RESP_OFF) != UDS_RES_OK) {
        LOG_vError("FLASH: Failed to change to Programming Session");
        return endWithError(start, true, true, FLASH_RES_FLASH_ERROR);
    }

    if (readIdents) {
        LOG_vInfo("FLASH: Reading Identifications from Programming Session");
        readIdentifications(false);
    } else {
        LOG_vInfo("FLASH: Security Access");
        FLASH_vTellPhase("security_access");
        if (!ODX_boGetSA2Key(&FLASH__stSA2Key)) {
            LOG_vError("FLASH: Failed Reading SA2 Key from ODX File");
            return endWithError(start, true, true, FLASH_RES_FLASH_ERROR);
        }
        waitBeforeSecurityAccess();
        if (!UDS_boDoSA2Access(FLASH__stSA2Key.bytes, FLASH__stSA2Key.length)) {
            LOG_vError("FLASH: ECU Security Access Failed");
            return endWithError(start, true, true, FLASH_RES_FLASH_ERROR);
        }
        if (!FLASH__boWriteFingerprint()) {
            LOG_vError("FLASH: Write Fingerprint Failed");
            return endWithError(start, true, true, FLASH_RES_FLASH_ERROR);
        }
        if (runProgrammingLoop() != FLASH_RES_OK) return endWithError(start, true, true, FLASH_RES_FLASH_ERROR);

        LOG_vInfo("FLASH: Check Programming Dependencies");
        FLASH_vTellPhase("dependencies");
        if (!UDS_boDoCheckProgrammingDependencies()) {
            LOG_vError("FLASH: Check Programming Dependencies failed");
            // A failed dependency check still resets the ECU, but it shows the non-fatal banner
            // and has its own result.
            return endWithError(start, false, true, FLASH_RES_DEPENDENCIES_FAILED);
        }
    }

    // Cleared before the reset so that every read afterwards reflects the software now in the ECU.
    FLASH__vInvalidate_Idents();
    if (!FLASH__boDoEcuReset()) {
        LOG_vError("ECU Reset after Programming failed");
        return endWithError(start, true, true, FLASH_RES_RESET_FAILED);
    }
    LOG_vDebug_1("ECU Reset after Programming successful");

    if (readIdents) {
        LOG_vError("FLASH: Read Identifications after Reset");
        readIdentifications(true);
        return endWithSuccess(start);
    }

    // Skipped entirely when the configuration disables it; otherwise a failed write ends the run
    // as a fatal error with a reset.
    if (!CFG_boDisableWritePrgDateAndTestSerial() && !FLASH__boWritePrgDateAndTestSerial()) {
        LOG_vError("FLASH: Failed Writing Programming Date and Serial Number after Programming");
        return endWithError(start, true, true, FLASH_RES_FLASH_ERROR);
    }

    if (CFG_boDisableFinalSWCheck()) {
        LOG_vInfo("FLASH: Skip checking software versions after programming");
        return endWithSuccess(start);
    }
    // A failed check ends the run without a reset and with the non-fatal banner.
    if (checkSoftwareAfterProgramming() != FLASH_RES_OK) {
        return endWithError(start, false, false, FLASH_RES_POSTPROCESSING_FAILED);
    }
    return endWithSuccess(start);
}
