#pragma once
// Memory the agent gives back once it has settled into its idle rhythm (heartbeats).
namespace velarix {

// Returns free heap pages to the system and drops the resident pages of program code
// (executable file mappings: the agent and its libraries). Code that runs again is paged
// back in from the page cache on first use, so only what the idle agent really executes
// stays resident. Cheap (one pass over the memory map); safe from any thread.
void release_idle_memory();

}  // namespace velarix
