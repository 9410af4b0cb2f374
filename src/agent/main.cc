#include "agent/start.h"

int main(int argc, char** argv) { return k3::agent::AgentMain(argc, argv); }
