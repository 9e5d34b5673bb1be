// PDX_: unpacking PDX archives (zip files) into one package directory each below the unpack
// root "<datflash>/Unpacked".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Default bound of what one archive may unpack to: far above any real package. The free
// space of the unpack root's file system bounds it further.
constexpr uint64_t PDX_DEFAULT_UNPACK_LIMIT = uint64_t{4} << 30;

// Unpack root as text, valid for the life of the process.
const char* PDX_GetRootPath();
// Unpacks one archive unless its package directory exists and records that it was unpacked
// from this archive as it is now; true if a matching package directory exists afterwards.
bool PDX_boUnpack(const std::string& archive);
// Of the archives found below the datflash root, those whose package directories count: an
// archive inside the unpack root only while the folder holding it counts (a valid package, or
// a folder the unpacker did not write), and no archive whose package directory name another
// archive shares (both are named in an error line). Every other directory in the unpack root
// that the unpacker wrote (stamped, or named after an archive) is removed (a warning line each)
// and from now on never searched; folders put there by other hands stay and are searched.
// Called with the unpack lock held.
std::vector<std::string> PDX_vecChoosePackages(const std::vector<std::string>& archives);
// Every directory in the unpack root is searched again until the next PDX_vecChoosePackages.
void PDX_vForgetPackages();
// Removes the working directories of earlier runs that ended before they cleaned up (their
// process is gone). Called with the unpack lock held.
void PDX_vRemoveLeftoverWorkDirs();
// For a run ended while it may be unpacking on another thread: stops the unpacking at its next
// entry and removes this process's working directories (an archive may unpack to gigabytes).
void PDX_vAbandonUnpacking();

// True when the path inside a package directory names a file the unpacker writes there
// itself (never package data).
bool PDX_boIsOwnFile(const std::string& pathInPackage);
// Sets the bound of what one archive may unpack to (bytes).
void PDX_vSetUnpackLimit(uint64_t bytes);

// Holds the unpack root's lock file: runs sharing the root unpack one after the other.
class PDX_UnpackLock {
public:
    PDX_UnpackLock();
    ~PDX_UnpackLock();
    PDX_UnpackLock(const PDX_UnpackLock&) = delete;
    PDX_UnpackLock& operator=(const PDX_UnpackLock&) = delete;

private:
    int fd_ = -1;
};

// Module internals, used by the ODX_ module and the tests.
const std::filesystem::path& PDX__GetRootPath();
std::filesystem::path PDX__MakePackageRootName(const std::string& archive);
void PDX__CreateDir(const std::string& path);
// True for a run's working directory inside the unpack root (never an archive's package).
bool PDX__boIsWorkDir(const std::string& path);
// True for a directory in the unpack root that the unpacker wrote and that belongs to none of
// the archives chosen by the last PDX_vecChoosePackages (false before the first).
bool PDX__boIsWithdrawn(const std::string& dir);
// Extracts archive into packageDir (through a working directory of this run's own); true if
// every entry was extracted and verified.
bool PDX__boUnzipFile(const std::string& archive, const std::string& packageDir);
// Forgets the cached unpack root: the next use works it out again from the settings (new
// settings may name another datflash path).
void PDX__vForgetRootPath();
