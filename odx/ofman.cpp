// Recursive file search by regular expression over file names.
#include "odx/ofman.h"

#include <cstring>
#include <filesystem>
#include <regex>
#include <system_error>
#include <vector>

#include "logging/log.h"
#include "odx/pdx.h"

namespace fs = std::filesystem;

namespace {
std::vector<std::string> ODX__FileList;
constexpr size_t OFMAN_MAX_PATTERN = 1024;
}

std::string OFMAN_strEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (const char c : text) {
        if (std::strchr("^$\\.*+?()[]{}|", c) != nullptr && c != '\0') out += '\\';
        out += c;
    }
    return out;
}

void OFMAN_vInit() { ODX__FileList.clear(); }

void OFMAN_vDeinit() { ODX__FileList.clear(); }

uint16_t OFMAN_u16FindFiles(const std::string& directory, const std::string& pattern) {
    LOG_vInfo("OFMAN: Searching for \"%s\" Files in \"%s\"", pattern.c_str(), directory.c_str());
    ODX__FileList.clear();

    // Patterns are file names with a few operators; a longer one cannot match any file name
    // and would only cost compile time and stack.
    if (pattern.size() > OFMAN_MAX_PATTERN) {
        LOG_vError("OFMAN: Search pattern of %u characters is too long", static_cast<unsigned>(pattern.size()));
        return 0;
    }
    std::regex re;
    try {
        re.assign(pattern, std::regex::ECMAScript | std::regex::icase);
    } catch (const std::regex_error& e) {
        LOG_vError("OFMAN: Invalid search pattern \"%s\": %s", pattern.c_str(), e.what());
        return 0;
    }

    std::error_code ec;
    fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
        LOG_vError("OFMAN: Cannot search in \"%s\": %s", directory.c_str(), ec.message().c_str());
        return 0;
    }
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        // A run's unpacking working directory (one that was cut off may be left behind) is
        // never a package: nothing inside it is found.
        // Nor is a copy in the unpack root whose archive is gone.
        if (it->is_directory(sec) && (PDX__boIsWorkDir(it->path().string()) || PDX__boIsWithdrawn(it->path().string()))) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(sec)) continue;
        const std::string name = it->path().filename().string();
        if (!std::regex_match(name, re)) continue;
        LOG_vInfo("OFMAN: Found: %s", name.c_str());
        ODX__FileList.push_back(it->path().string());
    }
    if (ec) LOG_vError("OFMAN: Cannot search in \"%s\": %s", directory.c_str(), ec.message().c_str());
    return static_cast<uint16_t>(ODX__FileList.size());
}

std::string OFMAN_strGetODXFilePath(uint16_t index) {
    if (index < ODX__FileList.size()) return ODX__FileList[index];
    LOG_vError("OFMAN: Get Path from invalid index %d", index);
    return std::string();
}
