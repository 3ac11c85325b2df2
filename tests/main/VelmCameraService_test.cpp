// The camera as a service of its own process: the real VelmCameraExtension, and clients in
// this process and in others, over its socket.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <cstring>
#include <sstream>

#include <condition_variable>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "CoreMediaIO/Wire/CMIOMessageSocket.h"
#include "main/support/PropertyList.h"
#include "support/CameraPeerFrames.h"
#include "support/CameraServiceProcess.h"
#include "support/CaseName.h"
#include "support/CodeSigner.h"
#include "support/ThreadSlices.h"

namespace {

using test_support::CameraServiceProcess;
using test_support::ChildProcess;
using test_support::kGenerousDeadline;

// A consumer in this process: what it received, and a way to wait for more.
class Consumer {
 public:
  // What one buffer looked like on arrival. The tests read an empty frameIndex as the placeholder
  // and a number as a frame that a host drew.
  struct Received {
    std::optional<std::int64_t> frameIndex;
    std::uint64_t hostTimeNs;
    std::size_t width;
  };

  // The connection may come back null, for instance after the service was killed. The constructor
  // lets that pass, and start() reports it.
  explicit Consumer(CameraServiceProcess& service) : connection_(service.connect()) {}

  // Starts the source stream, the one that consumers read. Returns false without a connection or
  // when the service refuses the start. Buffers arrive on a serial queue of the consumer's own, so
  // they enter the inbox in the order of delivery.
  bool start() {
    if (!connection_) return false;
    CMIOStreamClientCallbacks callbacks{
        dispatch_queue_create("test-consumer", DISPATCH_QUEUE_SERIAL),
        [inbox = inbox_](Ref<CMSampleBuffer> sampleBuffer, CMIOExtensionStreamDiscontinuityFlags,
                         std::uint64_t hostTime) {
          // The callback runs on the dispatch queue while the test thread reads, so each access to
          // `received` takes this lock.
          std::lock_guard guard(inbox->lock);
          inbox->received.push_back(
              {camera_peer::frameIndex(sampleBuffer.get()), hostTime,
               CVPixelBufferGetWidth(CMSampleBufferGetImageBuffer(sampleBuffer.get()))});
          inbox->changed.notify_all();
        },
        nullptr};
    return connection_->startStream(
        camera_peer::streamOf(*connection_, CMIOExtensionStreamDirectionSource), callbacks,
        nullptr);
  }
  // Waits until `more` buffers beyond those received so far arrived; false at the deadline.
  bool waitForMore(std::size_t more) {
    // The target is fixed relative to the moment of the call: with 5 buffers received and `more`
    // 3, it waits for 8. Buffers that came before the call don't count, so a caller that needs an
    // event after some step must call this after that step.
    std::unique_lock guard(inbox_->lock);
    std::size_t wanted = inbox_->received.size() + more;
    // The predicate is checked before sleeping and after each wake-up, so a spurious wake-up or a
    // buffer that slips in early does no harm.
    return inbox_->changed.wait_for(guard, kGenerousDeadline,
                                    [&] { return inbox_->received.size() >= wanted; });
  }
  // Returns a copy made under the lock, so the caller can walk it while the callback goes on
  // appending. The inbox is never emptied, hence a later copy begins with everything an earlier
  // one held.
  std::vector<Received> received() {
    std::lock_guard guard(inbox_->lock);
    return inbox_->received;
  }
  // Disconnecting ends the delivery, but a callback already under way may still finish. It holds
  // its own reference to the inbox and never touches this object.
  ~Consumer() {
    if (connection_) connection_->disconnect();
  }

 private:
  // Shared with the callback, which may still run once the consumer is gone.
  struct Inbox {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Received> received;
  };

  Ref<CMIOClientConnection> connection_;
  // Made with the object, so it exists before start() copies the pointer into the callback.
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
};

class CameraServiceTest : public testing::Test {
 protected:
  // googletest builds a new fixture for each test, so each test gets a service process of its own
  // and may kill or restart it without disturbing the others.
  CameraServiceProcess service;
};

TEST_F(CameraServiceTest, SocketIsNamedAfterTheMachServiceAndOnlyItsUserMayEnter) {
  std::optional<camera_testing::PropertyListValue> info =
      camera_testing::readPropertyList(VELM_PACKAGING_DIR "/Info.plist");
  ASSERT_TRUE(info);
  const camera_testing::PropertyListValue* extension = info->find("CMIOExtension");
  ASSERT_TRUE(extension);
  const camera_testing::PropertyListValue* name = extension->find("CMIOExtensionMachServiceName");
  ASSERT_TRUE(name && name->string());
  // The expected name is read from the packaged property list instead of being repeated here, so
  // the socket and the package can't drift apart unnoticed.
  EXPECT_EQ(service.socketPath().filename(), *name->string());

  struct stat directory {};
  // lstat doesn't follow symbolic links, so a link standing where the directory or the socket
  // should be fails the type check instead of passing for its target.
  ASSERT_EQ(lstat(service.socketDirectory().c_str(), &directory), 0);
  EXPECT_TRUE(S_ISDIR(directory.st_mode));
  EXPECT_EQ(directory.st_mode & 0777, 0700u);
  EXPECT_EQ(directory.st_uid, geteuid());
  struct stat socket {};
  ASSERT_EQ(lstat(service.socketPath().c_str(), &socket), 0);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  // 077 covers just the bits of group and others. What the owner may do is left open here, whereas
  // the directory's mode must be exactly 0700.
  EXPECT_EQ(socket.st_mode & 077, 0u) << "nobody else may connect, whatever the directory";
}

TEST_F(CameraServiceTest, ListingAndPropertiesCrossTheProcessBoundary) {
  Ref<NSError> error;
  Ref<CMIOClientConnection> client = service.connect(&error);
  ASSERT_TRUE(client) << (error ? error->localizedDescription() : "");
  std::vector<CMIODeviceInfo> devices = client->devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].localizedName, "Velm Editor Camera");
  ASSERT_EQ(devices[0].streams.size(), 2u);
  ASSERT_FALSE(devices[0].streams[0].formats.empty());
  EXPECT_EQ(devices[0].streams[0].formats[0].dimensions.width, 1920);
  Ref<CMIOExtensionProviderProperties> provider = client->providerProperties(
      {CMIOExtensionPropertyProviderManufacturer, CMIOExtensionPropertyProviderName}, &error);
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->manufacturer(), "Lumaferre");
  EXPECT_EQ(provider->name(), "Velm Editor Camera");
}

TEST_F(CameraServiceTest, ASecondInstanceSaysSoInOneLineAndExitsNonZero) {
  CameraServiceProcess second(service, false);
  std::optional<test_support::ExitStatus> status = second.process().waitForExit();
  ASSERT_TRUE(status);
  // `code` is empty when a signal ended the process, so this tells a deliberate exit from a crash
  // before the value is read.
  ASSERT_TRUE(status->code);
  EXPECT_NE(*status->code, 0);
  std::optional<std::string> said = second.process().readAll(ChildProcess::Stream::standardError);
  ASSERT_TRUE(said);
  // Counting newlines checks two things at once: the message is a single line, and it is
  // terminated.
  EXPECT_EQ(std::count(said->begin(), said->end(), '\n'), 1) << *said;
  EXPECT_NE(said->find("already serves"), std::string::npos) << *said;
  EXPECT_TRUE(service.connect()) << "the first instance still serves";
}

TEST_F(CameraServiceTest, AStaleSocketIsReplaced) {
  service.kill();
  ASSERT_FALSE(service.socketPath().empty()) << "a killed service leaves its socket behind";
  // Nobody listens any more, so connecting has to fail. The restart below must then take over the
  // name although the killed service had no chance to clean up.
  EXPECT_FALSE(service.connect());
  service.restart();
  EXPECT_TRUE(service.connect());
}

// `name` becomes part of the test's name through caseName, and `signal` is what is sent to the
// service.
struct StopCase {
  const char* name;
  int signal;
};

class CameraServiceStopTest : public CameraServiceTest,
                              public testing::WithParamInterface<StopCase> {};

// Stopped as a terminal or a service manager stops it, the service takes its socket and
// lock file with it, ends as the signal ends a process, and a new one serves the name.
TEST_P(CameraServiceStopTest, RemovesItsSocketAndLock) {
  ASSERT_TRUE(service.process().sendSignal(GetParam().signal));
  std::optional<test_support::ExitStatus> status = service.process().waitForExit();
  ASSERT_TRUE(status) << "the service did not end";
  // An empty code with the signal set means the process was ended by the signal itself. A handler
  // that cleaned up and then called exit, even with 128 plus the signal number, would not match.
  EXPECT_EQ(*status, (test_support::ExitStatus{std::nullopt, GetParam().signal}));
  std::vector<std::string> left;
  // The names are collected rather than counted, so that a failure prints which files were left
  // behind.
  for (const auto& entry : std::filesystem::directory_iterator(service.socketDirectory()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
  service.restart();
  EXPECT_TRUE(service.connect());
}

INSTANTIATE_TEST_SUITE_P(Signals, CameraServiceStopTest,
                         testing::Values(StopCase{"CtrlC", SIGINT}, StopCase{"Terminate", SIGTERM}),
                         caseName);

TEST_F(CameraServiceTest, ThePlaceholderReachesConsumersInOtherProcesses) {
  Consumer here(service);
  ASSERT_TRUE(here.start());
  ChildProcess::Options options;
  options.environment = service.clientEnvironment();
  ChildProcess there({test_support::cameraPeerExecutable(), "consume"}, options);
  EXPECT_EQ(there.readLine(ChildProcess::Stream::standardOutput), "ready");
  std::optional<std::string> frame = there.readLine(ChildProcess::Stream::standardOutput);
  ASSERT_TRUE(frame);
  // rfind with position 0 can match only at the start, so this is a starts-with test. The checksum
  // that follows the prefix is not checked here.
  EXPECT_EQ(frame->rfind("frame placeholder ", 0), 0u) << *frame;

  ASSERT_TRUE(here.waitForMore(3));
  // No host runs in this test, so every buffer received so far has to be the placeholder, not just
  // the latest.
  for (const Consumer::Received& received : here.received()) {
    EXPECT_FALSE(received.frameIndex);
    EXPECT_EQ(received.width, 1920u);
  }
}

TEST_F(CameraServiceTest, WhenTheServiceEndsCallsFailAndANewServiceIsReached) {
  Ref<CMIOClientConnection> client = service.connect();
  ASSERT_TRUE(client);
  service.kill();
  Ref<NSError> error;
  // The client object outlives its service. Calls on it must fail with an error or come back
  // empty, and it doesn't reconnect by itself: the new service is reached through a new connection
  // further down.
  EXPECT_FALSE(client->providerProperties({CMIOExtensionPropertyProviderName}, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "The client is not connected.");
  EXPECT_TRUE(client->devices().empty());
  EXPECT_FALSE(client->startStream(
      camera_peer::streamOf(*client, CMIOExtensionStreamDirectionSource), {}, nullptr));

  service.restart();
  Ref<CMIOClientConnection> again = service.connect(&error);
  ASSERT_TRUE(again) << (error ? error->localizedDescription() : "");
  EXPECT_EQ(again->devices().size(), 1u);
}

// Another process of the test, reporting line by line (see CameraPeer.cpp).
class PeerProcess {
 public:
  // `program` goes in front of the arguments as the executable to run. It can also be a wrapper,
  // in which case the arguments carry the real program, as the descriptor test further down does.
  PeerProcess(const CameraServiceProcess& service, std::vector<std::string> arguments,
              const std::string& program = test_support::cameraPeerExecutable())
      : process_(withProgram(program, std::move(arguments)), options(service)) {}

  ChildProcess& process() { return process_; }
  // Gives nothing once the process has closed its output or the deadline passed, so a caller can't
  // hang on a silent peer.
  std::optional<std::string> nextLine() {
    return process_.readLine(ChildProcess::Stream::standardOutput);
  }
  // Lines up to and including the first that equals `last`; nothing when the process ends
  // or the deadline passes first.
  std::optional<std::vector<std::string>> linesUntil(const std::string& last) {
    // On failure the lines read so far are dropped with this vector, and they can't be read again
    // from the process.
    std::vector<std::string> lines;
    while (std::optional<std::string> line = nextLine()) {
      lines.push_back(*line);
      if (*line == last) return lines;
    }
    return std::nullopt;
  }

 private:
  static std::vector<std::string> withProgram(const std::string& program,
                                              std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), program);
    return arguments;
  }
  static ChildProcess::Options options(const CameraServiceProcess& service) {
    ChildProcess::Options options;
    // The child gets the environment that leads to this test's service, so that it connects there
    // and not to another instance on the machine.
    options.environment = service.clientEnvironment();
    return options;
  }

  ChildProcess process_;
};

// The host frames among a consumer's lines: their numbers, each checked against the
// pixels the host drew for it.
std::vector<std::int64_t> hostFramesIn(const std::vector<std::string>& lines) {
  std::vector<std::int64_t> indices;
  for (const std::string& line : lines) {
    std::istringstream words(line);
    std::string kind, index;
    std::uint64_t checksum = 0;
    // "ready" and "done" have too few words to parse and are skipped, as are "scheduled 3" and the
    // like. "frame placeholder 77" parses but is skipped by its second word, which must happen
    // before stoll, since that throws on text without digits. "frame 12 3456" yields 12.
    if (!(words >> kind >> index >> checksum) || kind != "frame" || index == "placeholder")
      continue;
    indices.push_back(std::stoll(index));
    // The frame is drawn again here from its number alone and its checksum compared with what the
    // consumer saw, so drawing must give the same pixels in every process for a given number.
    EXPECT_EQ(checksum, camera_peer::checksum(camera_peer::makeFrame(indices.back()).get()))
        << "frame " << index << " changed on its way";
  }
  return indices;
}

// Frames are numbered from 0, so the last one is 39. That is the number consumers are told to wait
// for.
constexpr int kHostFrames = 40;

TEST_F(CameraServiceTest, AHostAndTwoConsumersInOtherProcessesRelayBuffersUnchangedAndInOrder) {
  std::vector<std::unique_ptr<PeerProcess>> consumers;
  for (int i = 0; i < 2; ++i) {
    consumers.push_back(std::make_unique<PeerProcess>(
        service, std::vector<std::string>{"consume", std::to_string(kHostFrames - 1)}));
    // The host starts only after every consumer has said it is ready; otherwise a consumer could
    // join late and miss the last frame it waits for.
    ASSERT_EQ(consumers.back()->nextLine(), "ready");
  }
  PeerProcess host(service, {"host", std::to_string(kHostFrames), "5"});
  ASSERT_EQ(host.nextLine(), "ready");
  std::optional<std::vector<std::string>> outputs = host.linesUntil("done");
  ASSERT_TRUE(outputs) << "every frame was output and reported to the host";
  // The whole output is compared, so a missing, repeated or reordered report fails, and so does a
  // single descriptor send that had to be postponed.
  std::vector<std::string> expected;
  for (int i = 0; i < kHostFrames; ++i) expected.push_back("scheduled " + std::to_string(i));
  expected.push_back("postponed descriptor sends 0");
  expected.push_back("done");
  EXPECT_EQ(*outputs, expected);

  for (const std::unique_ptr<PeerProcess>& consumer : consumers) {
    std::optional<std::vector<std::string>> lines = consumer->linesUntil("done");
    ASSERT_TRUE(lines);
    std::vector<std::int64_t> indices = hostFramesIn(*lines);
    ASSERT_FALSE(indices.empty());
    // is_sorted accepts equal neighbours and adjacent_find finds them, so together they demand
    // strictly rising numbers: 3, 5, 5 fails the second and 5, 3 the first. Gaps are allowed, as a
    // consumer may miss a frame, but the last one must arrive.
    EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end()) &&
                std::adjacent_find(indices.begin(), indices.end()) == indices.end())
        << "in order, each once";
    EXPECT_EQ(indices.back(), kHostFrames - 1);
  }
}

// The time slices of the service's threads that serve peers, as the kernel reports them.
std::vector<std::uint64_t> peerThreadSlices(pid_t service) {
  std::vector<std::uint64_t> slices;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(service) + "/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != "cmio-peer") continue;
    std::ifstream scheduling(task.path() / "sched");
    // The value stands after the colon, as in "se.slice : 3000000", and stoull skips the blanks
    // before it. On a kernel without this line the thread adds nothing to the result.
    for (std::string line; std::getline(scheduling, line);) {
      if (line.rfind("se.slice", 0) == 0)
        slices.push_back(std::stoull(line.substr(line.find(':') + 1)));
    }
  }
  return slices;
}

// How many threads must carry the short slice for a number of consumers: none with one consumer,
// and with two just one, although each connected peer has a thread of its own to be looked at.
struct FanOutCase {
  const char* name;
  int consumers;
  std::size_t threadsWithTheShortSlice;
};

class FanOutSliceTest : public CameraServiceTest, public testing::WithParamInterface<FanOutCase> {};

TEST_P(FanOutSliceTest, TheHostsThreadKeepsItsCpuOnlyWhileFramesGoToSeveralConsumers) {
  // The skip comes before any process is started, because on such a kernel the expected counts
  // could not be met or would mean nothing.
  if (!test_support::kernelKeepsSlicesOfAThreadsOwn())
    GTEST_SKIP() << "this kernel has no time slices of a thread's own";
  std::vector<std::unique_ptr<PeerProcess>> consumers;
  for (int i = 0; i < GetParam().consumers; ++i) {
    consumers.push_back(std::make_unique<PeerProcess>(
        service, std::vector<std::string>{"consume", std::to_string(kHostFrames - 1)}));
    ASSERT_EQ(consumers.back()->nextLine(), "ready");
  }
  PeerProcess host(service, {"host", std::to_string(kHostFrames), "1"});
  ASSERT_EQ(host.nextLine(), "ready");
  ASSERT_TRUE(host.linesUntil("done"));
  // The host stays connected; consumers that got the last frame may have gone. The thread
  // sees to its slice once a frame's notices are out, so the host may say "done" first.
  auto shortSlices = [&] {
    std::vector<std::uint64_t> slices = peerThreadSlices(service.process().pid());
    // Without this check, a failure to read any slice would count as 0 short ones and let the case
    // with one consumer pass for the wrong reason.
    EXPECT_FALSE(slices.empty());
    return std::count(slices.begin(), slices.end(), cmio_fan_out_slice::kSliceNs);
  };
  // std::count returns a signed number, so the expected one is made signed too, which keeps the
  // comparisons below free of mixed signs.
  const auto expected = static_cast<std::ptrdiff_t>(GetParam().threadsWithTheShortSlice);
  auto deadline = std::chrono::steady_clock::now() + kGenerousDeadline;
  // Polls every 10 ms and stops at the first match, so a passing run is quick. The check after the
  // loop looks once more and reports the actual count if the deadline passed.
  while (shortSlices() != expected && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(shortSlices(), expected);
}

INSTANTIATE_TEST_SUITE_P(Consumers, FanOutSliceTest,
                         testing::Values(FanOutCase{"one", 1, 0}, FanOutCase{"two", 2, 1}),
                         caseName);

// Two hosts stream into the input, as when a new instance of the editor starts before the
// old one has quit; the first goes in one of these ways, and the second is relayed.
struct LeavingHost {
  // Serves as the test's name; the way of leaving is chosen by `leave` alone.
  const char* name;
  std::string leave;  // what the host does on SIGUSR1; nothing: it is killed
};

class SecondHostTest : public CameraServiceTest, public testing::WithParamInterface<LeavingHost> {};

// The first host sends frames 0 to 9 and the second 1000 to 1029. The ranges don't overlap, so a
// number tells which host drew the frame, and a frame of the first that turned up after one of the
// second would break the rising order checked at the end.
TEST_P(SecondHostTest, IsRelayedOnceTheFirstLeaves) {
  constexpr int kFirstFrames = 10;
  constexpr int kSecondFrames = 30;
  constexpr int kSecondFrom = 1000;
  // The consumer is done only at frame 1029, the second host's last, so its "done" proves that the
  // second host was relayed to the end.
  PeerProcess consumer(service, {"consume", std::to_string(kSecondFrom + kSecondFrames - 1)});
  ASSERT_EQ(consumer.nextLine(), "ready");
  std::vector<std::string> firstArguments{"host", std::to_string(kFirstFrames), "5", "0"};
  if (!GetParam().leave.empty()) firstArguments.push_back(GetParam().leave);
  PeerProcess first(service, firstArguments);
  ASSERT_EQ(first.nextLine(), "ready");
  ASSERT_TRUE(first.linesUntil("done")) << "the first host's frames were output";
  // It stands second, so its queue fills and waits.
  PeerProcess second(service,
                     {"host", std::to_string(kSecondFrames), "5", std::to_string(kSecondFrom)});
  // The first host must still be connected at this point. Were it gone before the second is ready,
  // the test would no longer show a handover between two hosts.
  ASSERT_EQ(second.nextLine(), "ready");

  if (GetParam().leave.empty()) {
    first.process().sendSignal(SIGKILL);
    // Collects the killed child, so that the process is really gone before the consumer's output
    // is judged.
    first.process().reap();
  } else {
    first.process().sendSignal(SIGUSR1);
    // "left" is the host's own word that it has stopped or disconnected; the signal alone doesn't
    // say when that happened.
    ASSERT_TRUE(first.linesUntil("left"));
  }
  std::optional<std::vector<std::string>> lines = consumer.linesUntil("done");
  ASSERT_TRUE(lines) << "the second host's last frame never came";
  std::vector<std::int64_t> indices = hostFramesIn(*lines);
  EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end()) &&
              std::adjacent_find(indices.begin(), indices.end()) == indices.end())
      << "in order, each once";
}

INSTANTIATE_TEST_SUITE_P(Ways, SecondHostTest,
                         testing::Values(LeavingHost{"FirstStops", "stop"},
                                         LeavingHost{"FirstDisconnects", "disconnect"},
                                         LeavingHost{"FirstIsKilled", ""}),
                         caseName);

TEST_F(CameraServiceTest, AClientThatOnlySaysItIsTheHostMayNotFeedTheCamera) {
  // The connection itself succeeds, since being a client is open to this process. The refusal
  // comes only with the request to start the sink, the stream that feeds the camera.
  Ref<CMIOClientConnection> impostor =
      CMIOClientConnection::connectToService(service.socketPath(), nullptr);
  ASSERT_TRUE(impostor);
  Ref<NSError> error;
  EXPECT_FALSE(impostor->startStream(
      camera_peer::streamOf(*impostor, CMIOExtensionStreamDirectionSink),
      {dispatch_queue_create("impostor", DISPATCH_QUEUE_SERIAL), nullptr, nullptr}, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), CMIOExtensionErrorNotAuthorized);
}

// A peer that the team signed, under an identifier of its own: only the host's may feed.
struct SignedPeer {
  const char* name;
  std::string identifier;
  bool mayFeed;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// SignedPeer. Without it the parameter would be printed as raw bytes.
void PrintTo(const SignedPeer& peer, std::ostream* out) {
  *out << peer.name;
}

class SignedPeerTest : public CameraServiceTest, public testing::WithParamInterface<SignedPeer> {
 protected:
  // Signing changes the file, so each case signs a copy in a directory of its own and leaves the
  // shared executable as built.
  test_support::PrivateRuntimeDir programs;
};

TEST_P(SignedPeerTest, MayFeedTheCameraOnlyAsTheHost) {
  std::filesystem::path program = programs.path() / "camera_peer";
  std::filesystem::copy_file(test_support::cameraPeerExecutable(), program);
  test_support::SignerRun signing = test_support::runSigner(
      {"--key", VELM_CODESIGN_KEY, "--identifier", GetParam().identifier, program.string()});
  ASSERT_EQ(signing.status, (test_support::ExitStatus{0, std::nullopt})) << signing.errors;

  // Runs the signed copy, not the default program: the signature the service judges is that of the
  // executable behind the connection.
  PeerProcess peer(service, {"host", "1", "0"}, program.string());
  std::optional<std::string> line = peer.nextLine();
  ASSERT_TRUE(line);
  if (GetParam().mayFeed) {
    EXPECT_EQ(*line, "ready");
    EXPECT_EQ(peer.nextLine(), "scheduled 0") << "its frame was relayed";
  } else {
    EXPECT_EQ(*line, "error start: The client is not authorized to start this stream.");
    // A refused peer has to end by itself with code 2, which shows that it was told and did not
    // have to be killed.
    EXPECT_EQ(peer.process().waitForExit(), (test_support::ExitStatus{2, std::nullopt}));
  }
}

// The last two cases guard against comparing identifiers by prefix in either direction. If the
// host's were "abc", they would be "ab" and "abc.helper", and both must be refused.
INSTANTIATE_TEST_SUITE_P(
    Identifiers, SignedPeerTest,
    testing::Values(SignedPeer{"Host", VELM_HOST_SIGNING_ID, true},
                    SignedPeer{"OtherApp", "com.example.video-call", false},
                    SignedPeer{"HostPrefix",
                               std::string(VELM_HOST_SIGNING_ID)
                                   .substr(0, std::string(VELM_HOST_SIGNING_ID).size() - 1),
                               false},
                    SignedPeer{"HostLookalike", VELM_HOST_SIGNING_ID ".helper", false}),
    caseName);

// The host's program padded with a hole of 1 TiB before its signature: checking it would
// mean hashing the hole for many minutes. Consumers that connect meanwhile are welcomed and
// served, and the padded program is refused the input as soon as it asks.
TEST_F(CameraServiceTest, AHugeProgramAskingForTheInputHoldsUpNoOneAndIsRefusedUnread) {
  test_support::PrivateRuntimeDir programs;
  std::filesystem::path host = programs.path() / "camera_peer";
  std::filesystem::copy_file(test_support::cameraPeerExecutable(), host);
  test_support::SignerRun signing = test_support::runSigner(
      {"--key", VELM_CODESIGN_KEY, "--identifier", VELM_HOST_SIGNING_ID, host.string()});
  ASSERT_EQ(signing.status, (test_support::ExitStatus{0, std::nullopt})) << signing.errors;
  std::filesystem::path padded = programs.path() / "padded_camera_peer";
  // The shift needs a 64-bit operand: 1ull << 40 is 1,099,511,627,776 bytes, while a plain int
  // could not hold it. As the padding is a hole, the copy takes hardly any room on disk.
  ASSERT_TRUE(test_support::copyPaddedBeforeSignature(host, padded, 1ull << 40));

  std::atomic<bool> refused{false};
  std::atomic<int> served{0};
  std::atomic<int> unserved{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 4; ++c) {
    consumers.emplace_back([&] {
      // Before the padded program connects, while it does and after, until it is refused.
      do {
        // A new consumer on each pass, so connecting, the welcome and the first buffer are all
        // tried again and again. The loop tests its condition last, so each of the 4 threads makes
        // at least one attempt even if the refusal comes first; the check for at least 4 served
        // relies on that.
        Consumer consumer(service);
        (consumer.start() && consumer.waitForMore(1) ? served : unserved).fetch_add(1);
      } while (!refused.load());
    });
  }
  PeerProcess paddedHost(service, {"host", "1", "0"}, padded.string());
  std::optional<std::string> line = paddedHost.nextLine();
  // Set whether or not an answer came, since the consumer threads would otherwise loop forever and
  // the joins below never return.
  refused.store(true);
  if (!line) service.kill();  // so that consumers stuck connecting give up
  // Joined before any ASSERT: a failing ASSERT returns from the test, and destroying a thread that
  // is still joinable ends the whole program. The threads also use the local counters by
  // reference.
  for (std::thread& consumer : consumers) consumer.join();
  ASSERT_TRUE(line) << "the padded program got no answer";
  EXPECT_EQ(*line, "error start: The client is not authorized to start this stream.");
  EXPECT_GE(served.load(), 4);
  EXPECT_EQ(unserved.load(), 0);
}

TEST_F(CameraServiceTest, KillingAConsumerMidStreamLeavesTheOthersReceiving) {
  PeerProcess doomed(service, {"consume"});
  PeerProcess survivor(service, {"consume"});
  ASSERT_EQ(doomed.nextLine(), "ready");
  ASSERT_EQ(survivor.nextLine(), "ready");
  // 100000 frames are far more than the test waits for, so the host is still streaming when the
  // consumer is killed.
  PeerProcess host(service, {"host", "100000", "5"});
  ASSERT_EQ(host.nextLine(), "ready");
  // One line beyond "ready" shows that the doomed consumer was being served, so the kill really
  // falls in the middle of a stream.
  ASSERT_TRUE(doomed.nextLine());
  doomed.process().sendSignal(SIGKILL);
  doomed.process().reap();

  // Host frames still come to the survivor, new ones after the kill among them.
  std::vector<std::string> lines;
  // All lines are gone through again on each pass, and each frame's checksum with them.
  // Placeholder lines don't count towards the 20.
  while (hostFramesIn(lines).size() < 20) {
    std::optional<std::string> line = survivor.nextLine();
    ASSERT_TRUE(line) << "the survivor stopped receiving";
    lines.push_back(*line);
  }
  std::optional<std::string> scheduled = host.nextLine();
  ASSERT_TRUE(scheduled);
  EXPECT_EQ(scheduled->rfind("scheduled ", 0), 0u) << "the host is still relayed";
}

TEST_F(CameraServiceTest, KillingTheHostBringsThePlaceholderBackAfterMoreThanASecond) {
  Consumer watcher(service);
  ASSERT_TRUE(watcher.start());
  {
    PeerProcess host(service, {"host", "100000", "5"});
    ASSERT_EQ(host.nextLine(), "ready");
    // Waits until the newest buffer is a host frame. Killed earlier, the host might never have
    // replaced the placeholder, and there would be no last host frame to measure from.
    while (true) {
      std::vector<Consumer::Received> received = watcher.received();
      if (!received.empty() && received.back().frameIndex) break;
      ASSERT_TRUE(watcher.waitForMore(1));
    }
    host.process().sendSignal(SIGKILL);
    host.process().reap();
  }
  // The first placeholder after the host's last frame, by the service's own clock.
  std::optional<std::uint64_t> lastHostFrameNs;
  for (;;) {
    ASSERT_TRUE(watcher.waitForMore(1)) << "the placeholder never came back";
    std::vector<Consumer::Received> received = watcher.received();
    // The search runs backwards for the last host frame, and base() of a reverse iterator points
    // one past its element. For P, 0, 1, P, P it finds frame 1, base() is the fourth entry, and
    // the search below finds the placeholder there.
    auto lastHost =
        std::find_if(received.rbegin(), received.rend(),
                     [](const Consumer::Received& frame) { return frame.frameIndex.has_value(); });
    ASSERT_NE(lastHost, received.rend());
    auto placeholder =
        std::find_if(lastHost.base(), received.end(),
                     [](const Consumer::Received& frame) { return !frame.frameIndex; });
    // Frames that were under way when the host died may still be coming in, so the last host frame
    // is determined anew on each pass.
    if (placeholder == received.end()) continue;
    EXPECT_GT(placeholder->hostTimeNs - lastHost->hostTimeNs, NSEC_PER_SEC);
    EXPECT_EQ(placeholder->width, 1920u);
    break;
  }
}

// One process holding hundreds of connections that never say a word takes no more than
// its share of the service: those past it are told why, at once, and a consumer in another
// process is welcomed and served meanwhile.
TEST_F(CameraServiceTest, HundredsOfSilentConnectionsOfOneProcessLockNoOtherOut) {
  constexpr int kConnections = 300;
  // The descriptors stay in this vector to the end of the test. That keeps the connections open,
  // and the refusal of one more from this process further down depends on it.
  std::vector<CMIOFileDescriptor> silent;
  for (int i = 0; i < kConnections; ++i) {
    silent.push_back(cmio_socket::connectTo(service.socketPath().string()));
    // Connecting succeeds even past the limit. The service accepts first and then gives the
    // refusal inside its welcome message.
    ASSERT_TRUE(silent.back()) << "connection " << i;
  }
  std::size_t welcomed = 0;
  // A set, so equal texts fall together: a size of 1 means that some connections were refused and
  // that all of them were told the same.
  std::set<std::string> refusals;
  for (const CMIOFileDescriptor& socket : silent) {
    cmio_socket::Record record;
    ASSERT_EQ(cmio_socket::receive(socket.get(), record, true), cmio_socket::Outcome::done)
        << "every connection hears from the service";
    std::optional<cmio_wire::Message> message = cmio_wire::decode(record.bytes, 0);
    auto* welcome = message ? std::get_if<cmio_wire::Welcome>(&*message) : nullptr;
    ASSERT_TRUE(welcome);
    if (welcome->refusal) {
      refusals.insert(welcome->refusal->description);
    } else {
      ++welcomed;
    }
  }
  ASSERT_EQ(refusals.size(), 1u);
  const std::string refusal = *refusals.begin();
  // The limit isn't written down here. The count of welcomed connections must agree with the
  // number in the text: with 64 welcomed, it has to say "at most 64".
  EXPECT_EQ(refusal, "The camera service serves at most " + std::to_string(welcomed) +
                         " connections of one process at once.")
      << "the refusal names the limit";
  EXPECT_LT(welcomed, static_cast<std::size_t>(kConnections));

  Ref<NSError> error;
  EXPECT_FALSE(service.connect(&error)) << "this process has had its share";
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), refusal);

  // The share is counted for each process, so this one, run by the same user, must be let in while
  // the silent connections are still held.
  PeerProcess consumer(service, {"consume"});
  EXPECT_EQ(consumer.nextLine(), "ready");
  std::optional<std::string> frame = consumer.nextLine();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->rfind("frame ", 0), 0u) << "the other process is served";
}

// Holds descriptors in flight, on a socket pair nobody reads, until it goes: as any process
// of the user can, since the kernel counts them for the user.
class DescriptorsInFlight {
 public:
  // Sends whole messages of 100 until `count` is reached, so the number is rounded up: 512 takes 6
  // messages and puts 600 in flight.
  explicit DescriptorsInFlight(int count) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    sender_ = CMIOFileDescriptor(pair[0]);
    receiver_ = CMIOFileDescriptor(pair[1]);
    // Closed when the constructor returns. The copies in flight hold the open file on their own
    // and aren't affected.
    CMIOFileDescriptor null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Linux takes at most 253 descriptors in one message, so the count has to be spread over
    // several.
    constexpr int kPerMessage = 100;
    // One descriptor repeated is enough, as the kernel counts every one passed, whether or not
    // they refer to the same file.
    std::vector<int> numbers(kPerMessage, null.get());
    for (int sent = 0; sent < count; sent += kPerMessage) {
      char byte = 0;
      iovec vector{&byte, 1};
      // Aligned for cmsghdr, because CMSG_FIRSTHDR treats the start of the buffer as one.
      // CMSG_SPACE includes the trailing padding and sizes the buffer; CMSG_LEN leaves it out and
      // goes into the header.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kPerMessage)];
      msghdr header{};
      header.msg_iov = &vector;
      header.msg_iovlen = 1;
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      cmsghdr* message = CMSG_FIRSTHDR(&header);
      message->cmsg_level = SOL_SOCKET;
      message->cmsg_type = SCM_RIGHTS;
      message->cmsg_len = CMSG_LEN(sizeof(int) * kPerMessage);
      std::memcpy(CMSG_DATA(message), numbers.data(), sizeof(int) * kPerMessage);
      EXPECT_EQ(sendmsg(sender_.get(), &header, MSG_NOSIGNAL), 1) << std::strerror(errno);
    }
  }

 private:
  CMIOFileDescriptor sender_;
  // Kept open but never read. When both ends close, the kernel discards the queued messages and
  // the count falls again.
  CMIOFileDescriptor receiver_;
};

// Whether a process that lacks the capabilities to pass the kernel's limit, with at most
// `limit` files, can pass a descriptor now.
bool anOrdinaryProcessCanPassADescriptor(rlim_t limit) {
  // Limits and capabilities are changed in a child, so the test process keeps its own for filling
  // the count later.
  pid_t child = fork();
  if (child == 0) {
    rlimit files{limit, limit};
    setrlimit(RLIMIT_NOFILE, &files);
    // The bounding set comes first, since dropping from it needs a capability that the capset call
    // below takes away. An unprivileged process fails here, but then it has nothing to drop.
    prctl(PR_CAPBSET_DROP, CAP_SYS_RESOURCE, 0, 0, 0);
    prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0);
    // Dropped from the bounding set only, the capabilities are still in effect here.
    __user_cap_header_struct capabilityHeader{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface expects two of these structures, 32 capabilities in each; all
    // zero clears the effective, permitted and inheritable sets.
    __user_cap_data_struct none[2]{};
    syscall(SYS_capset, &capabilityHeader, none);
    int pair[2];
    // _exit skips exit handlers and the flushing of buffers inherited from the parent, which would
    // otherwise print the test's output twice. Code 0 means the descriptor was passed, 1 that it
    // wasn't, and 2 that there was no socket pair.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) _exit(2);
    _exit(cmio_socket::send(pair[0], std::vector<std::byte>(1), pair[1], false) ==
                  cmio_socket::Outcome::done
              ? 0
              : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Another process of the user fills its count of descriptors in flight, then lets go.
// Meanwhile neither the service nor the host can pass a buffer: both wait and send again,
// nobody is dropped, and frames flow again once the count is down.
TEST(CameraDescriptorsInFlightTest, AFullCountHoldsFramesBackAndDropsNobody) {
  constexpr rlim_t kLimit = 256;
  // The service and the host both run under a wrapper that lowers the file limit to 256 and takes
  // away the capabilities. With those, the kernel would let them exceed the count and nothing
  // would be held back.
  CameraServiceProcess service({test_support::withoutResourceCapabilitiesExecutable(),
                                std::to_string(kLimit), test_support::cameraExtensionExecutable()});
  Consumer consumer(service);
  ASSERT_TRUE(consumer.start());
  PeerProcess host(service,
                   {std::to_string(kLimit), test_support::cameraPeerExecutable(), "host", "150", "20"},
                   test_support::withoutResourceCapabilitiesExecutable());
  ASSERT_EQ(host.nextLine(), "ready");
  while (true) {
    std::vector<Consumer::Received> received = consumer.received();
    if (!received.empty() && received.back().frameIndex) break;
    ASSERT_TRUE(consumer.waitForMore(1));
  }
  // Shows that the count is not full beforehand. Together with the opposite check inside the
  // block, it proves that the filling makes the difference.
  ASSERT_TRUE(anOrdinaryProcessCanPassADescriptor(kLimit));
  {
    // 512 asked for means 600 in flight, well over the limit of 256. The end of the block destroys
    // the object and so releases them.
    DescriptorsInFlight filling(2 * static_cast<int>(kLimit));
    ASSERT_FALSE(anOrdinaryProcessCanPassADescriptor(kLimit)) << "the count is full";
    // Long enough for many frames to meet the full count on their way.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(consumer.waitForMore(10)) << "the consumer is still served";
  std::optional<std::vector<std::string>> outputs = host.linesUntil("done");
  ASSERT_TRUE(outputs) << "every frame of the host's was output";
  for (const std::string& line : *outputs) EXPECT_EQ(line.rfind("error", 0), std::string::npos) << line;
  // Needed before the index below: with fewer than two lines, the unsigned size()-2 would wrap
  // around. The last line is "done" and the one before it the postponed count.
  ASSERT_GE(outputs->size(), 2u);
  const std::string& postponed = (*outputs)[outputs->size() - 2];
  ASSERT_EQ(postponed.rfind("postponed descriptor sends ", 0), 0u) << postponed;
  EXPECT_NE(postponed, "postponed descriptor sends 0") << "the host met the full count and counted it";
  // With no time to wait, an empty result means that the process is still running.
  EXPECT_FALSE(service.process().waitForExit(std::chrono::milliseconds(0)));
}

// What a misbehaving peer sends after the welcome.
struct BadPeerCase {
  const char* name;
  std::vector<std::byte> record;
  int fileDescriptors;
};

// Takes int so that byte values can be listed as plain literals, without a cast for each.
std::vector<std::byte> bytes(std::initializer_list<int> values) {
  std::vector<std::byte> record;
  for (int value : values) record.push_back(static_cast<std::byte>(value));
  return record;
}

// A well-formed message that names no descriptor. Cases built on it spoil one thing only, by
// cutting it short or by sending descriptors beside it.
std::vector<std::byte> releaseMessage() {
  return cmio_wire::encode(cmio_wire::Release{1, std::nullopt});
}

std::vector<std::byte> withHugeStringLength() {
  cmio_wire::Call call;
  call.operation = cmio_wire::Operation::deviceProperties;
  call.objectID = "x";
  std::vector<std::byte> record = cmio_wire::encode(call);
  // The object identifier's length follows the header, call id and operation.
  for (std::size_t i = 0; i < 4; ++i) record[cmio_wire::kHeaderSize + 6 + i] = std::byte{0xff};
  return record;
}

std::vector<std::byte> halfOf(std::vector<std::byte> record) {
  record.resize(record.size() / 2);
  return record;
}

// One record with `count` descriptors (of /dev/null) beside it.
bool sendWithDescriptors(int socket, std::vector<std::byte> record, int count) {
  // Owns the descriptors until sendmsg has returned; the kernel then holds references of its own,
  // so closing them on return is fine.
  std::vector<CMIOFileDescriptor> descriptors;
  std::vector<int> numbers;
  for (int i = 0; i < count; ++i) {
    descriptors.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    numbers.push_back(descriptors.back().get());
  }
  iovec vector{record.data(), record.size()};
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * numbers.size()));
  // With no descriptors the control fields stay null, and the record goes out as plain data.
  if (!numbers.empty()) {
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    cmsghdr* message = CMSG_FIRSTHDR(&header);
    if (!message) return false;
    message->cmsg_level = SOL_SOCKET;
    message->cmsg_type = SCM_RIGHTS;
    message->cmsg_len = CMSG_LEN(sizeof(int) * numbers.size());
    std::memcpy(CMSG_DATA(message), numbers.data(), sizeof(int) * numbers.size());
  }
  // The whole record must have gone out. For the empty record both sides are 0, so a successful
  // send of nothing counts as sent.
  return sendmsg(socket, &header, MSG_NOSIGNAL) == static_cast<ssize_t>(record.size());
}

class BadPeerTest : public CameraServiceTest, public testing::WithParamInterface<BadPeerCase> {};

TEST_P(BadPeerTest, IsDroppedWhileAGoodConsumerKeepsReceiving) {
  Consumer good(service);
  ASSERT_TRUE(good.start());
  ASSERT_TRUE(good.waitForMore(1));

  // A bare socket rather than a client connection, which could only send proper messages.
  CMIOFileDescriptor bad = cmio_socket::connectTo(service.socketPath().string());
  ASSERT_TRUE(bad);
  cmio_socket::Record welcome;
  // The welcome has to be read first; otherwise the check after the poll would find it instead of
  // the hang-up.
  ASSERT_EQ(cmio_socket::receive(bad.get(), welcome, true), cmio_socket::Outcome::done);
  ASSERT_TRUE(sendWithDescriptors(bad.get(), GetParam().record, GetParam().fileDescriptors));
  pollfd closed{bad.get(), POLLIN, 0};
  ASSERT_EQ(poll(&closed, 1, static_cast<int>(kGenerousDeadline.count())), 1);
  cmio_socket::Record after;
  // `closed` also means that nothing was sent back first: the service drops the peer without an
  // answer.
  EXPECT_EQ(cmio_socket::receive(bad.get(), after, true), cmio_socket::Outcome::closed)
      << "the service hung up";

  EXPECT_TRUE(good.waitForMore(3)) << "the good consumer still receives";
  EXPECT_FALSE(service.process().waitForExit(std::chrono::milliseconds(0)));
}

INSTANTIATE_TEST_SUITE_P(
    Messages, BadPeerTest,
    testing::Values(BadPeerCase{"garbage",
                                bytes({0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04, 0x05}), 0},
                    BadPeerCase{"half_a_message", halfOf(releaseMessage()), 0},
                    BadPeerCase{"huge_string_length", withHugeStringLength(), 0},
                    BadPeerCase{"unknown_kind", bytes({8, 0, 0, 0, 99, 0, 0, 0}), 0},
                    BadPeerCase{"a_descriptor_it_does_not_name", releaseMessage(), 1},
                    BadPeerCase{"too_many_descriptors", releaseMessage(), 3},
                    BadPeerCase{"empty_record", {}, 0}),
    caseName);

}  // namespace
