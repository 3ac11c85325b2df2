#pragma once

#include <string>

// The floor the camera service is judged against across processes: plain processes doing
// the work the camera's road needs and nothing else. A host process sends each frame, one
// of its pool's pre-made sealed 1920 × 1080 BGRA memfds, with SCM_RIGHTS over
// SOCK_SEQPACKET to a relay process; the relay checks the file's size and seals and
// forwards it to every consumer process; each consumer releases it, and the relay releases
// it to the host once the last one has. The host has at most its pool out at once.
//
// Each role is a process of its own, started by the orchestrator; the relay listens on a
// socket at `socketPath` and the others connect to it.
namespace fair_floor {

// What the relay adds to the bare work: nothing, or what the camera's interface costs on
// top of it, a reply to every enqueue that the host waits for and a scheduled output back.
enum class Interface { bare, withReplies };

Interface interfaceNamed(const std::string& name);
std::string nameOf(Interface interface);

// Serves one host and `consumers` consumers, then ends when the host goes. Prints "ready"
// once it listens.
int relayMain(const std::string& socketPath, int consumers, Interface interface);
// Sends `frames` frames at `pace` a second (0: as fast as the releases allow). Prints
// "ready" before the first, "released K" at a few points and at the end, then waits to be
// ended.
int hostMain(const std::string& socketPath, int pace, int frames, Interface interface);
// Receives and releases frames until the last one, then prints its receipts.
int consumerMain(const std::string& socketPath);

}  // namespace fair_floor
