// SPDX-License-Identifier: Apache-2.0
// What the benchmarks read about another process in /proc: its threads (with their names and
// context switches), its CPU time and its resident memory.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace halcyon::bench {

struct TaskCount {
    std::string name;
    long switches = 0;  // voluntary and involuntary context switches so far
};

// Every thread of `pid` now, by thread id; with `switches` false only the names are read.
inline std::map<int, TaskCount> taskCounts(int pid, bool switches = true) {
    std::map<int, TaskCount> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return out;
    while (const dirent* e = ::readdir(d.get())) {
        if (e->d_name[0] == '.') continue;
        TaskCount t;
        const std::string task = dir + "/" + e->d_name;
        if (!switches) {
            std::ifstream comm(task + "/comm");
            std::getline(comm, t.name);
        } else {
            std::ifstream status(task + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("Name:", 0) == 0) {
                    t.name = line.substr(line.find_first_not_of(" \t", 5));
                }
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                    line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                    t.switches += std::stol(line.substr(line.find(':') + 1));
                }
            }
        }
        if (!t.name.empty()) out[std::stoi(e->d_name)] = t;
    }
    return out;
}

// CPU time (utime + stime, of all its threads, also those that ended) of `pid` so far, in
// seconds; -1 when it is gone.
inline double processCpuSeconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return -1;
    // The fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The resident memory of `pid` (VmRSS) in MiB; -1 when it is gone.
inline double residentMiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

}  // namespace halcyon::bench
