// SqliteRunStore: taking in the runs kept beside the store.
#include "results/sqlite_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <sstream>

#include "platform/profile.h"
#include "results/json.h"
#include "results/sqlite_store_detail.h"
#include "results/yield.h"

namespace veltro::results {

namespace eng = veltro::engine;
using namespace sqlite_detail;

int SqliteRunStore::ImportPending(int* left, std::string* problem) {
    *left = 0;
    const std::string folder = PendingFolder();
    int imported = 0;
    std::vector<std::string> setAside;  // "name (why)"
    std::string refusal;                // the store's reason for the first run it did not take
    for (const std::string& name : PendingNames(folder)) {
        const std::string file = folder + "/" + name;
        if (!refusal.empty()) {
            // One refusal (locked past the busy time, full) answers for the
            // rest: the open must not wait that long for each file.
            ++*left;
            continue;
        }
        std::string text, why;
        const PendingRead read = ReadPendingFile(file, &text, &why);
        if (read == PendingRead::kSkipped) {
            continue;
        }
        RunRecord record;
        if (read == PendingRead::kRead) {
            try {
                record = RecordFromJson(nlohmann::json::parse(text));
            } catch (const nlohmann::json::parse_error&) {
                why = "not JSON";
            } catch (const std::exception& e) {
                why = e.what();
            }
        }
        if (!why.empty()) {
            // Set aside so it is told once, and kept for a person to look at.
            std::rename(file.c_str(), (file + ".bad").c_str());
            setAside.push_back(name + " (" + why + ")");
            continue;
        }
        std::string error;
        if (WriteTransaction(record, &error)) {
            ::unlink(file.c_str());
            ++imported;
        } else {
            ++*left;
            refusal = error.empty() ? "no reason given" : error;
        }
    }
    if (*left > 0) {
        *problem = Runs(*left) + " in " + folder + " could not be imported yet (" + refusal + ").";
    }
    if (!setAside.empty()) {
        const size_t n = setAside.size();
        *problem += (problem->empty() ? "" : " ") + std::to_string(n) + " file" +
                    (n == 1 ? "" : "s") + " in " + folder +
                    " held no run record and were renamed *.bad: ";
        for (size_t i = 0; i < n; ++i) {
            *problem += (i == 0 ? "" : ", ") + setAside[i];
        }
        *problem += ".";
    }
    return imported;
}

}  // namespace veltro::results
