// ODX_: reading the open ODX-F document (sessions, versions, expected identifications, SA2
// data, block versions) and turning it into the flash command list.
// One document at a time; process-wide state, main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "odx/odx_flashcmd.h"

// Limits of the fixed-size records.
constexpr int ODX_MAX_BLOCKS = 64;
constexpr int ODX_MAX_EXPECTED_IDENTS = 10;
constexpr int ODX_IDENT_NAME_SIZE = 1024;
constexpr int ODX_VERSION_SIZE = 5;
constexpr uint32_t ODX_SA2_BUFFER_SIZE = 4096;

// SA2 data for security access; the buffer is owned by the ODX_ module until ODX_vDeinit.
struct ODX_tstSA2KeyParam {
    uint32_t length;  // bytes in the buffer, at least 1
    uint8_t* bytes;   // buffer of ODX_SA2_BUFFER_SIZE bytes
};

// Names of the identifications the file expects.
struct ODX__tstExpectedIdents {
    uint8_t count;
    char names[ODX_MAX_EXPECTED_IDENTS][ODX_IDENT_NAME_SIZE];
};

// Versions of the ODX-F file: software version from the file name and, per logical block,
// the version, its identification name and its byte position in the ECU's 0xF1AB answer.
struct ODX__tsEcuVer {
    char acEcuVersion[ODX_VERSION_SIZE];
    uint8_t u8BlockCount;
    char aacBlockVersion[ODX_MAX_BLOCKS][ODX_VERSION_SIZE];
    char aacBlockIdentName[ODX_MAX_BLOCKS][ODX_IDENT_NAME_SIZE];
    int32_t ai32BytePos[ODX_MAX_BLOCKS];
    uint8_t aboProgramBlock[ODX_MAX_BLOCKS];  // set by the sequencer: 1 program, 0 skip
};

// What the ODX_ and PDX_ modules are told by the program's initialisation.
struct ODX_tstSettings {
    std::string datflashPath;  // root of the flash packages: searched, and unpacked below it
    std::string sigFilename;   // signature file (a pattern of its name) below the root; empty: none
};
// Sets the settings (the unpack root follows the new datflash path).
void ODX_vSetSettings(const ODX_tstSettings& settings);

// Which of a signature file's sets belongs to the ECU (from its FDS project data); unknown
// takes the development set.
enum ODX_tenKeyType : int { ODX_KEY_DEVELOPMENT = 0, ODX_KEY_SERIES = 1, ODX_KEY_UNKNOWN = 2 };

// Module start: empties all state and checks the XML library version.
void ODX_vInit();
// Module end: frees the document, the parser state, the command list and the SA2 data.
void ODX_vDeinit();
// Unpacks every PDX archive found below root into root/Unpacked, then syncs the file system.
void ODX_UnpackAllPDX(const std::string& root);
// For a run ended by a signal: stops an unpacking under way and removes its working folders.
void ODX_vAbandonUnpacking();
// Opens an ODX-F file, reads its references and versions and fills ecuVersion.
bool ODX_boOpenOdxFile(const std::string& path, ODX__tsEcuVer& ecuVersion);
// Opens the one file below directory whose name matches pattern (see ODX_boOpenOdxFile).
bool ODX_boOpenOdxFile_ByPattern(const std::string& directory, const std::string& pattern, ODX__tsEcuVer& ecuVersion);
// Path of the ODX-F file the last open found; empty when none was found.
const char* ODX_pcGetOdxFilePath();
// Name of the PDX archive the open ODX-F file was unpacked from; empty for a file that lies
// outside the unpack root.
std::string ODX_strGetOdxPackage();
// Builds the SA2 data and the command list of the open document; keyType chooses the set of
// the signature file, if one is used.
bool ODX_boPrepareOdxCommandList(ODX_tenKeyType keyType = ODX_KEY_UNKNOWN);
// Copies the next command (shallow: pu8Data and stData stay the list's); wraps to the head after the last.
void ODX_vGetNextOdxCommand(ODX_tstFlashcmdParam* cmd);
// Logs the command list.
void ODX_vDumpCommandList();
// Reads the names of the expected identifications; false only if there are more than 10.
bool ODX_boGetExpectedIdents(ODX__tstExpectedIdents* idents);
// True if the document lists value for the identification name.
bool ODX_boCheckExpectedIdent(const char* name, const char* value);
// Copies the SA2 data's length and buffer pointer; false if there is none.
bool ODX_boGetSA2Key(ODX_tstSA2KeyParam* key);
