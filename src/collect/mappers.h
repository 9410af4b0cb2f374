#pragma once

// The collector-group table: which collectors run together and how often. Adding a collector
// is one line here. Groups whose collectors have not been written yet are kept, empty, at their
// place, so the table keeps its numbering; an empty group starts no task.

#include <vector>

#include "collect/sampling_loops.h"
#include "collect/scheduler.h"
#include "core/config.h"

namespace k3::collect {

// The fifteen groups, in table order, with periods from `config`: T is `transfer.interval`
// (60 when not positive); each `interval.*` value is used when positive, else 60.
std::vector<FuncsAndInterval> BuildMappers(const config::GlobalConfig& config);

// The history updates of the process-wide collectors, for the sampling loops.
SamplingRoutines HostSamplingRoutines();

}  // namespace k3::collect
