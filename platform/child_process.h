// Running a helper program to completion: started from an argument vector (never through a shell),
// in a process group of its own, and given a time limit after which the whole group is killed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ChildProcessResult {
    enum class Outcome {
        Exited,        // exit_code holds its code; a death by signal counts as 128 + the signal
        TimedOut,      // the limit passed; the group was killed and reaped
        StartFailed,   // the program could not be started; start_error holds errno
    };
    Outcome outcome = Outcome::StartFailed;
    int exit_code = 1;
    int start_error = 0;
};

// Runs `program` (a path, used as it stands: never looked up on the search path) with `argv`
// (argv[0] included) and the program's own environment and working folder. Standard input and
// output are /dev/null and standard error is shared; no other descriptor is inherited. Blocks
// until the child ends or `time_limit_ms` passes.
ChildProcessResult child_process_run(const std::string& program, const std::vector<std::string>& argv,
                                     uint64_t time_limit_ms);

// The first executable regular file called `name` in an absolute folder of PATH; empty when there
// is none. Relative and empty entries are skipped: they would name whatever folder we happen to
// be in.
std::string child_process_find_on_path(const std::string& name);
