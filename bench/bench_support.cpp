#include "bench/bench_support.h"

#include <poll.h>
#include <time.h>

#include "core/hartip_message.h"

namespace hart::bench {

void ServerThread::Run(const std::vector<sim::InstrumentConfig>& instruments, bool ioSystem,
                       bool silent, std::promise<uint16_t>& opened) {
  RealClock clock;
  auto loop = std::make_shared<sim::InstrumentLoop>();
  for (const sim::InstrumentConfig& config : instruments) loop->Add(config);
  sim::HartIpServerOptions options;
  options.ioSystem = ioSystem;
  std::string why;
  std::unique_ptr<sim::HartIpServer> server = sim::HartIpServer::Open(options, loop, clock, why);
  opened.set_value(server ? server->Port() : 0);
  if (!server) return;
  if (silent) {
    server->SetOutgoingFilter([](std::vector<uint8_t>& message) {
      hartip::Header h;
      if (hartip::ParseHeader(message.data(), message.size(), h) != hartip::HeaderCheck::kOk ||
          h.id != hartip::MessageId::kTokenPassingPdu) {
        return true;
      }
      if (h.status == hartip::kStatusNoDeviceReply) return false;
      // The I/O system's command 77 answer that the sub-device did not
      // answer: a long reply frame, its response code after the byte count.
      const size_t at = hartip::kHeaderSize;
      return !(message.size() > at + 8 && message[at + 6] == 77 && message[at + 8] != 0);
    });
  }
  while (!stop_) {
    std::vector<pollfd> fds{pollfd{wake_[0], POLLIN, 0}};
    server->AppendPollFds(fds);
    const uint64_t dueUs = server->NextDueUs();
    const uint64_t nowUs = clock.NowUs();
    // To the microsecond: a reply is due its instrument's turnaround after
    // the request, and a millisecond's rounding would show as overhead.
    uint64_t waitUs = 1'000'000;
    if (dueUs != sim::HartIpServer::kNever) waitUs = dueUs <= nowUs ? 0 : dueUs - nowUs;
    const timespec timeout{static_cast<time_t>(waitUs / 1'000'000),
                           static_cast<long>(waitUs % 1'000'000) * 1000};
    ppoll(fds.data(), fds.size(), &timeout, nullptr);
    server->Service();
    cpuNs_ = NowNs(CLOCK_THREAD_CPUTIME_ID);
  }
}

}  // namespace hart::bench
