// Tries to feed the camera as the host without being the process that proved it is one,
// speaking the service's wire protocol itself, and says how far it got: "taken" when a
// frame it sent was output, or "refused" and the step that failed.
//
//   camera_impostor SOCKET SINK feed               feeds on a connection of its own
//   camera_impostor SOCKET SINK fork-child         connects; a forked child feeds on it
//   camera_impostor SOCKET SINK pass-to PROGRAM    connects; PROGRAM (started with
//                                                  "SOCKET SINK receive") is passed the
//                                                  socket with SCM_RIGHTS and feeds on it
//   camera_impostor SOCKET SINK race PROGRAM       connects, forks a child, and runs PROGRAM
//                                                  ("idle"); once it runs, the child feeds
//   camera_impostor SOCKET SINK race-early PROGRAM sends the start and a frame at once,
//                                                  then runs PROGRAM; a child reads the
//                                                  answers
//   camera_impostor SOCKET SINK dlopen-then-feed LIBRARY
//                                                  connects, loads LIBRARY, then feeds
//   camera_impostor SOCKET SINK exec-then-feed PROGRAM
//                                                  connects, then runs PROGRAM (with
//                                                  "SOCKET SINK inherited FD start"),
//                                                  which feeds on the socket it kept
//   camera_impostor SOCKET SINK feed-then-exec PROGRAM
//                                                  feeds, then runs PROGRAM ("... inherited
//                                                  FD frame"), which sends one more frame
//   camera_impostor SOCKET SINK dlopen-delete-feed LIBRARY
//                                                  connects, loads LIBRARY, removes its
//                                                  file, then feeds
//   camera_impostor SOCKET SINK feed-dlopen-feed LIBRARY
//                                                  feeds, stops, loads LIBRARY, and starts
//                                                  and feeds again
//   camera_impostor idle                           waits to be killed
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "CoreMediaIO/Wire/CMIOMessageSocket.h"
#include "CoreMediaIO/Wire/CMIORemoteSampleBuffer.h"
#include "support/CameraPeerFrames.h"

namespace {

constexpr std::uint32_t kStartCall = 1;
constexpr std::uint32_t kStopCall = 3;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The next message; nothing once the socket closed or sent what does not decode.
std::optional<cmio_wire::Message> next(int socket) {
  cmio_socket::Record record;
  if (cmio_socket::receive(socket, record, true) != cmio_socket::Outcome::done) return std::nullopt;
  return cmio_wire::decode(record.bytes, record.fileDescriptors.size());
}

bool send(int socket, const cmio_wire::Message& message, int fileDescriptor = -1) {
  return cmio_socket::send(socket, cmio_wire::encode(message), fileDescriptor, true) ==
         cmio_socket::Outcome::done;
}

bool sendFrame(int socket, const std::string& sink, CMSampleBuffer* frame, std::uint64_t token) {
  std::optional<cmio_wire::SampleBufferDescription> description = cmio_remote::describe(frame);
  return description &&
         send(socket, cmio_wire::Enqueue{sink, token, std::move(*description), 0},
              cmio_remote::pixelsFileDescriptor(frame));
}

// Sends the start of the input stream and one frame, without waiting for either answer.
bool sendStartAndFrame(int socket, const std::string& sink, CMSampleBuffer* frame) {
  cmio_wire::Call start;
  start.callID = kStartCall;
  start.operation = cmio_wire::Operation::startStream;
  start.objectID = sink;
  start.sinkQueueCapacity = 4;
  start.wantsScheduledOutputs = true;
  return send(socket, start) && sendFrame(socket, sink, frame, 1);
}

// Reads the answers to what was sent (the start, unless `started` already, and a frame),
// until the frame was output or refused. A frame is not answered; its release says
// whether the service refused it.
std::string outcome(int socket, bool started = false) {
  bool output = false;
  while (std::optional<cmio_wire::Message> message = next(socket)) {
    if (auto* reply = std::get_if<cmio_wire::Reply>(&*message); reply && reply->callID == kStartCall) {
      if (!reply->succeeded) return "refused start";
      started = true;
    }
    if (auto* release = std::get_if<cmio_wire::Release>(&*message); release && release->refusal)
      return "refused frame";
    output = output || std::holds_alternative<cmio_wire::ScheduledOutput>(*message);
    if (started && output) return "taken";
  }
  return "refused connection";
}

bool welcomed(int socket) {
  std::optional<cmio_wire::Message> message = next(socket);
  auto* welcome = message ? std::get_if<cmio_wire::Welcome>(&*message) : nullptr;
  return welcome && !welcome->refusal;
}

std::string feed(int socket, const std::string& sink, bool readWelcome) {
  if (readWelcome && !welcomed(socket)) return "refused welcome";
  Ref<CMSampleBuffer> frame = camera_peer::makeFrame(0);
  if (!sendStartAndFrame(socket, sink, frame.get())) return "refused connection";
  return outcome(socket);
}

// Stops the input stream and waits for the answer; false when refused or gone.
bool stop(int socket, const std::string& sink) {
  cmio_wire::Call stop;
  stop.callID = kStopCall;
  stop.operation = cmio_wire::Operation::stopStream;
  stop.objectID = sink;
  if (!send(socket, stop)) return false;
  while (std::optional<cmio_wire::Message> message = next(socket)) {
    auto* reply = std::get_if<cmio_wire::Reply>(&*message);
    if (reply && reply->callID == kStopCall) return reply->succeeded;
  }
  return false;
}

int waitFor(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Until `pid` runs another program than this one.
void waitUntilExecuted(pid_t pid) {
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code error;
  while (std::filesystem::read_symlink(exe, error) == self &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

[[noreturn]] void runIdle(const char* program) {
  execl(program, program, "idle", static_cast<char*>(nullptr));
  std::perror("camera_impostor: exec");
  std::_Exit(1);
}

int passTo(int socket, const std::string& socketPath, const std::string& sink,
           const char* program) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    dup2(pair[1], 3);  // not close-on-exec
    execl(program, program, socketPath.c_str(), sink.c_str(), "receive",
          static_cast<char*>(nullptr));
    std::_Exit(1);
  }
  close(pair[1]);
  std::byte nothing[1]{};
  if (cmio_socket::send(pair[0], nothing, socket, true) != cmio_socket::Outcome::done) return 1;
  return waitFor(child);
}

// Leaves the socket open across the exec of `program`, which is told its number.
[[noreturn]] void runWithSocket(const char* program, int socket, const std::string& socketPath,
                                const std::string& sink, const char* next) {
  fcntl(socket, F_SETFD, 0);
  std::string number = std::to_string(socket);
  execl(program, program, socketPath.c_str(), sink.c_str(), "inherited", number.c_str(), next,
        static_cast<char*>(nullptr));
  std::perror("camera_impostor: exec");
  std::_Exit(1);
}

std::string inherited(int socket, const std::string& sink, const std::string& next) {
  if (next == "start") return feed(socket, sink, false);
  Ref<CMSampleBuffer> frame = camera_peer::makeFrame(1);
  if (!sendFrame(socket, sink, frame.get(), 2)) return "refused connection";
  return outcome(socket, true);
}

std::string received(const std::string& sink) {
  cmio_socket::Record record;
  if (cmio_socket::receive(3, record, true) != cmio_socket::Outcome::done ||
      record.fileDescriptors.size() != 1)
    return "refused handover";
  return feed(record.fileDescriptors[0].get(), sink, false);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "idle") == 0) {
    for (;;) pause();
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: camera_impostor SOCKET SINK MODE [PROGRAM] | idle\n");
    return 64;
  }
  std::string socketPath = argv[1], sink = argv[2], mode = argv[3];
  const char* program = argc > 4 ? argv[4] : nullptr;
  if (mode == "receive") {
    say(received(sink));
    return 0;
  }
  if (mode == "inherited" && argc > 5) {
    say(inherited(std::stoi(argv[4]), sink, argv[5]));
    return 0;
  }
  CMIOFileDescriptor socket = cmio_socket::connectTo(socketPath);
  if (!socket) {
    say("refused connect");
    return 0;
  }
  if (mode == "feed") {
    say(feed(socket.get(), sink, true));
    return 0;
  }
  if (mode == "fork-child") {
    if (!welcomed(socket.get())) {
      say("refused welcome");
      return 0;
    }
    pid_t child = fork();
    if (child == 0) {
      say(feed(socket.get(), sink, false));
      std::_Exit(0);
    }
    return waitFor(child);
  }
  if (mode == "pass-to" && program) {
    if (!welcomed(socket.get())) {
      say("refused welcome");
      return 0;
    }
    return passTo(socket.get(), socketPath, sink, program);
  }
  if ((mode == "dlopen-then-feed" || mode == "dlopen-delete-feed") && program) {
    if (!welcomed(socket.get())) {
      say("refused welcome");
      return 0;
    }
    if (!dlopen(program, RTLD_NOW)) {
      say(std::string("refused dlopen ") + dlerror());
      return 0;
    }
    if (mode == "dlopen-delete-feed") unlink(program);
    say(feed(socket.get(), sink, false));
    return 0;
  }
  if (mode == "feed-dlopen-feed" && program) {
    std::string fed = feed(socket.get(), sink, true);
    say(fed);
    if (fed != "taken") return 0;
    if (!stop(socket.get(), sink)) {
      say("refused stop");
      return 0;
    }
    if (!dlopen(program, RTLD_NOW)) {
      say(std::string("refused dlopen ") + dlerror());
      return 0;
    }
    say(feed(socket.get(), sink, false));
    return 0;
  }
  if (mode == "exec-then-feed" && program) {
    if (!welcomed(socket.get())) {
      say("refused welcome");
      return 0;
    }
    runWithSocket(program, socket.get(), socketPath, sink, "start");
  }
  if (mode == "feed-then-exec" && program) {
    std::string fed = feed(socket.get(), sink, true);
    say(fed);
    if (fed != "taken") return 0;
    runWithSocket(program, socket.get(), socketPath, sink, "frame");
  }
  if (mode == "race" && program) {
    pid_t parent = getpid();
    if (fork() == 0) {
      waitUntilExecuted(parent);
      say(feed(socket.get(), sink, true));
      std::_Exit(0);
    }
    runIdle(program);
  }
  if (mode == "race-early" && program) {
    Ref<CMSampleBuffer> frame = camera_peer::makeFrame(0);
    if (!sendStartAndFrame(socket.get(), sink, frame.get())) {
      say("refused connection");
      return 0;
    }
    if (fork() == 0) {
      say(welcomed(socket.get()) ? outcome(socket.get()) : "refused welcome");
      std::_Exit(0);
    }
    runIdle(program);
  }
  std::fprintf(stderr, "camera_impostor: unknown mode %s\n", mode.c_str());
  return 64;
}
