// Result of a flasher run; also the process exit code.
#pragma once

enum FLASH_tenResult : int {
    FLASH_RES_OK = 0,
    FLASH_RES_NO_UPDATE_NEEDED = 1,
    FLASH_RES_CONFIG_INIT_FAILED = 2,
    FLASH_RES_FLASH_INIT_FAILED = 3,
    FLASH_RES_FLASHFILE_PROBLEM = 4,
    FLASH_RES_FLASH_ERROR = 5,
    FLASH_RES_DEPENDENCIES_FAILED = 6,
    FLASH_RES_RESET_FAILED = 7,
    FLASH_RES_POSTPROCESSING_FAILED = 8,
    FLASH_RES_MORE_BLOCKS_THAN_ECU = 9,
};

// The texts of the exit codes, for the help text, the run report and the terminal summary.
// `help` is the help text's wording where it says more than `text`; codes without `inHelp`
// are never produced and not listed. `signal` names the signal a code stands for.
struct FLASH_tstResultText {
    int code;
    const char* text;
    const char* help;
    bool inHelp;
    const char* signal;
};

inline constexpr FLASH_tstResultText FLASH_astResultTexts[] = {
    {0, "Programming Okay", nullptr, true, nullptr},
    {1, "No Update of this Software is needed", nullptr, true, nullptr},
    {2, "Config Init failed", nullptr, true, nullptr},
    {3, "Flash Init failed", nullptr, true, nullptr},
    {4, "Problem with the flashfile", nullptr, true, nullptr},
    {5, "Error while flashing", nullptr, true, nullptr},
    {6, "Checking dependencies failed", nullptr, true, nullptr},
    {7, "Performing reset failed", nullptr, true, nullptr},
    {8, "Error while doing post processing", nullptr, true, nullptr},
    {9, "Flashfile has more Blocks than ECU", nullptr, false, nullptr},
    {11, "Memory fault (SIGSEGV)", "Ended by a memory fault (SIGSEGV)", true, "SIGSEGV"},
    {15, "Terminated by SIGTERM", nullptr, true, "SIGTERM"},
    {129, "Ended by SIGHUP", "Ended by SIGHUP (the session was hung up)", true, "SIGHUP"},
    {130, "Interrupted by SIGINT", "Interrupted by SIGINT (Ctrl-C)", true, "SIGINT"},
    {131, "Ended by SIGQUIT", nullptr, true, "SIGQUIT"},
};

// The entry of an exit code, nullptr for a code outside the table.
inline const FLASH_tstResultText* FLASH_pstResultText(int code) {
    for (const FLASH_tstResultText& entry : FLASH_astResultTexts)
        if (entry.code == code) return &entry;
    return nullptr;
}
