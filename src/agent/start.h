#pragma once

namespace k3::agent {

// The agent's entry point: command line, one-shot modes, the start sequence and the wait for
// a termination signal. Returns the process exit status (some paths exit directly).
int AgentMain(int argc, char** argv);

}  // namespace k3::agent
