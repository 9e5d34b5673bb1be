// The median of one field over a benchmark's runs (the runs are reordered by that field).
#pragma once

#include <algorithm>
#include <vector>

namespace bench {

template <typename Run, typename T>
T MedianOf(std::vector<Run>& runs, T Run::*field) {
    std::sort(runs.begin(), runs.end(), [field](const Run& a, const Run& b) { return a.*field < b.*field; });
    return runs[runs.size() / 2].*field;
}

}  // namespace bench
