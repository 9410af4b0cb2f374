#pragma once

// The process-wide metric registry. Subsystems register their gauge families here; the HTTP
// API exposes its contents in the text exposition format.

#include <prometheus/registry.h>

namespace k3 {

// The registry shared by the whole process (prometheus::Registry is itself thread-safe).
prometheus::Registry& MetricsRegistry();

}  // namespace k3
