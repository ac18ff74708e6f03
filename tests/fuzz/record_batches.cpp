// The records of a tool, added through output.h as the tools add them: records of any size and
// bytes (bursts of tiny ones among them) and diagnostics in any order, by the one thread of a
// tool, or by connection threads and the main thread of a server that writes them out (the
// fuzzer says which thread adds each, and when the main thread writes out). Whatever the
// batches, their swaps and the pieces of their write-out, each write-out leaves every record
// made before it on standard output, in the order made, each diagnostic on standard error after
// the records made before it (seen where both are one pipe), and nothing else: to a pipe, or to
// a file. A thread's records wait while the batch has no room, until the main thread writes
// out; one that waits for ever is a timeout, whose report is lost to the pipe that standard
// error is meanwhile (the sanitizers' go to the real one), its input kept as any finding's.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <pthread.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conventions/commandline.h"
#include "conventions/output.h"
#include "ending.h"

namespace {

// What the records go to: a pipe that the target drains, or a file it reads back.
struct Sink {
  int readFd = -1;
  int writeFd = -1;
  bool file = false;
  off_t readAt = 0;
  std::string got;  // everything read so far
};

// A pipe that holds all one input writes: no write of the tool waits on it.
Sink pipeSink() {
  Sink sink;
  int ends[2];
  require(pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0, "pipe failed");
  require(fcntl(ends[1], F_SETPIPE_SZ, 1 << 20) >= 1 << 20, "a pipe of 1 MiB was refused");
  sink.readFd = ends[0];
  sink.writeFd = ends[1];
  return sink;
}

Sink fileSink() {
  Sink sink;
  sink.file = true;
  sink.readFd = sink.writeFd = memfd_create("records", MFD_CLOEXEC);
  require(sink.readFd != -1, "memfd_create failed");
  return sink;
}

// Reads what has come since the last look.
void readNew(Sink& sink) {
  char bytes[65536];
  for (;;) {
    ssize_t nb =
        sink.file ? pread(sink.readFd, bytes, sizeof bytes, sink.readAt) : read(sink.readFd, bytes, sizeof bytes);
    if (nb <= 0) return;
    sink.got.append(bytes, static_cast<std::size_t>(nb));
    sink.readAt += nb;
  }
}

void closeSink(Sink& sink) {
  close(sink.readFd);
  if (sink.writeFd != sink.readFd) close(sink.writeFd);
}

// The standard error that the target's own messages and the sanitizers' go to, while the
// tool's is a sink.
int realStandardError() {
  static int fd = [] {
    int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
    require(saved != -1, "dup failed");
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(saved)));
    return saved;
  }();
  return fd;
}

// A connection thread of the model: it runs each step handed to it, one at a time, and says
// when it has run it.
struct Worker {
  std::mutex guard;
  std::condition_variable changed;
  std::function<void()> step;  // empty: nothing to run
  bool quit = false;
  std::thread thread;
};

void runSteps(Worker& worker) {
  std::unique_lock<std::mutex> held(worker.guard);
  for (;;) {
    worker.changed.wait(held, [&] { return worker.quit || worker.step; });
    if (!worker.step) return;
    held.unlock();
    worker.step();
    held.lock();
    worker.step = nullptr;
    worker.changed.notify_all();
  }
}

// Hands a step to a worker and waits until it has run; meanwhile the main thread writes out
// whenever the worker takes long, as a server's main thread does when told of records, so that
// a step that waits for room goes on.
void runOn(Output& output, Worker& worker, std::function<void()> step) {
  std::unique_lock<std::mutex> held(worker.guard);
  worker.step = std::move(step);
  worker.changed.notify_all();
  while (!worker.changed.wait_for(held, std::chrono::milliseconds(1), [&] { return !worker.step; })) {
    held.unlock();
    writeOut(output);
    held.lock();
  }
}

// The bytes of record n: of any value, newlines and zero bytes among them, cut from one table.
std::string recordBytes(std::size_t n, std::size_t size) {
  constexpr std::size_t offsets = 1 << 16;
  static const std::string table = [] {
    std::string bytes(offsets + 3 * RecordBatch::capacity, '\0');
    uint32_t state = 1;
    for (char& byte : bytes) {
      state = state * 1664525U + 1013904223U;
      byte = static_cast<char>(state >> 24);
    }
    return bytes;
  }();
  return table.substr(n * 7919 % offsets, size);
}

// What the run has made, in order: on standard output, on standard error, on both as one.
struct Made {
  std::string records, diagnostics, both;
};

// Checks what the sinks hold against what was made: all of it, after a write-out.
void checkSinks(Sink& out, Sink* err, const Made& made) {
  readNew(out);
  if (err == nullptr) {
    require(out.got == made.both, "records and diagnostics are not all there, each once, in the order made");
    return;
  }
  readNew(*err);
  require(out.got == made.records, "standard output does not hold every record made, once, in order, and only them");
  require(err->got == made.diagnostics, "standard error does not hold every diagnostic, once, in order, and only them");
}

constexpr int errors[] = {0, EPIPE, ECONNRESET, ETIMEDOUT};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const bool threads = provider.ConsumeBool();
  const bool toFile = provider.ConsumeBool();
  const bool oneSink = provider.ConsumeBool();  // standard error the same as standard output
  const auto nbWorkers = threads ? provider.ConsumeIntegralInRange<int>(1, 3) : 0;
  const int savedError = realStandardError();
  const int savedOutput = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
  Sink out = toFile ? fileSink() : pipeSink();
  Sink err = oneSink ? Sink{} : pipeSink();
  require(dup2(out.writeFd, STDOUT_FILENO) == STDOUT_FILENO, "dup2 failed");
  require(dup2(oneSink ? out.writeFd : err.writeFd, STDERR_FILENO) == STDERR_FILENO, "dup2 failed");

  auto shared = std::make_unique<SharedRecords>();
  auto output = std::make_unique<Output>();
  prepareOutput(*output, threads ? Stops::withThreads : Stops::left, shared.get());
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < nbWorkers; ++i) {
    workers.push_back(std::make_unique<Worker>());
    Worker& worker = *workers.back();
    worker.thread = std::thread([&worker] { runSteps(worker); });
  }

  Made made;
  std::size_t total = 0;                   // all of it fits in the pipes, unread
  int who = 0;                             // the thread that adds: 0 for the main thread, else its worker's number
  std::vector<std::function<void()>> run;  // what it adds next, in one hand-over
  auto runAll = [&] {
    auto all = [steps = std::move(run)] {
      for (const auto& step : steps) step();
    };
    run.clear();
    if (who == 0)
      all();
    else
      runOn(*output, *workers[static_cast<std::size_t>(who - 1)], all);
  };
  for (std::size_t n = 0; provider.remaining_bytes() > 0; ++n) {
    int kind = provider.ConsumeIntegralInRange<int>(0, 19);
    if (threads && provider.ConsumeIntegralInRange<int>(0, 3) == 0) {
      runAll();
      who = provider.ConsumeIntegralInRange<int>(0, nbWorkers);
    }
    std::function<void()> step;
    if (kind == 1) {
      // A burst of tiny records, more than a batch counts.
      auto nb = provider.ConsumeIntegralInRange<std::size_t>(1, RecordBatch::recordCapacity + 100);
      std::string bytes = recordBytes(n, 2 * nb);
      std::vector<std::size_t> lengths;
      for (std::size_t i = 0; i < nb; ++i) lengths.push_back(static_cast<unsigned char>(bytes[i]) % 3);
      std::size_t at = 0;
      for (std::size_t length : lengths) {
        made.records.append(bytes, at, length);
        made.both.append(bytes, at, length);
        at += length;
      }
      total += at;
      step = [&output, bytes, lengths] {
        const char* at = bytes.data();
        for (std::size_t length : lengths) {
          putRecord(*output, at, at + length);
          at += length;
        }
      };
    } else if (kind < 14) {
      // With threads a record fits a batch; alone it may be larger, as a long name is.
      std::size_t most = threads ? RecordBatch::capacity : 2 * RecordBatch::capacity + 10;
      auto length = kind == 0 ? provider.ConsumeIntegralInRange<std::size_t>(0, most)
                              : provider.ConsumeIntegralInRange<std::size_t>(0, 300);
      if (total + length > 400000) break;
      total += length;
      std::string record = recordBytes(n, length);
      made.records += record;
      made.both += record;
      step = [&output, record] { putRecord(*output, record.data(), record.data() + record.size()); };
    } else if (kind < 18) {
      std::string what = "diagnostic " + std::to_string(n);
      int error = errors[provider.ConsumeIntegralInRange<std::size_t>(0, std::size(errors) - 1)];
      std::string line = what + failureEnd(error).data();
      total += line.size();
      made.diagnostics += line;
      made.both += line;
      step = [&output, what, error] { report(*output, what.c_str(), error); };
    } else {
      runAll();
      writeOut(*output);
      dup2(savedError, STDERR_FILENO);  // the checks' own messages
      checkSinks(out, oneSink ? nullptr : &err, made);
      dup2(oneSink ? out.writeFd : err.writeFd, STDERR_FILENO);
      continue;
    }
    run.push_back(std::move(step));
  }
  runAll();
  for (auto& worker : workers) {
    {
      std::lock_guard<std::mutex> held(worker->guard);
      worker->quit = true;
    }
    worker->changed.notify_all();
    worker->thread.join();
  }
  const bool forGood = provider.ConsumeBool();  // the end of the process: a failure or a stop
  if (forGood)
    writeOutForGood(*output);
  else
    writeOut(*output);
  dup2(savedError, STDERR_FILENO);
  dup2(savedOutput, STDOUT_FILENO);
  close(savedOutput);
  checkSinks(out, oneSink ? nullptr : &err, made);
  if (threads && forGood) {  // held for good by the process that ends; this one goes on
    shared->guard.unlock();
    shared->writing.unlock();
  }
  if (threads) {  // the stop signals as they were, so that the fuzzer itself can be stopped
    close(output->stopNotice);
    close(output->recordNotice);
    pthread_sigmask(SIG_SETMASK, &output->waitingMask, nullptr);
  }
  closeSink(out);
  if (!oneSink) closeSink(err);
  return 0;
}
