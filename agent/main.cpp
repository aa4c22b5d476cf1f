// marvolane-agent entry point.
#include "agent.h"

int main(int argc, char** argv) { return marvolane::agent::agentMain(argc, argv); }
